/*
 * Carries out button and key lifecycle effects: it runs the action a press resolved to and keeps
 * track of chords held down on a press's behalf. Fire and FireAction effects both go through
 * dispatch_lifecycle_action, which records HoldShortcut chords in the HoldTable and hands other
 * actions to run_action. An End effect takes the chord back out of the table and releases it, so a
 * chord stays recorded only between its dispatch and its End, or until the table is destroyed.
 */
#include "quilmet/agent-core/runtime/lifecycle_dispatcher.hpp"

#include <utility>

#include "quilmet/inject/held_shortcut.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::input_runtime {

namespace {

void log_canceled(const PressHandle& press, LifecycleCancelReason reason) {
    if (press.control.is_key()) {
        log::info(kRuntimeTarget, "key lifecycle canceled", {{"keycode", press.control.value}, {"reason", reason}});
        return;
    }
    auto button = press.control.button();
    log::info(kRuntimeTarget, "button lifecycle canceled",
              {button ? log::Field("button", *button) : log::Field("button", press.control.tag), {"reason", reason}});
}

}  // namespace

// Releases whatever is still held, so that chords whose End never arrived do not outlive the
// table.
HoldTable::~HoldTable() {
    for (const auto& [press, chord] : chords_) inject::transition_held_chord(chord, std::nullopt);
}

// Returns the chord this press held before, or nullopt for a first hold. Holding A and then B on
// one press returns A and leaves B stored.
std::optional<core::binding::KeyChord> HoldTable::hold(const PressHandle& press, core::binding::KeyChord chord) {
    auto [it, inserted] = chords_.try_emplace(press, chord);
    if (inserted) return std::nullopt;
    return std::exchange(it->second, chord);
}

std::optional<core::binding::KeyChord> HoldTable::take(const PressHandle& press) {
    auto it = chords_.find(press);
    if (it == chords_.end()) return std::nullopt;
    auto chord = it->second;
    chords_.erase(it);
    return chord;
}

void LifecycleDispatcher::apply_lifecycle_effect(LifecycleEffect effect) {
    input_runtime::apply_lifecycle_effect(std::move(effect), *this);
}

void apply_lifecycle_effect(LifecycleEffect effect, LifecycleDispatcher& dispatcher) {
    if (auto* fire = std::get_if<lifecycle_effect::Fire>(&effect)) {
        const auto& press = fire->press;
        if (const auto* click = std::get_if<press_plan::Click>(&press.plan)) {
            dispatch_lifecycle_action(dispatcher, press.press, click->action, press.device_key, press.target);
        }
    } else if (auto* fire_action = std::get_if<lifecycle_effect::FireAction>(&effect)) {
        const auto& press = fire_action->press;
        dispatch_lifecycle_action(dispatcher, press.press, fire_action->action, press.device_key, press.target);
    } else {
        const auto& end = std::get<lifecycle_effect::End>(effect);
        // A press that held nothing yields nullopt here, so nothing is released.
        if (auto chord = dispatcher.holds.take(end.press.press)) inject::transition_held_chord(*chord, std::nullopt);
        if (end.reason) log_canceled(end.press.press, *end.reason);
    }
}

void dispatch_lifecycle_action(LifecycleDispatcher& dispatcher, const PressHandle& press,
                               const core::binding::Action& action, const std::optional<std::string>& device_key,
                               const ActionTarget& target) {
    if (action.kind() != core::binding::ActionKind::HoldShortcut) {
        run_action(dispatcher.context, action, device_key, target);
        return;
    }
    // The target check comes first: a skipped action must leave the table untouched.
    if (!resolve_action_target_or_skip(dispatcher.context, target, action)) return;
    auto before = dispatcher.holds.hold(press, action.chord());
    inject::transition_held_chord(before, action.chord());
}

}  // namespace quilmet::agent_core::input_runtime
