/*
 * Converts buttons to and from their configuration names and produces their labels and debug text.
 * Thirteen buttons have a kind of their own; others share the kind Control and are told apart by a
 * 16-bit id. Keyboard names are aliases for such ids, so KeyHome and control:0x0118 parse to the
 * same button. Labels go the other way, from id to keyboard row, with the hex id as the fallback.
 */
#include "quilmet/core/binding/button.hpp"

#include "config/text.hpp"

namespace quilmet::core::binding {

namespace {

// A ButtonKind value is the index here and in NAMED_LABELS, so a new kind must go in the same
// place in the enum and both arrays, ahead of Control.
constexpr std::array<std::string_view, 13> NAMED_BUTTONS = {
    "LeftClick",
    "RightClick",
    "MiddleClick",
    "Back",
    "Forward",
    "DpiToggle",
    "Thumbwheel",
    "ThumbwheelScrollUp",
    "ThumbwheelScrollDown",
    "GestureButton",
    "HapticPanel",
    "WheelTiltLeft",
    "WheelTiltRight",
};

// The size is written out, so a label left off the end would still compile and show as empty text.
constexpr std::array<std::string_view, 13> NAMED_LABELS = {
    "Left Click",  "Right Click",    "Middle Click",     "Back",           "Forward",      "DPI Toggle",
    "Thumb Wheel", "Thumb Wheel Up", "Thumb Wheel Down", "Gesture Button", "Haptic Panel", "Tilt Left",
    "Tilt Right",
};

constexpr std::string_view CONTROL_PREFIX = "control:";

// Takes a lower-case 0x followed by at least one hex digit, and nothing after the digits. A bare
// 0x is refused by the length check.
std::optional<std::uint16_t> parse_control_id(std::string_view rest) {
    if (rest.size() < 3 || rest[0] != '0' || rest[1] != 'x') return std::nullopt;
    std::uint32_t value = 0;
    for (char c : rest.substr(2)) {
        const int digit = config::detail::hex_digit_value(c);
        if (digit < 0) return std::nullopt;
        // Leading zeros are free; only a value past 16 bits is refused.
        if (value > 0x0FFF) return std::nullopt;
        // The check above keeps value at 0x0FFF or less, so the result is at most 0xFFFF and the
        // final cast loses nothing. For 0x0118 the steps are 0, 1, 17 and 280; for 0x10000 value
        // is already 0x1000 at the fifth digit, which is refused.
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

// Names and ids must each stay unique, because both lookups return the first match. Row order has
// no other effect.
const std::array<KeyboardControl, 43> KEYBOARD_CONTROLS = {{
    {"KeyBrightnessDown", "Brightness Down Key", "keyboard.brightness_down_key", 0x00C7},
    {"KeyBrightnessUp", "Brightness Up Key", "keyboard.brightness_up_key", 0x00C8},
    {"KeyBacklightDown", "Backlight Down Key", "keyboard.backlight_down_key", 0x00E2},
    {"KeyBacklightUp", "Backlight Up Key", "keyboard.backlight_up_key", 0x00E3},
    {"KeyMissionControl", "Mission Control Key", "keyboard.mission_control_key", 0x00E0},
    {"KeyLaunchpad", "Launchpad Key", "keyboard.launchpad_key", 0x00E1},
    {"KeyShowDesktop", "Show Desktop Key", "keyboard.show_desktop_key", 0x006E},
    {"KeySearch", "Search Key", "keyboard.search_key", 0x00D4},
    {"KeyDictation", "Dictation Key", "keyboard.dictation_key", 0x0103},
    {"KeyEmoji", "Emoji Key", "keyboard.emoji_key", 0x0108},
    {"KeyScreenCapture", "Screen Capture Key", "keyboard.screen_capture_key", 0x010A},
    {"KeyPrintScreen", "Print Screen Key", "keyboard.print_screen_key", 0x00BF},
    {"KeyMicMute", "Mic Mute Key", "keyboard.mic_mute_key", 0x011C},
    {"KeyPreviousTrack", "Previous Track Key", "keyboard.previous_track_key", 0x00E4},
    {"KeyPlayPause", "Play/Pause Key", "keyboard.play_pause_key", 0x00E5},
    {"KeyPlayPauseTrack", "Play/Pause Key (track)", "keyboard.play_pause_track_key", 0x0141},
    {"KeyNextTrack", "Next Track Key", "keyboard.next_track_key", 0x00E6},
    {"KeyMute", "Mute Key", "keyboard.mute_key", 0x00E7},
    {"KeyVolumeDown", "Volume Down Key", "keyboard.volume_down_key", 0x00E8},
    {"KeyVolumeUp", "Volume Up Key", "keyboard.volume_up_key", 0x00E9},
    {"KeyCalculator", "Calculator Key", "keyboard.calculator_key", 0x000A},
    {"KeyLock", "Lock Key", "keyboard.lock_key", 0x006F},
    {"KeyDoNotDisturb", "Do Not Disturb Key", "keyboard.do_not_disturb_key", 0x011D},
    {"KeyEmojiHeartEyes", "Heart-Eyes Emoji Key", "keyboard.emoji_heart_eyes_key", 0x0104},
    {"KeyEmojiCrying", "Crying Emoji Key", "keyboard.emoji_crying_key", 0x0105},
    {"KeyEmojiSmiley", "Smiley Emoji Key", "keyboard.emoji_smiley_key", 0x0106},
    {"KeyEmojiTears", "Tears-of-Joy Emoji Key", "keyboard.emoji_tears_key", 0x0107},
    {"KeyLookUp", "Look Up Key", "keyboard.look_up_key", 0x00EA},
    {"KeyAppSwitch", "App Switch Key", "keyboard.app_switch_key", 0x0100},
    {"KeyAppSwitchLaunchpad", "App Switch / Launchpad Key", "keyboard.app_switch_launchpad_key", 0x0109},
    {"KeyHome", "Home Key", "keyboard.home_key", 0x0118},
    {"KeyEnd", "End Key", "keyboard.end_key", 0x0119},
    {"KeyPageUp", "Page Up Key", "keyboard.page_up_key", 0x011A},
    {"KeyPageDown", "Page Down Key", "keyboard.page_down_key", 0x011B},
    {"KeyMultiPlatformAppSwitch", "App Switch Key (multiplatform)", "keyboard.multiplatform_app_switch_key",
     0x00BA},
    {"KeyMultiPlatformHome", "Home Key (multiplatform)", "keyboard.multiplatform_home_key", 0x00BB},
    {"KeyMultiPlatformMenu", "Menu Key (multiplatform)", "keyboard.multiplatform_menu_key", 0x00BC},
    {"KeyMultiPlatformInsert", "Insert Key (multiplatform)", "keyboard.multiplatform_insert_key", 0x00BE},
    {"KeyLanguageSwitch", "Language Switch Key", "keyboard.language_switch_key", 0x00DD},
    {"KeyCircle", "Circle Key", "keyboard.circle_key", 0x01A3},
    {"KeyTriangle", "Triangle Key", "keyboard.triangle_key", 0x01A4},
    {"KeyDiamond", "Diamond Key", "keyboard.diamond_key", 0x01A5},
    {"KeyStar", "Star Key", "keyboard.star_key", 0x01A6},
}};

// Kinds past the named ones all give Control, without the id; button_debug adds it.
std::string_view button_kind_name(ButtonKind kind) {
    const auto index = static_cast<std::size_t>(kind);
    return index < NAMED_BUTTONS.size() ? NAMED_BUTTONS[index] : std::string_view("Control");
}

// Null means only that the id has no keyboard row, not that the id is invalid. A returned pointer
// refers to the constant table and stays valid.
const KeyboardControl* keyboard_control_by_cid(std::uint16_t cid) {
    for (const auto& row : KEYBOARD_CONTROLS)
        if (row.cid == cid) return &row;
    return nullptr;
}

// Matching is exact and case-sensitive. On failure the error is the whole input text, ready for
// unknown_button_error.
Result<Button, std::string> parse_button_name(std::string_view text) {
    for (std::size_t i = 0; i < NAMED_BUTTONS.size(); ++i)
        if (NAMED_BUTTONS[i] == text) return Button(static_cast<ButtonKind>(i));
    // The prefix settles the form: a bad id fails here and does not go on to the keyboard names.
    if (text.starts_with(CONTROL_PREFIX)) {
        // Never a keyboard name nor a decimal id after the prefix.
        if (auto cid = parse_control_id(text.substr(CONTROL_PREFIX.size()))) return Button::control(*cid);
        return err(std::string(text));
    }
    for (const auto& row : KEYBOARD_CONTROLS)
        if (row.name == text) return Button::control(row.cid);
    return err(std::string(text));
}

config::TomlError unknown_button_error(std::string_view text) {
    return config::TomlError::custom(fmt::format("unknown button `{}`", text));
}

// A value that is not a string keeps the error from read_string; only an unknown name gets its
// error, and its position, here.
config::ReadResult<Button> deserialize_button_name(const config::Value& value) {
    auto text = config::read_string(value);
    if (!text) return err(std::move(text).error());
    auto button = parse_button_name(*text);
    if (!button) return err(unknown_button_error(*text).set_position_if_none(value.position()));
    return *button;
}

// Appends without clearing, so a caller can build a longer text in the same string.
void button_label(const Button& button, std::string& sink) {
    if (button.kind() != ButtonKind::Control) {
        // Control has been ruled out above; its value would lie past the end of the labels.
        sink += NAMED_LABELS[static_cast<std::size_t>(button.kind())];
        return;
    }
    if (const auto* row = keyboard_control_by_cid(button.cid().value)) {
        sink += row->label;
        return;
    }
    // The id is padded to four lower-case digits, so 0x01A0, which has no keyboard row, reads
    // Control 0x01a0.
    fmt::format_to(std::back_inserter(sink), "Control 0x{:04x}", button.cid().value);
}

std::string button_label(const Button& button) {
    std::string out;
    button_label(button, out);
    return out;
}

// The inner Cid text is finished first and then inserted as it stands. Unlike button_label, this
// shows the numeric id even for a key that has a name.
std::string button_debug(const Button& button, const DebugSpec& spec) {
    if (button.kind() != ButtonKind::Control) return std::string(button_kind_name(button.kind()));
    const std::string cid = DebugWriter(spec, "Cid").item(button.cid().value).finish();
    return DebugWriter(spec, "Control").raw_item(cid).finish();
}

}  // namespace quilmet::core::binding
