/*
 * Parses shortcuts such as Ctrl+Shift+A into a modifier mask and one key, and writes such a pair
 * back as a label. Keys are held as USB HID keyboard usage numbers. The parser sorts each piece
 * between plus signs into modifier or key through the tables below, and key_name reverses the key
 * lookup. Labels use one fixed modifier order and one spelling per key, whatever was typed.
 */
#include "quilmet/core/binding/shortcut.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "config/text.hpp"
#include "quilmet/core/text/unicode.hpp"

namespace quilmet::core::binding {

using config::detail::ascii_lower;

namespace {

// Words are lower case because tokens are lowered before the lookup. Modifiers are tried before
// keys, so a key given one of these words could not be reached.
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 10> MODIFIER_WORDS = {{
    {"cmd", MODIFIER_CMD},
    {"command", MODIFIER_CMD},
    {"shift", MODIFIER_SHIFT},
    {"ctrl", MODIFIER_CTRL},
    {"control", MODIFIER_CTRL},
    {"alt", MODIFIER_OPTION},
    {"option", MODIFIER_OPTION},
    {"super", MODIFIER_SUPER},
    {"win", MODIFIER_SUPER},
    {"meta", MODIFIER_SUPER},
}};

// Here delete is the forward delete key, separate from backspace. Where a key has two spellings,
// key_name returns just one.
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 18> NAMED_KEYS = {{
    {"enter", 0x28},
    {"return", 0x28},
    {"esc", 0x29},
    {"escape", 0x29},
    {"backspace", 0x2A},
    {"tab", 0x2B},
    {"space", 0x2C},
    {"home", 0x4A},
    {"pageup", 0x4B},
    {"page-up", 0x4B},
    {"delete", 0x4C},
    {"end", 0x4D},
    {"pagedown", 0x4E},
    {"page-down", 0x4E},
    {"right", 0x4F},
    {"left", 0x50},
    {"down", 0x51},
    {"up", 0x52},
}};

// Punctuation keys in usage order from 0x2D; 0x32 (non-US hash) has no character.
constexpr std::string_view PUNCTUATION("-=[]\\\0;'`,./", 12);

std::optional<std::uint8_t> modifier_bit(std::string_view token) {
    for (const auto& [word, bit] : MODIFIER_WORDS)
        if (word == token) return bit;
    return std::nullopt;
}

// Expects a trimmed, lower-case token. An upper-case letter would find nothing.
std::optional<std::uint8_t> key_usage(std::string_view token) {
    if (token.size() == 1) {
        const char c = token[0];
        if (c >= 'a' && c <= 'z') return static_cast<std::uint8_t>(0x04 + (c - 'a'));
        // Usages run from 1 to 9 and then 0, so 9 is 0x26 and 0 needs its own line with 0x27.
        if (c >= '1' && c <= '9') return static_cast<std::uint8_t>(0x1E + (c - '1'));
        if (c == '0') return std::uint8_t{0x27};
        // PUNCTUATION holds a NUL at index 5 to fill the gap at 0x32. Without this test a NUL
        // token would match it and yield that usage. A semicolon, at index 6, gives 0x33.
        if (c != '\0') {
            auto at = PUNCTUATION.find(c);
            if (at != std::string_view::npos) return static_cast<std::uint8_t>(0x2D + at);
        }
        return std::nullopt;
    }
    // A lone f was handled above as a letter. The digits must use up the whole rest of the token;
    // otherwise it falls through to the named keys, as does a number too big for eight bits.
    if (token.size() >= 2 && token[0] == 'f') {
        const auto digits = token.substr(1);
        std::uint8_t number = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            // Function keys lie in two separate runs, hence two offsets: F1 is 0x3A and F12 is
            // 0x45, while F13 jumps to 0x68 and F20 is 0x6F.
            if (number >= 1 && number <= 12) return static_cast<std::uint8_t>(0x39 + number);
            if (number >= 13 && number <= 20) return static_cast<std::uint8_t>(0x5B + number);
            return std::nullopt;
        }
    }
    for (const auto& [name, usage] : NAMED_KEYS)
        if (name == token) return usage;
    return std::nullopt;
}

// Names every usage that key_usage can return, and the two must be changed together. Anything
// else, including 0x32, is shown as a hex number.
std::string key_name(std::uint8_t usage) {
    if (usage >= 0x04 && usage <= 0x1D) return std::string(1, static_cast<char>('A' + (usage - 0x04)));
    if (usage >= 0x1E && usage <= 0x26) return std::string(1, static_cast<char>('1' + (usage - 0x1E)));
    if (usage == 0x27) return "0";
    if (usage >= 0x2D && usage <= 0x38 && usage != 0x32) return std::string(1, PUNCTUATION[usage - 0x2D]);
    if (usage >= 0x3A && usage <= 0x45) return fmt::format("F{}", usage - 0x39);
    if (usage >= 0x68 && usage <= 0x6F) return fmt::format("F{}", usage - 0x5B);
    switch (usage) {
        case 0x28:
            return "Enter";
        case 0x29:
            return "Escape";
        case 0x2A:
            return "Backspace";
        case 0x2B:
            return "Tab";
        case 0x2C:
            return "Space";
        case 0x4A:
            return "Home";
        case 0x4B:
            return "PageUp";
        case 0x4C:
            return "Delete";
        case 0x4D:
            return "End";
        case 0x4E:
            return "PageDown";
        case 0x4F:
            return "Right";
        case 0x50:
            return "Left";
        case 0x51:
            return "Down";
        case 0x52:
            return "Up";
        default:
            return fmt::format("Usage 0x{:02X}", usage);
    }
}

}  // namespace

