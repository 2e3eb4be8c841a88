/*
 * Turns key chords and text into synthetic macOS keyboard events. press_shortcut maps a HID usage
 * byte to a key code, preferring the key that types the wanted character on the current layout and
 * falling back to a fixed ANSI position, then posts a down and an up with the same flags.
 * type_text does without key codes and attaches the characters themselves to key-down events. The
 * posting functions return nothing, so a failure shows only as a logged warning. No layout is
 * cached between calls, so a switch of layout takes effect at the next shortcut.
 */
#include "quilmet/inject/keys.hpp"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <array>

#include "quilmet/hook/event.hpp"
#include "quilmet/inject/main_thread.hpp"
#include "post.hpp"
#include "quilmet/platform/events.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/text_input.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::inject {

namespace {

constexpr std::string_view kTarget = "quilmet_inject::inject::macos";

// ANSI key codes of a to z.
constexpr std::array<std::uint16_t, 26> kLetterCodes = {0,  11, 8,  2,  14, 3,  5,  4,  34, 38, 40, 37, 46,
                                                        45, 31, 35, 12, 15, 1,  17, 32, 9,  13, 7,  16, 6};
constexpr std::array<std::uint16_t, 9> kDigitCodes = {18, 19, 20, 21, 23, 22, 26, 28, 25};  // 1 to 9
constexpr std::array<std::uint16_t, 12> kF1ToF12 = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
constexpr std::array<std::uint16_t, 7> kF13ToF19 = {105, 107, 113, 106, 64, 79, 80};

// A key with no character, such as F1, does not depend on the layout and goes straight to its
// fixed code.
struct UsageKey {
    std::optional<char32_t> character;  // asked of the layout first
    std::uint16_t fixed;
};

// Within a range, plain arithmetic gives both the character and the table index: usage 4 gives 97,
// 'a', with code 0, and usage 30 gives 49, '1', with code 18. The digit 0 needs its own case
// because its usage, 39, follows that of 9 while its character comes before '1'. Usages not listed
// give nullopt.
std::optional<UsageKey> usage_key(std::uint8_t usage) {
    if (usage >= 4 && usage <= 29) return UsageKey{char32_t(usage + 93), kLetterCodes[usage - 4]};
    if (usage >= 30 && usage <= 38) return UsageKey{char32_t(usage + 19), kDigitCodes[usage - 30]};
    if (usage >= 58 && usage <= 69) return UsageKey{std::nullopt, kF1ToF12[usage - 58]};
    if (usage >= 104 && usage <= 110) return UsageKey{std::nullopt, kF13ToF19[usage - 104]};
    switch (usage) {
        case 39: return UsageKey{U'0', 29};
        case 40: return UsageKey{std::nullopt, 36};
        case 41: return UsageKey{std::nullopt, 53};
        case 42: return UsageKey{std::nullopt, 51};
        case 43: return UsageKey{std::nullopt, 48};
        case 44: return UsageKey{std::nullopt, 49};
        case 45: return UsageKey{U'-', 27};
        case 46: return UsageKey{U'=', 24};
        case 47: return UsageKey{U'[', 33};
        case 48: return UsageKey{U']', 30};
        case 49: return UsageKey{U'\\', 42};
        case 51: return UsageKey{U';', 41};
        case 52: return UsageKey{U'\'', 39};
        case 53: return UsageKey{U'`', 50};
        case 54: return UsageKey{U',', 43};
        case 55: return UsageKey{U'.', 47};
        case 56: return UsageKey{U'/', 44};
        case 74: return UsageKey{std::nullopt, 115};
        case 75: return UsageKey{std::nullopt, 116};
        case 76: return UsageKey{std::nullopt, 117};
        case 77: return UsageKey{std::nullopt, 119};
        case 78: return UsageKey{std::nullopt, 121};
        case 79: return UsageKey{std::nullopt, 124};
        case 80: return UsageKey{std::nullopt, 123};
        case 81: return UsageKey{std::nullopt, 125};
        case 82: return UsageKey{std::nullopt, 126};
        case 111: return UsageKey{std::nullopt, 90};
        default: return std::nullopt;
    }
}

}  // namespace

std::string_view key_phase_name(KeyPhase phase) { return phase == KeyPhase::Down ? "Down" : "Up"; }

// Either of two bits, 0x01 or 0x10, counts as Command.
bool chord_has_command(std::uint8_t modifiers) { return (modifiers & 0x11) != 0; }

// Modifiers 0x12 give Command (0x10) plus Shift (0x02). The bits 0x20 and above are ignored.
std::uint64_t chord_flags(std::uint8_t modifiers) {
    std::uint64_t flags = 0;
    if (chord_has_command(modifiers)) flags |= FLAG_COMMAND;
    if ((modifiers & 0x02) != 0) flags |= FLAG_SHIFT;
    if ((modifiers & 0x04) != 0) flags |= FLAG_CONTROL;
    if ((modifiers & 0x08) != 0) flags |= FLAG_OPTION;
    return flags;
}

