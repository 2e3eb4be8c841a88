/*
 * Turns movement during a held gesture button into at most one swipe per hold, or into a click
 * when the hold ends without one. update_gesture_hold starts and ends holds from the pressed
 * controls, and step_gesture_movement feeds deltas to the classifier. Both work on the same
 * GestureHold, whose committed flag keeps a hold that swiped from also clicking on release.
 */
#include "quilmet/device/session/gesture_accum.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "quilmet/runtime/log.hpp"

namespace quilmet::device {

namespace {

using Limits = std::numeric_limits<std::int32_t>;

std::int32_t saturate(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, Limits::min(), Limits::max()));
}

// Negating the smallest int32 would overflow, so that one value maps to the largest instead.
std::int32_t saturating_abs(std::int32_t v) { return v == Limits::min() ? Limits::max() : (v < 0 ? -v : v); }

constexpr auto kMinimumHold = std::chrono::milliseconds(160);
constexpr std::int32_t kMinimumMajor = 50;
constexpr std::int32_t kMinimumLimit = 40;

}  // namespace

std::optional<GestureDirection> classify_gesture_swipe(GestureAccumulator& a, std::int32_t dx, std::int32_t dy,
                                                       const runtime::Clock& clock) {
    if (a.committed || !a.armed_at) return std::nullopt;
    // Summed before the time check, so movement made in the first 160 ms still counts once the
    // hold is old enough.
    a.sum_dx = saturate(std::int64_t{a.sum_dx} + dx);
    a.sum_dy = saturate(std::int64_t{a.sum_dy} + dy);
    const auto now = clock.now();
    if (now < *a.armed_at || now - *a.armed_at < kMinimumHold) return std::nullopt;

    const std::int32_t ax = saturating_abs(a.sum_dx);
    const std::int32_t ay = saturating_abs(a.sum_dy);
    const std::int32_t major = std::max(ax, ay);
    if (major < kMinimumMajor) return std::nullopt;
    // The cross axis may reach 35% of the major one, but never less than 40: a major of 100 gives
    // 35, raised to 40, and a major of 200 gives 70.
    const std::int32_t limit = std::max(saturate(std::int64_t{major} * 35) / 100, kMinimumLimit);

    GestureDirection direction;
    if (ax > ay) {
        if (ay > limit) return std::nullopt;
        direction = a.sum_dx > 0 ? GestureDirection::Right : GestureDirection::Left;
    } else {
        // Equal axes land here and are refused, because the limit is below any major of 50 or
        // more.
        if (ax > limit) return std::nullopt;
        direction = a.sum_dy > 0 ? GestureDirection::Down : GestureDirection::Up;
    }
    a.committed = true;
    return direction;
}

std::optional<CaptureInput> update_gesture_hold(std::optional<GestureHold>& hold,
                                                std::span<const GestureControl> pressed,
                                                std::span<const std::uint16_t> previous, const runtime::Clock& clock) {
    const auto is_pressed = [&](std::uint16_t cid) {
        return std::any_of(pressed.begin(), pressed.end(), [cid](const GestureControl& c) { return c.cid == cid; });
    };
    std::optional<CaptureInput> click;
    if (hold) {
        // While the held control stays down no other control can start a hold; a second one only
        // sets the chord flag, which clears when it is let go.
        if (is_pressed(hold->cid)) {
            hold->chord = pressed.size() > 1;
            return std::nullopt;
        }
        if (hold->accumulator.armed_at && !hold->accumulator.committed) {
            if (log::enabled(log::Level::Debug, kGestureAccumTarget)) {
                log::write(log::Level::Debug, kGestureAccumTarget, "gesture click",
                           {{"button", core::binding::button_label(hold->button)}});
            }
            click = CaptureInput::gesture(GestureDirection::Click, hold->button);
        }
        hold.reset();
    }
    // Also reached right after a release, so one report can both return a click and start the next
    // hold.
    if (!pressed.empty()) {
        const GestureControl& first = pressed.front();
        GestureHold next;
        next.accumulator.arm(clock.now());
        next.button = first.button;
        next.cid = first.cid;
        next.chord = pressed.size() > 1;
        // Applies only when the panel is newly pressed, not when it was already in the previous
        // report.
        next.skip_first_movement = first.cid == kHapticPanelCid &&
                                   std::find(previous.begin(), previous.end(), kHapticPanelCid) == previous.end();
        hold = next;
    }
    return click;
}

std::optional<CaptureInput> step_gesture_movement(std::optional<GestureHold>& hold, std::int32_t dx, std::int32_t dy,
                                                  const runtime::Clock& clock) {
    // Movement during a chord is dropped, not summed for later.
    if (!hold || hold->chord) return std::nullopt;
    if (hold->skip_first_movement) {
        hold->skip_first_movement = false;
        return std::nullopt;
    }
    const auto direction = classify_gesture_swipe(hold->accumulator, dx, dy, clock);
    if (!direction) return std::nullopt;
    if (log::enabled(log::Level::Debug, kGestureAccumTarget)) {
        log::write(log::Level::Debug, kGestureAccumTarget, "gesture committed",
                   {{"direction", core::binding::gesture_direction_name(*direction)},
                    {"button", core::binding::button_label(hold->button)}});
    }
    return CaptureInput::gesture(*direction, hold->button);
}

}  // namespace quilmet::device
