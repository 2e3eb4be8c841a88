/*
 * Builds the events of a button's life (press, pulse, release, gesture completion) and offers them
 * to a bounded queue without waiting. Each press takes a fresh id and the current generation, and
 * a PressHandle carries both along so that a later completion can name it. Raising the shared
 * generation outdates the presses built before; this happens on request and whenever the queue is
 * full. The rest are the equality and hash rules that identify a press, and helpers that pass
 * effects to a sink in a set order.
 */
#include "quilmet/agent-core/runtime/lifecycle.hpp"

#include <array>
#include <functional>
#include <utility>

#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::input_runtime {

namespace {

// Folds one value into a running hash. The seed is shifted as well as added, so the same values in
// another order generally give another result.
constexpr std::size_t mix(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// For other tags the tag alone identifies the button. Equality and hashing both ask here, which
// keeps them in agreement.
bool value_counts(std::uint16_t tag) {
    return tag == LifecycleControl::CONTROL_TAG || tag == LifecycleControl::KEY_TAG;
}

}  // namespace

bool operator==(const SessionKey& a, const SessionKey& b) {
    if (a.epoch != b.epoch) return false;
    // Two absent devices are equal, an absent one differs from any present one, and two present
    // ones are compared by their text.
    if (a.device == b.device) return true;
    if (!a.device || !b.device) return false;
    return *a.device == *b.device;
}

std::size_t hash_value(const InputSource& source, std::uint64_t seed) {
    // The index of the alternative goes in first, so a hook source and a session with the same
    // number start from different seeds.
    std::size_t h = mix(seed, source.value.index());
    if (const auto* hook = std::get_if<HookSource>(&source.value)) return mix(h, hook->thread_id);
    const auto& session = std::get<SessionKey>(source.value);
    if (session.device) h = mix(h, std::hash<std::string>{}(*session.device));
    return mix(h, session.epoch);
}

// The tag is the numeric ButtonKind, and a value other than 0 can come from a Control button
// alone.
LifecycleControl LifecycleControl::from_button(core::binding::Button button) {
    auto tag = static_cast<std::uint16_t>(button.kind());
    return {tag, button.kind() == core::binding::ButtonKind::Control ? button.cid().value : std::uint16_t{0}};
}

// The way back from from_button. It relies on the other button kinds being numbered below
// CONTROL_TAG; a tag above it belongs to no button and gives nothing.
std::optional<core::binding::Button> LifecycleControl::button() const {
    if (tag == CONTROL_TAG) return core::binding::Button::control(value);
    if (tag < CONTROL_TAG) return core::binding::Button(static_cast<core::binding::ButtonKind>(tag));
    return std::nullopt;
}

bool operator==(const LifecycleControl& a, const LifecycleControl& b) {
    return a.tag == b.tag && (!value_counts(a.tag) || a.value == b.value);
}

// An ignored value is hashed as 0. Two controls with the same plain button tag and the values 0
// and 5 are equal above, so they must get the same hash here.
std::size_t hash_value(const LifecycleControl& control, std::uint64_t seed) {
    return mix(mix(seed, control.tag), value_counts(control.tag) ? control.value : 0);
}

std::size_t hash_value(const PressHandle& press, std::uint64_t seed) {
    std::size_t h = mix(mix(seed, press.id), press.generation);
    return hash_value(press.control, hash_value(press.source, h));
}

namespace {

// `pressed_at()` is asked only by a long press: a click's plan carries no time.
template <class PressedAt>
PressPlan plan_for(const core::binding::Binding* binding, PressedAt pressed_at) {
    if (!binding) return press_plan::None{};
    if (const auto* long_press = std::get_if<core::binding::LongPressBinding>(&binding->value)) {
        // The deadline is fixed when the plan is built: the press time plus LONG_PRESS_DELAY.
        return press_plan::LongPress{long_press->short_action, long_press->long_action,
                                     pressed_at() + LONG_PRESS_DELAY};
    }
    return press_plan::Click{core::binding::press_plan_action(*binding)};
}

}  // namespace

PressPlan build_press_plan(const std::optional<core::binding::Binding>& binding,
                           runtime::Instant pressed_at) {
    return plan_for(binding ? &*binding : nullptr, [pressed_at] { return pressed_at; });
}

std::string_view lifecycle_cancel_reason_name(LifecycleCancelReason reason) {
    // The names stand in the numeric order of the enumerators, so a change to the enum must be
    // repeated here. A value beyond the fifth makes at() throw.
    static constexpr std::array<std::string_view, 5> names{"RepeatedDown", "StaleHold", "SourceEnded", "Invalidated",
                                                           "Shutdown"};
    return names.at(static_cast<std::size_t>(reason));
}

// A plan that is still LongPress means that the long action has not fired, so the release runs the
// short one. Other plans just end. FireAction takes a copy of the press and End then takes the
// original, so this order also keeps the press intact for both.
void release_press(ActivePress press, LifecycleEffectSink& sink) {
    if (const auto* long_press = std::get_if<press_plan::LongPress>(&press.plan)) {
        sink.apply_lifecycle_effect(lifecycle_effect::FireAction{long_press->short_action, press});
    }
    sink.apply_lifecycle_effect(lifecycle_effect::End{std::move(press), std::nullopt});
}

// Applies the effects of presses that are listed in `due` and whose long action has fired before
// all others, keeping the given order within both groups. If B alone fell due among A, B, C, the
// sink gets B, A, C.
void apply_due_effects(std::vector<LifecycleEffect> effects, const std::vector<PressHandle>& due,
                       LifecycleEffectSink& sink) {
    auto fell_due = [&](const LifecycleEffect& effect) {
        const ActivePress* press = nullptr;
        if (const auto* end = std::get_if<lifecycle_effect::End>(&effect)) press = &end->press;
        if (const auto* fire = std::get_if<lifecycle_effect::FireAction>(&effect)) press = &fire->press;
        if (!press || !std::holds_alternative<press_plan::LongFired>(press->plan)) return false;
        for (const auto& handle : due) {
            if (handle == press->press) return true;
        }
        return false;
    };
    // Decided for all effects up front, because the first pass moves effects out and they could
    // not be examined again in the second.
    std::vector<bool> first(effects.size());
    for (std::size_t i = 0; i < effects.size(); ++i) first[i] = fell_due(effects[i]);
    for (std::size_t i = 0; i < effects.size(); ++i) {
        if (first[i]) sink.apply_lifecycle_effect(std::move(effects[i]));
    }
    for (std::size_t i = 0; i < effects.size(); ++i) {
        if (!first[i]) sink.apply_lifecycle_effect(std::move(effects[i]));
    }
}

// The counters and the alive flag sit behind shared pointers, so copies of a ButtonLifecycle act
// on the same ones. The clock is kept by address and must outlive them all.
ButtonLifecycleQueue make_button_lifecycle(const runtime::Clock& clock) {
    auto [tx, rx] = runtime::channel<ButtonLifecycleEvent>(BUTTON_LIFECYCLE_CAPACITY);
    return {ButtonLifecycle{std::move(tx), std::make_shared<std::atomic<std::uint64_t>>(0),
                            std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<std::uint64_t>>(1),
                            &clock},
            std::move(rx)};
}

namespace {

// The event is moved once, into its slot.
bool offer_button_event(const ButtonLifecycle& lifecycle, ButtonLifecycleEvent&& event) {
    auto sent = lifecycle.events.try_send(std::move(event));
    if (sent) return true;
    // The event lost here may be a release, which would leave its press active for good. Raising
    // the generation outdates the active presses instead. A queue with no receiver has no use for
    // that, so the other branch just logs.
    if (sent.error().kind == runtime::TrySendErrorKind::Full) {
        lifecycle.generation->fetch_add(1, std::memory_order_seq_cst);
        log::warn(kButtonWorkerTarget, "button lifecycle queue full — invalidating active presses");
    } else {
        log::warn(kButtonWorkerTarget, "button lifecycle worker unavailable — event ignored");
    }
    return false;
}

}  // namespace

// Does not look at the alive flag, unlike the submit functions below; on_key_up tests it on its
// own.
bool submit_button_event(const ButtonLifecycle& lifecycle, ButtonLifecycleEvent event) {
    return offer_button_event(lifecycle, std::move(event));
}

// The generation goes up first, so the worker sees the new number when Wake reaches it. A failed
// send can be ignored: a full queue already gives the worker something to read.
void invalidate_button_lifecycles(const ButtonLifecycle& lifecycle) {
    lifecycle.generation->fetch_add(1, std::memory_order_seq_cst);
    (void)lifecycle.events.try_send(lifecycle_event::Wake{});
}

namespace {

// Presses, releases and completions are not offered once the worker is being shut down.
bool submit_while_alive(const ButtonLifecycle& lifecycle, ButtonLifecycleEvent&& event) {
    if (!lifecycle.alive->load(std::memory_order_acquire)) return false;
    return offer_button_event(lifecycle, std::move(event));
}

// Fills a press in place (in the event that carries it): the generation, then the plan, then the id.
void build_press(lifecycle_event::Press& press, const ButtonLifecycle& lifecycle, InputSource&& source,
                 std::optional<std::string>&& device_key, std::uint16_t tag, std::uint16_t value,
                 const core::binding::Binding* binding, const ActionTarget& target) {
    // Read at the start, so a press overtaken by an invalidation while it is being built keeps the
    // older number and counts as outdated.
    press.generation = lifecycle.generation->load(std::memory_order_acquire);
    press.plan = plan_for(binding, [&lifecycle] { return lifecycle.clock->now(); });
    // Relaxed order is enough, since the ids need to be distinct and nothing else is published
    // through this counter.
    press.id = lifecycle.next_id->fetch_add(1, std::memory_order_relaxed);
    press.target = target;
    press.source = std::move(source);
    press.control = LifecycleControl{tag, value};
    press.device_key = std::move(device_key);
}

}  // namespace

std::optional<PressHandle> submit_button_press(const ButtonLifecycle& lifecycle, InputSource source,
                                               std::optional<std::string> device_key, std::uint16_t tag,
                                               std::uint16_t value, const core::binding::Binding* binding,
                                               const ActionTarget& target, const HookNote& note) {
    ButtonLifecycleEvent event(std::in_place_type<lifecycle_event::Press>);
    auto& press = *std::get_if<lifecycle_event::Press>(&event);
    build_press(press, lifecycle, std::move(source), std::move(device_key), tag, value, binding, target);
    press.note = note;
    // Copied out before the event is moved into the queue on the next line.
    PressHandle handle{press.id, press.generation, press.source, press.control};
    if (!submit_while_alive(lifecycle, std::move(event))) return std::nullopt;
    return handle;
}

std::optional<PressHandle> submit_button_press(const ButtonLifecycle& lifecycle, InputSource source,
                                               std::optional<std::string> device_key, std::uint16_t tag,
                                               std::uint16_t value,
                                               const std::optional<core::binding::Binding>& binding,
                                               const ActionTarget& target, const HookNote& note) {
    return submit_button_press(lifecycle, std::move(source), std::move(device_key), tag, value,
                               binding ? &*binding : nullptr, target, note);
}

// Sends a Pulse, filled in like a press. The caller gets neither a handle nor word of a refusal,
// so it cannot complete this press later by name.
void submit_hidpp_button_press(const ButtonLifecycle& lifecycle, const InputSource& source,
                               std::optional<std::string> device_key, std::uint16_t tag, std::uint16_t value,
                               const std::optional<core::binding::Binding>& binding,
                               const std::optional<inject::PointerTarget>& owner) {
    ButtonLifecycleEvent event(std::in_place_type<lifecycle_event::Pulse>);
    build_press(*std::get_if<lifecycle_event::Pulse>(&event), lifecycle, InputSource(source), std::move(device_key),
                tag, value, binding ? &*binding : nullptr, capture_action_target(owner));
    submit_while_alive(lifecycle, std::move(event));
}

// The outcome is not reported, so callers have to decide without it what becomes of the original
// event.
void submit_button_release(const ButtonLifecycle& lifecycle, InputSource source, std::uint16_t tag,
                           std::uint16_t value) {
    std::uint64_t generation = lifecycle.generation->load(std::memory_order_acquire);
    submit_while_alive(lifecycle, lifecycle_event::Release{std::move(source), LifecycleControl{tag, value},
                                                           lifecycle.clock->now(), generation});
}

bool submit_gesture_completion(const ButtonLifecycle& lifecycle, const PressHandle& press,
                               const core::binding::Action& action, const HookNote& note) {
    std::uint64_t generation = lifecycle.generation->load(std::memory_order_acquire);
    // Refuses a press from an older generation before it takes up queue space. With a press made
    // at generation 4 and a queue that has since overflowed once, 4 is compared with 5 and the
    // caller gets false; the hook then logs the action itself.
    if (press.generation != generation) return false;
    return submit_while_alive(lifecycle, lifecycle_event::GestureCompletion{press, action, generation, note});
}

}  // namespace quilmet::agent_core::input_runtime
