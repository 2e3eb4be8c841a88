#pragma once
// The operating-system operation of each action, as the injector carries it out. The command
// borrows the action's payloads (chord, text, steps) and must not outlive the action.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>

#include "quilmet/core/binding/action.hpp"

namespace quilmet::inject {

namespace command {
struct None {};
// 0 left, 1 right, 2 middle, 3 back, 4 forward.
struct MouseButton {
    std::uint8_t button;
};
// An index into BUILTIN_SHORTCUT_TEXTS.
struct BuiltinShortcut {
    std::uint8_t index;
};
struct CustomShortcut {
    const core::binding::KeyChord* chord;
};
struct HoldShortcut {
    const core::binding::KeyChord* chord;
};
// Whole steps: dx -1 left, +1 right; dy +1 up, -1 down.
struct Scroll {
    std::int8_t dx;
    std::int8_t dy;
};
// An index into MEDIA_KEY_TYPES.
struct MediaKey {
    std::uint8_t code;
};
// 0 Mission Control, 1 App Exposé, 2 previous Space, 3 next Space, 4 show desktop, 5 Launchpad,
// 6 lock screen, 7 screenshot, 8 capture region, 9 sleep.
struct SystemAction {
    std::uint8_t code;
};
struct AppleScript {
    std::string_view script;
};
struct ShellCommand {
    std::string_view command;
};
struct Workflow {
    std::span<const core::binding::WorkflowStep> steps;
};
using ScriptCommand = std::variant<AppleScript, ShellCommand, Workflow>;
struct Script {
    ScriptCommand script;
};
struct TypeText {
    std::string_view text;
};
// Carried out by the action dispatcher or by inject_action, never by the executor.
struct DeviceAction {};
}  // namespace command

using SystemCommand =
    std::variant<command::None, command::MouseButton, command::BuiltinShortcut, command::CustomShortcut,
                 command::HoldShortcut, command::Scroll, command::MediaKey, command::SystemAction, command::Script,
                 command::TypeText, command::DeviceAction>;

// The shortcut texts pressed for BuiltinShortcut; 8 and 9 (browser back and forward) are looked up
// in the frontmost application's menus first.
inline constexpr std::array<std::string_view, 16> BUILTIN_SHORTCUT_TEXTS = {
    "Cmd+C", "Cmd+V", "Cmd+X", "Cmd+Z", "Cmd+Shift+Z", "Cmd+A", "Cmd+F",          "Cmd+S",
    "Cmd+[", "Cmd+]", "Cmd+T", "Cmd+W", "Cmd+Shift+T", "Ctrl+Tab", "Ctrl+Shift+Tab", "Cmd+R",
};
inline constexpr std::uint8_t BUILTIN_BROWSER_BACK = 8;
inline constexpr std::uint8_t BUILTIN_BROWSER_FORWARD = 9;

// The NX auxiliary-control key type of each MediaKey code: play, next, previous, sound up, sound
// down, mute.
inline constexpr std::array<std::uint8_t, 6> MEDIA_KEY_TYPES = {16, 17, 18, 0, 1, 7};

inline constexpr std::string_view LOCK_SCREEN_SHORTCUT = "Cmd+Ctrl+Q";

// Total over the 53 actions; no state, no allocation.
SystemCommand map_action_to_system_command(const core::binding::Action& action);

// Whether the command acts on the frontmost application's focused window.
bool is_focus_bound(const SystemCommand& command);

}  // namespace quilmet::inject