// Appends to sink and leaves what is already there.
void fmt_shortcut_error(const ShortcutError& error, std::string& sink) {
    using Kind = ShortcutError::Kind;
    switch (error.kind) {
        case Kind::Empty:
            sink += "keyboard shortcut must not be empty";
            return;
        case Kind::NoKey:
            sink += "keyboard shortcut must contain a key";
            return;
        case Kind::MultipleKeys:
            sink += "keyboard shortcut must contain exactly one key";
            return;
        case Kind::UnsupportedToken:
            sink += "unsupported shortcut token: " + error.token;
            return;
        case Kind::UnsupportedModifierBits:
            fmt::format_to(std::back_inserter(sink), "unsupported shortcut modifier bits: 0x{:02x}",
                           error.modifiers);
            return;
    }
}

// Modifiers and the key may come in any order, and the first bad piece ends the parse. Spaces
// around pieces are dropped, so " ctrl + a " is Ctrl with usage 0x04.
Result<KeyChord, ShortcutError> parse_key_shortcut(std::string_view text) {
    const auto trimmed = text::trim_unicode_space(text);
    if (trimmed.empty()) return err(ShortcutError::empty());
    std::uint8_t modifiers = 0;
    std::optional<std::uint8_t> key;
    std::size_t start = 0;
    while (true) {
        const auto plus = trimmed.find('+', start);
        const auto segment =
            trimmed.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        const auto piece = text::trim_unicode_space(segment);
        // Catches a leading, doubled or trailing plus, which also means the plus sign cannot
        // itself be named as the key.
        if (piece.empty()) return err(ShortcutError::unsupported_token(std::string(segment)));
        const auto token = ascii_lower(piece);
        if (auto bit = modifier_bit(token)) {
            // A repeated modifier changes nothing: ctrl+control+a equals ctrl+a.
            modifiers |= *bit;
        } else {
            // A second key is refused before it is looked up.
            if (key) return err(ShortcutError::multiple_keys());
            key = key_usage(token);
            if (!key) return err(ShortcutError::unsupported_token(std::string(piece)));
        }
        if (plus == std::string_view::npos) break;
        // After a trailing plus, start equals the length; substr then gives an empty piece, which
        // the next round refuses.
        start = plus + 1;
    }
    // Reached with modifiers alone, such as ctrl+shift.
    if (!key) return err(ShortcutError::no_key());
    return KeyChord{modifiers, *key};
}

// Carries the message only; read_key_chord adds the position.
config::TomlError shortcut_error_to_reader_error(const ShortcutError& error) {
    std::string text;
    fmt_shortcut_error(error, text);
    return config::TomlError::custom(std::move(text));
}

config::ReadResult<KeyChord> read_key_chord(const config::Value& value) {
    auto text = config::read_string(value);
    if (!text) return err(std::move(text).error());
    auto chord = parse_key_shortcut(*text);
    if (!chord)
        return err(shortcut_error_to_reader_error(chord.error()).set_position_if_none(value.position()));
    return *chord;
}

// With Ctrl and Shift set and usage 0x06 the result is Ctrl+Shift+C. Bits outside the five listed
// add nothing to the text.
std::string fmt_key_chord_label(std::uint8_t modifiers, std::uint8_t usage) {
    std::string out;
    constexpr std::array<std::pair<std::uint8_t, std::string_view>, 5> ORDER = {{
        {MODIFIER_CMD, "Cmd"},
        {MODIFIER_SUPER, "Super"},
        {MODIFIER_CTRL, "Ctrl"},
        {MODIFIER_OPTION, "Alt"},
        {MODIFIER_SHIFT, "Shift"},
    }};
    for (const auto& [bit, word] : ORDER) {
        if (modifiers & bit) {
            out += word;
            out += '+';
        }
    }
    out += key_name(usage);
    return out;
}

}  // namespace quilmet::core::binding
