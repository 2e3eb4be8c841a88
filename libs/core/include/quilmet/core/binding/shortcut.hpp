#pragma once
// Keyboard shortcuts that an action presses: "cmd+shift+k" and the like, as a modifier set and a
// USB HID keyboard usage. Not the key triggers of the `keyboard` table, which have their own
// grammar (config/keyboard.hpp).

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "quilmet/core/config/reader.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::core::binding {

inline constexpr std::uint8_t MODIFIER_CMD = 0x01;
inline constexpr std::uint8_t MODIFIER_SHIFT = 0x02;
inline constexpr std::uint8_t MODIFIER_CTRL = 0x04;
inline constexpr std::uint8_t MODIFIER_OPTION = 0x08;
inline constexpr std::uint8_t MODIFIER_SUPER = 0x10;

struct KeyChord {
    std::uint8_t modifiers = 0;
    std::uint8_t usage = 0;
    friend constexpr bool operator==(const KeyChord&, const KeyChord&) = default;
};

struct ShortcutError {
    enum class Kind : std::uint8_t { Empty, NoKey, MultipleKeys, UnsupportedToken, UnsupportedModifierBits };
    Kind kind = Kind::Empty;
    std::string token;           // UnsupportedToken
    std::uint8_t modifiers = 0;  // UnsupportedModifierBits

    static ShortcutError empty() { return {Kind::Empty, {}, 0}; }
    static ShortcutError no_key() { return {Kind::NoKey, {}, 0}; }
    static ShortcutError multiple_keys() { return {Kind::MultipleKeys, {}, 0}; }
    static ShortcutError unsupported_token(std::string token) {
        return {Kind::UnsupportedToken, std::move(token), 0};
    }
    static ShortcutError unsupported_modifier_bits(std::uint8_t bits) {
        return {Kind::UnsupportedModifierBits, {}, bits};
    }
    friend bool operator==(const ShortcutError&, const ShortcutError&) = default;
};

void fmt_shortcut_error(const ShortcutError& error, std::string& sink);

// Modifier words and one key joined by "+", in any order; blind to ASCII case and trimmed of
// Unicode white space around the text and each segment.
Result<KeyChord, ShortcutError> parse_key_shortcut(std::string_view text);

// A custom reader error whose message is the error's display text.
config::TomlError shortcut_error_to_reader_error(const ShortcutError& error);

// A string value parsed as a shortcut.
config::ReadResult<KeyChord> read_key_chord(const config::Value& value);

// "Cmd+Super+Ctrl+Alt+Shift+Enter": set modifiers in this order, then the key's name; a usage
// without a name is "Usage 0x%02X". Parses back to the same chord.
std::string fmt_key_chord_label(std::uint8_t modifiers, std::uint8_t usage);
inline std::string fmt_key_chord_label(const KeyChord& chord) {
    return fmt_key_chord_label(chord.modifiers, chord.usage);
}

}  // namespace quilmet::core::binding

template <>
struct fmt::formatter<quilmet::core::binding::ShortcutError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quilmet::core::binding::ShortcutError& e, Ctx& ctx) const {
        std::string text;
        quilmet::core::binding::fmt_shortcut_error(e, text);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
