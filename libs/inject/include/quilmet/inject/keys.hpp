#pragma once
// Synthetic keyboard input: single key events with given flags, key chords (down, then up) and typed
// text, every event marked as the agent's own and posted at the HID event tap. HID keyboard usages
// become macOS key codes through the user's current layout where a character decides, with the ANSI
// key positions as the fallback. Failures are logged; nothing is returned to the caller.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quilmet/platform/events.hpp"

namespace quilmet::inject {

enum class KeyPhase : std::uint8_t { Down = 0, Up = 1 };
std::string_view key_phase_name(KeyPhase phase);

inline constexpr std::uint64_t FLAG_COMMAND = platform::kCGEventFlagMaskCommand;
inline constexpr std::uint64_t FLAG_SHIFT = platform::kCGEventFlagMaskShift;
inline constexpr std::uint64_t FLAG_CONTROL = platform::kCGEventFlagMaskControl;
inline constexpr std::uint64_t FLAG_OPTION = platform::kCGEventFlagMaskAlternate;

// A copy of the current layout's key layout data and its keyboard type.
struct KeyboardLayout {
    std::vector<std::uint8_t> bytes;
    std::uint32_t kbd_type = 0;
};

// The flags of a chord's modifier byte: bit 0 or bit 4 Command, bit 1 Shift, bit 2 Control, bit 3 Option.
std::uint64_t chord_flags(std::uint8_t modifiers);
bool chord_has_command(std::uint8_t modifiers);

void post_key_event(std::uint16_t key_code, std::uint64_t flags, KeyPhase phase);
void press_shortcut(std::uint8_t modifiers, std::uint8_t usage);
// One marked key-down per Unicode scalar value, carrying its UTF-16 units.
void type_text(std::string_view utf8);

std::optional<std::uint16_t> hid_usage_to_macos_keycode(std::uint8_t usage, bool command);
// The key that types `character` on the current layout without Shift, Option or Control.
std::optional<std::uint16_t> keycode_for_character(std::uint32_t character, bool command);
// Main thread only.
std::optional<KeyboardLayout> current_keyboard_layout();
// The main-thread job that reads the layout ("keyboard layout").
std::optional<KeyboardLayout> layout_job();

}  // namespace quilmet::inject
