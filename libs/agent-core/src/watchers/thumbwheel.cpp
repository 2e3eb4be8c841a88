/*
 * Turns one report of a thumb wheel into a scroll or into runs of the bound action. The sign of
 * the rotation picks the control, its binding gives the action, and the kind of action decides the
 * path. Scrolls are scaled by sensitivity and resolution and go to the scroll worker or straight
 * to the poster; other actions are counted against a threshold until enough rotation has come in.
 * That count lives in the dispatcher's map, one state per session and direction, and has to be
 * written back after each step because the stepping function only returns a new state.
 */
#include "quilmet/agent-core/watchers/thumbwheel.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "quilmet/agent-core/watchers/gesture_dispatch.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::watchers {

using core::binding::Action;
using core::binding::ActionKind;
using core::binding::Button;
using core::binding::ButtonKind;
using runtime::Instant;

namespace {

// The fallback stands in only for a control that has no entry. A binding that is found is used as
// it is, whatever action its press plan yields.
Action bound_or(const orchestrator::BindingMap& bindings, ButtonKind control, ActionKind fallback) {
    const auto found = orchestrator::lookup_binding(bindings, Button(control));
    if (!found) return Action(fallback);
    return core::binding::press_plan_action(*found);
}

// Time from `earlier` to `later`; a clock that reads earlier counts as none.
runtime::Duration since(Instant earlier, Instant later) {
    return later > earlier ? later - earlier : runtime::Duration::zero();
}

// An empty result means the action is no scroll, which sends it down the stepping path of
// dispatch_thumbwheel_rotation.
std::optional<thumbwheel::ScrollKind> scroll_kind(ActionKind kind) {
    switch (kind) {
        case ActionKind::ScrollUp:
            return thumbwheel::ScrollKind::Up;
        case ActionKind::ScrollDown:
            return thumbwheel::ScrollKind::Down;
        case ActionKind::HorizontalScrollRight:
            return thumbwheel::ScrollKind::Right;
        case ActionKind::HorizontalScrollLeft:
            return thumbwheel::ScrollKind::Left;
        default:
            return std::nullopt;
    }
}

// Sideways scrolls are animated whenever the worker runs; vertical ones only with smooth
// scrolling on. Everything else, and whatever the worker refuses, is posted at once.
void route_thumbwheel_scroll(GestureDispatch& dispatch, const SessionKey& session, double dx, double dy,
                             Instant now) {
    const hook::ScrollDelta delta{hook::ScrollUnit::Line, dx, dy};
    const auto& worker = dispatch.scroll;
    // The null tests come before the uses: a worker without an alive flag or without preferences
    // counts as not running.
    if (!worker.alive || !worker.alive->load(std::memory_order_acquire) || !worker.preferences) {
        dispatch.poster->post_precise(delta);
        return;
    }
    // The worker is handed only finite amounts with some movement in them.
    if (!std::isfinite(dx) || !std::isfinite(dy) || (dx == 0.0 && dy == 0.0)) {
        dispatch.poster->post_precise(delta);
        return;
    }
    // Read anew for each report, so a changed preference takes effect with the next one.
    const bool smooth = input_runtime::smooth_scrolling_on(worker.preferences->load_byte());
    if (dy != 0.0 && !smooth) {
        dispatch.poster->post_precise(delta);
        return;
    }
    // Phased is reached by sideways scrolls alone, because a vertical one without smooth scrolling
    // has returned above.
    const input_runtime::ScrollMode mode =
        smooth ? input_runtime::ScrollMode{input_runtime::ScrollMode::Animated{now}}
               : input_runtime::ScrollMode{input_runtime::ScrollMode::Phased{now}};
    if (!input_runtime::submit_scroll_output(worker, input_runtime::InputSource{session}, mode, dx, dy)) {
        dispatch.poster->post_precise(delta);
    }
}

}  // namespace

// An unbound wheel scrolls sideways: up goes left, which becomes a negative dx in the dispatcher,
// and down goes right.
ThumbwheelActions thumbwheel_actions(const orchestrator::BindingMap& bindings, std::uint8_t sensitivity) {
    return {bound_or(bindings, ButtonKind::ThumbwheelScrollUp, ActionKind::HorizontalScrollLeft),
            bound_or(bindings, ButtonKind::ThumbwheelScrollDown, ActionKind::HorizontalScrollRight),
            sensitivity};
}

// With the sensitivity at its base value, a native resolution of 20 and a diverted one of 120, a
// report of 12 gives 12 * 1 * 20/120 = 2 lines. A zero in either resolution makes the ratio 1,
// which also avoids dividing by zero.
double thumbwheel_scroll_amount(std::int32_t m, std::uint8_t sensitivity, std::uint16_t native_resolution,
                                std::uint16_t diverted_resolution) {
    const double ratio =
        native_resolution == 0 || diverted_resolution == 0
            ? 1.0
            : static_cast<double>(native_resolution) / static_cast<double>(diverted_resolution);
    return static_cast<double>(m) * (static_cast<double>(sensitivity) / kThumbwheelBaseSensitivity) * ratio;
}

