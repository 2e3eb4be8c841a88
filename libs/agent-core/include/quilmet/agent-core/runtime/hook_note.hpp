#pragma once
// The info record of the event tap's handler, left in the event it queues: the thread that takes
// the event writes it, so the tap thread never builds a record nor waits for the log.

#include <cstdint>

#include "quilmet/core/binding/action.hpp"
#include "quilmet/core/binding/binding.hpp"
#include "quilmet/core/binding/button.hpp"

namespace quilmet::agent_core::input_runtime {

struct HookNote {
    enum class Kind : std::uint8_t { None, Key, Button, GestureClick, GestureSwipe };
    Kind kind = Kind::None;
    std::uint16_t keycode = 0;                    // Key
    core::binding::Button button;                 // Button and the gestures
    core::binding::GestureDirection direction{};  // GestureSwipe

    static HookNote key(std::uint16_t keycode) { return {Kind::Key, keycode, {}, {}}; }
    static HookNote pressed(core::binding::Button button) { return {Kind::Button, 0, button, {}}; }
    static HookNote gesture_click(core::binding::Button button) {
        return {Kind::GestureClick, 0, button, {}};
    }
    static HookNote gesture_swipe(core::binding::Button button, core::binding::GestureDirection direction) {
        return {Kind::GestureSwipe, 0, button, direction};
    }
};

// Writes the note's info record, with `action` (the action its event carries) as the action;
// nothing for None or when info is off for the hook's target.
void write_hook_note(const HookNote& note, const core::binding::Action& action);

}  // namespace quilmet::agent_core::input_runtime