void post_key_event(std::uint16_t key_code, std::uint64_t flags, KeyPhase phase) {
    auto events = platform::Installed<platform::Events>::get();
    auto source = events ? events->create_event_source(platform::kCGEventSourceStateHIDSystemState) : 0;
    if (source == 0) {
        log::warn(kTarget, "CGEventSource::new failed");
        return;
    }
    auto event = events->create_keyboard_event(source, key_code, phase == KeyPhase::Down);
    // The source is needed only to create the event, so releasing it before the null check covers
    // both outcomes. The event itself is released by mark_and_post.
    events->release(source);
    if (event == 0) {
        log::warn(kTarget, "CGEvent::new_keyboard_event failed", {{"phase", key_phase_name(phase)}});
        return;
    }
    events->event_set_flags(event, flags);
    detail::mark_and_post(*events, event);
}

void press_shortcut(std::uint8_t modifiers, std::uint8_t usage) {
    // Command is passed along because a layout may place characters differently while it is held.
    auto code = hid_usage_to_macos_keycode(usage, chord_has_command(modifiers));
    if (!code) {
        log::warn(kTarget, "shortcut usage has no macOS mapping", {{"usage", unsigned{usage}}});
        return;
    }
    auto flags = chord_flags(modifiers);
    post_key_event(*code, flags, KeyPhase::Down);
    post_key_event(*code, flags, KeyPhase::Up);
}

void type_text(std::string_view utf8) {
    auto events = platform::Installed<platform::Events>::get();
    auto source = events ? events->create_event_source(platform::kCGEventSourceStateHIDSystemState) : 0;
    if (source == 0) {
        log::warn(kTarget, "CGEventSource::new failed for type_text");
        return;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t at = 0;
    while (at < length) {
        UChar32 ch = 0;
        // U8_NEXT moves `at` forward even over malformed bytes, so the loop ends on any input and
        // the `continue` below loses just one character.
        U8_NEXT(bytes, at, length, ch);
        if (ch < 0) ch = 0xFFFD;  // a malformed sequence types as the replacement character
        // Key code 0 is only a placeholder; the Unicode string set below decides what is typed.
        auto event = events->create_keyboard_event(source, 0, true);
        if (event == 0) {
            log::warn(kTarget, "CGEvent::new_keyboard_event failed in type_text");
            continue;
        }
        // Two units hold any code point: U+0041 takes one, U+1F600 takes the pair D83D DE00. The
        // append therefore cannot run out of room.
        std::array<std::uint16_t, 2> units{};
        std::size_t n = 0;
        UBool error = false;
        U16_APPEND(units.data(), n, 2, ch, error);
        (void)error;
        events->keyboard_set_unicode_string(event, std::span<const std::uint16_t>(units.data(), n));
        detail::mark_and_post(*events, event);
    }
    events->release(source);
}

// On a layout with 'a' where ANSI has 'q', usage 4 gives 12 instead of the fixed 0. If the layout
// cannot be read or no key types the character, the fixed code is used.
std::optional<std::uint16_t> hid_usage_to_macos_keycode(std::uint8_t usage, bool command) {
    auto key = usage_key(usage);
    if (!key) return std::nullopt;
    if (key->character) {
        if (auto code = keycode_for_character(*key->character, command)) return code;
    }
    return key->fixed;
}

std::optional<KeyboardLayout> current_keyboard_layout() {
    auto text_input = platform::Installed<platform::TextInput>::get();
    if (!text_input) return std::nullopt;
    auto source = text_input->copy_current_keyboard_layout_input_source();
    if (source == 0) return std::nullopt;
    auto data = text_input->unicode_key_layout_data(source);
    auto kbd_type = text_input->keyboard_type();
    // The copied source is owned here, so it is released once its data and the keyboard type are
    // read, before the check that may return early.
    text_input->release(source);
    if (!data || data->empty()) return std::nullopt;
    return KeyboardLayout{std::move(*data), kbd_type};
}

std::optional<KeyboardLayout> layout_job() { return current_keyboard_layout(); }

// Searches the layout backwards, by translating key codes until one yields the character. The
// layout is read on the main thread, directly if already there and otherwise through
// run_on_main_thread; the translation then runs on the calling thread.
std::optional<std::uint16_t> keycode_for_character(std::uint32_t character, bool command) {
    auto layout = detail::on_main_thread()
                      ? current_keyboard_layout()
                      : run_on_main_thread<KeyboardLayout>("keyboard layout", &layout_job);
    if (!layout) return std::nullopt;
    auto text_input = platform::Installed<platform::TextInput>::get();
    if (!text_input) return std::nullopt;
    auto try_code = [&](std::uint16_t code) {
        std::uint32_t dead_key_state = 0;
        std::array<std::uint16_t, 4> units{};
        std::size_t length = 0;
        auto status = text_input->key_translate(layout->bytes, code, platform::kUCKeyActionDown, command ? 1 : 0,
                                                layout->kbd_type, platform::kUCKeyTranslateNoDeadKeysMask,
                                                dead_key_state, units, length);
        // Only a result of exactly one UTF-16 unit that is no surrogate counts, so a key that
        // types several units never matches.
        return status == platform::noErr && length == 1 && (units[0] < 0xD800 || units[0] > 0xDFFF) &&
               units[0] == character;
    };
    // The lowest matching code in this range wins; 50, 93 and 94 are tried only when all of 0 to
    // 49 fail.
    for (std::uint16_t code = 0; code <= 49; ++code) {
        if (try_code(code)) return code;
    }
    for (std::uint16_t code : {50, 93, 94}) {
        if (try_code(code)) return code;
    }
    return std::nullopt;
}

}  // namespace quilmet::inject