// Computes the next state without touching `previous`; the caller must store the result, or the
// remainder and the debounce are lost.
ThumbwheelStep step_thumbwheel_action(const ThumbwheelState& previous, const Action& action,
                                      std::uint8_t sensitivity, std::int32_t m, Instant now) {
    // Sensitivity 10 needs 18 units per run, 27 and above need 1. The lower bound of 1 keeps the
    // division and the modulo below valid.
    const std::int32_t threshold = std::max(1, 28 - static_cast<std::int32_t>(sensitivity));
    std::int32_t remainder = 0;
    std::optional<Instant> last_fire;
    // Another action or sensitivity starts afresh, without the old remainder and also without the
    // old debounce.
    if (const auto* carried = std::get_if<thumbwheel::Accumulating>(&previous);
        carried != nullptr && carried->action == action && carried->sensitivity == sensitivity) {
        // A long pause forgets the partial rotation but not the time of the last run, so the
        // debounce still holds.
        if (since(carried->last_report, now) <= kThumbwheelPauseReset) remainder = carried->remainder;
        last_fire = carried->last_fire;
    }

    int repeats = 0;
    // Volume may run several times per report. With threshold 18, remainder 10 and m 30 the total
    // is 40: two runs, subject to the cap, and 4 carried. Runs cut off by the cap are not made up
    // later, since the remainder comes from the whole total.
    if (action.kind() == ActionKind::VolumeUp || action.kind() == ActionKind::VolumeDown) {
        const std::int32_t total = remainder + m;
        remainder = total % threshold;
        repeats = std::min(total / threshold, kThumbwheelMaxRepeats);
    } else if (!last_fire || since(*last_fire, now) >= kThumbwheelRepeatDebounce) {
        // Within the debounce the report's rotation is dropped, not carried.
        remainder += m;
        // One run at most, and the surplus goes: with threshold 18, a sum of 40 gives one run and
        // a remainder of 0.
        if (remainder >= threshold) {
            remainder = 0;
            repeats = 1;
        }
    }
    // The report time moves on with every call, even a debounced one, while the time of the last
    // run moves only when something fires.
    return {thumbwheel::Accumulating{action, sensitivity, now, repeats > 0 ? std::optional(now) : last_fire,
                                     remainder},
            repeats};
}

void dispatch_thumbwheel_rotation(GestureDispatch& dispatch, const ThumbwheelSettings& settings,
                                  const SessionKey& session, device::CaptureInput input, Instant now) {
    const std::int16_t rotation = input.rotation();
    // Zero has no direction, so it leaves both states alone.
    if (rotation == 0) return;
    const bool up = rotation > 0;
    const ButtonKind control = up ? ButtonKind::ThumbwheelScrollUp : ButtonKind::ThumbwheelScrollDown;
    const auto actions = thumbwheel_actions(settings.bindings, settings.sensitivity);
    const Action action = up ? actions.up : actions.down;
    // Widened before taking the magnitude, as 32768 for a rotation of -32768 does not fit 16 bits.
    const std::int32_t m = std::abs(static_cast<std::int32_t>(rotation));

    auto& states = dispatch.thumbwheel_states[session];
    ThumbwheelState& state = up ? states.up : states.down;

    // Clearing the state keeps an old remainder from counting if an action is bound again.
    if (action.kind() == ActionKind::None) {
        state = thumbwheel::Empty{};
        return;
    }
    if (const auto kind = scroll_kind(action.kind())) {
        // Replaces an accumulating state, so a later switch back to a stepped action begins at
        // zero.
        state = thumbwheel::Scroll{input.native_resolution(), input.diverted_resolution(),
                                   settings.sensitivity, *kind};
        const double amount = thumbwheel_scroll_amount(m, settings.sensitivity, input.native_resolution(),
                                                       input.diverted_resolution());
        // Reached with sensitivity 0, for example.
        if (amount == 0.0) return;
        double dx = 0.0;
        double dy = 0.0;
        switch (*kind) {
            case thumbwheel::ScrollKind::Up:
                dy = amount;
                break;
            case thumbwheel::ScrollKind::Down:
                dy = -amount;
                break;
            case thumbwheel::ScrollKind::Right:
                dx = amount;
                break;
            case thumbwheel::ScrollKind::Left:
                dx = -amount;
                break;
        }
        route_thumbwheel_scroll(dispatch, session, dx, dy, now);
        return;
    }

    auto step = step_thumbwheel_action(state, action, settings.sensitivity, m, now);
    // Stored before the early return, because a report that fires nothing still adds to the
    // remainder.
    state = std::move(step.state);
    if (step.repeats == 0) return;
    if (log::enabled(log::Level::Debug, kGestureDispatchTarget)) {
        log::write(log::Level::Debug, kGestureDispatchTarget, "thumb wheel → action",
                   {{"key", *session.device},
                    {"button", fmt::format("{:?}", Button(control))},
                    {"action", core::binding::action_label(action)},
                    {"repeats", step.repeats}});
    }
    // Actions look their device up by its route-key text, not by the session's route text.
    const std::optional<std::string> device = settings.device_key;
    for (int i = 0; i < step.repeats; ++i) {
        // The origin is taken anew for every run: Safari may have come to the front meanwhile.
        input_runtime::run_action(dispatch.actions, action, device,
                                  input_runtime::capture_action_target(settings.target));
    }
}

}  // namespace quilmet::agent_core::watchers
