/*
 * Pins down the readers for lighting, light, smart-shift, DPI, thumbwheel and scroll settings by
 * feeding them small TOML values and comparing results and exact error texts. Most rows go through
 * one table helper, which reads the value, reduces the outcome to a message and compares strings,
 * so rewording an error breaks a test. A row that reads shows only "<ok>", so equality checks
 * after the tables cover the parsed values and defaults. The rule functions behind the readers are
 * also called directly. The tests share no mutable state and need no order.
 */
#include "quilmet/core/hid/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quilmet/core/config/lighting.hpp"
#include "quilmet/core/hid/dpi.hpp"
#include "quilmet/core/hid/smartshift.hpp"
#include "records_doc.hpp"

namespace quilmet::core::hid {
namespace {

using records_testing::message_of;
using records_testing::read_value;
using config::deserialize_light_settings;
using config::deserialize_lighting;
using config::Lighting;
using config::LightSettings;

// Value text after "v = " and the message it must give ("<ok>" when it reads).
using MessageCases = std::vector<std::pair<std::string, std::string>>;

// Takes a reader of whatever result type, because message_of turns the outcome into text before
// the comparison. A mismatch does not stop the loop, and the streamed value text tells which row
// failed.
template <class R>
void expect_messages(const R& reader, const MessageCases& cases) {
    for (const auto& [text, message] : cases)
        EXPECT_EQ(message_of(read_value(text, reader)), message) << text;
}

// The argument is the text as the reader reports it, which can differ from the document: for
// "##ff8000" the lighting column passes "#ff8000", since one '#' is gone by then, while the light
// column passes "##ff8000".
std::string color_error(std::string_view text) {
    return "invalid RGB color " + std::string(text) + ": expected 6 hex digits (\"RRGGBB\", no '#')";
}

// The readers differ only in the '#': deserialize_rgb_color drops one leading '#' before parsing,
// deserialize_light_color drops none and so refuses it.
TEST(RgbColorTest, TheTwoReadersAndTheHexForms) {
    struct Case {
        std::string text;  // a TOML value
        // Expected from deserialize_rgb_color.
        std::string lighting;
        // Expected from deserialize_light_color.
        std::string light;
    };
    // Six characters are not enough, each must be a hex digit: "0xff80", "+12345" and "ff 800"
    // have the right length and still fail, although a lenient number parser could accept a prefix
    // or a sign. A lone "#" loses its mark in the lighting reader and is reported as empty text.
    // The integer 16744448 equals 0xFF8000, yet a number is refused for its type.
    const std::vector<Case> cases = {
        {"\"FF8000\"", "<ok>", "<ok>"},
        {"\"ff8000\"", "<ok>", "<ok>"},
        {"\"#ff8000\"", "<ok>", color_error("#ff8000")},
        {"\"##ff8000\"", color_error("#ff8000"), color_error("##ff8000")},
        {"\"#\"", color_error(""), color_error("#")},
        {"\"\"", color_error(""), color_error("")},
        {"\"fff\"", color_error("fff"), color_error("fff")},
        {"\"ff80000\"", color_error("ff80000"), color_error("ff80000")},
        {"\"ff 800\"", color_error("ff 800"), color_error("ff 800")},
        {"\"0xff80\"", color_error("0xff80"), color_error("0xff80")},
        {"\"+12345\"", color_error("+12345"), color_error("+12345")},
        {"\"gg0000\"", color_error("gg0000"), color_error("gg0000")},
        {"16744448", "invalid type: integer `16744448`, expected a string",
         "invalid type: integer `16744448`, expected a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of(read_value(c.text, deserialize_rgb_color)), c.lighting) << c.text;
        EXPECT_EQ(message_of(read_value(c.text, deserialize_light_color)), c.light) << c.text;
    }
    // FF, 80 and 00 are 255, 128 and 0; both readers must give this same value whatever the letter
    // case.
    const RgbColor orange{255, 128, 0};
    EXPECT_EQ(*read_value("\"#FF8000\"", deserialize_rgb_color), orange);
    EXPECT_EQ(*read_value("\"ff8000\"", deserialize_light_color), orange);

    // Upper and lower case may mix even within one pair: 0A is 10, 00 is 0 and fF is 255.
    EXPECT_EQ(parse_rgb_hex("0A00fF").value(), (RgbColor{10, 0, 255}));
    // The parser itself is strict about '#', and its error is just the rejected text;
    // fmt_rgb_color_error builds the sentence around it.
    EXPECT_EQ(parse_rgb_hex("#0a00ff").error(), "#0a00ff");
    // Output is lower case, keeps leading zeros (10 becomes "0a") and has no '#', so the strict
    // parser can read it back.
    EXPECT_EQ(fmt_rgb_color_hex(RgbColor{10, 0, 255}), "0a00ff");
    EXPECT_EQ(fmt_rgb_color_error("x"), "invalid RGB color x: expected 6 hex digits (\"RRGGBB\", no '#')");
}

TEST(LightingTest, RecordRulesAndBrightness) {
    // Brightness passes two checks in turn. The number must first fit u8, so 256 and -1 get the
    // type's message; then it must be at most 100, so 101 and 255 get the percent message. The
    // array form is positional, and a fourth element is ignored rather than refused.
    expect_messages(deserialize_lighting,
                    {
                        {"{}", "<ok>"},
                        {"{ brightness = 100 }", "<ok>"},
                        {"{ brightness = 0 }", "<ok>"},
                        {"{ brightness = 101 }", "brightness must be between 0 and 100, got 101"},
                        {"{ brightness = 255 }", "brightness must be between 0 and 100, got 255"},
                        {"{ brightness = 256 }", "invalid value: integer `256`, expected u8"},
                        {"{ brightness = -1 }", "invalid value: integer `-1`, expected u8"},
                        {"{ brightness = 50.5 }", "invalid type: floating point `50.5`, expected u8"},
                        {"{ enabled = 1 }", "invalid type: integer `1`, expected a boolean"},
                        {"{ colour = \"ffffff\" }",
                         "unknown field `colour`, expected one of `enabled`, `color`, `brightness`"},
                        // Keys are read in document order: the bad value comes first.
                        {"{ brightness = 101, zzz = 1 }", "brightness must be between 0 and 100, got 101"},
                        {"{ zzz = 1, brightness = 101 }",
                         "unknown field `zzz`, expected one of `enabled`, `color`, `brightness`"},
                        {"\"on\"", "invalid type: string \"on\", expected struct Lighting"},
                        {"[false, \"#000000\", 5, \"ignored\"]", "<ok>"},
                    });

    // Every key is optional; an empty table means enabled, white and full brightness.
    EXPECT_EQ(*read_value("{}", deserialize_lighting), (Lighting{true, WHITE, 100}));
    EXPECT_EQ(*read_value("{ brightness = 40 }", deserialize_lighting), (Lighting{true, WHITE, 40}));
    // A short array leaves the rest at their defaults.
    EXPECT_EQ(*read_value("[false]", deserialize_lighting), (Lighting{false, WHITE, 100}));
    // Compares with a default-constructed Lighting, so the defaults the reader fills in and those
    // of the struct have to stay in step.
    EXPECT_EQ(*read_value("[]", deserialize_lighting), Lighting{});
    // Fixes the positional order: enabled, color, brightness. Reordering them would change the
    // meaning of array documents.
    EXPECT_EQ(*read_value("[true, \"#0000FF\", 5]", deserialize_lighting), (Lighting{true, {0, 0, 255}, 5}));

    // Called directly, the range rule has to give the same text as the reader's row for 101.
    EXPECT_EQ(validate_brightness_percent(100).value(), 100);
    EXPECT_EQ(validate_brightness_percent(101).error(), "brightness must be between 0 and 100, got 101");
}

TEST(LightSettingsTest, RecordRulesAndValues) {
    // The colour follows the strict form here, so "#0000FF" fails although a Lighting record
    // accepts it. The temperature has no range of its own beyond u16: 0 and 65535 both read, and
    // 65536 fails on the type.
    expect_messages(
        deserialize_light_settings,
        {
            {"{}", "<ok>"},
            {"{ temperature_kelvin = 0 }", "<ok>"},
            {"{ temperature_kelvin = 65535 }", "<ok>"},
            {"{ temperature_kelvin = 65536 }", "invalid value: integer `65536`, expected u16"},
            {"{ temperature_kelvin = 100000 }", "invalid value: integer `100000`, expected u16"},
            {"{ brightness_percent = 101 }", "brightness must be between 0 and 100, got 101"},
            {"{ brightness_percent = 256 }", "invalid value: integer `256`, expected u8"},
            {"{ color = \"#0000FF\" }", color_error("#0000FF")},
            {"{ auto_camera = \"yes\" }", "invalid type: string \"yes\", expected a boolean"},
            {"{ colour = \"ffffff\" }",
             "unknown field `colour`, expected one of `enabled`, `auto_camera`, `brightness_percent`, "
             "`temperature_kelvin`, `color`"},
            {"1", "invalid type: integer `1`, expected struct LightSettings"},
        });

    // Temperature and colour stay unset when absent, which keeps "not given" distinct from a real
    // value.
    EXPECT_EQ(*read_value("{}", deserialize_light_settings),
              (LightSettings{true, false, 100, std::nullopt, std::nullopt}));
    EXPECT_EQ(*read_value("{ temperature_kelvin = 1, color = \"0000ff\" }", deserialize_light_settings),
              (LightSettings{true, false, 100, 1, RgbColor{0, 0, 255}}));
    // The two elements fill enabled and auto_camera in that order; the remaining fields take their
    // defaults.
    EXPECT_EQ(*read_value("[false, true]", deserialize_light_settings),
              (LightSettings{false, true, 100, std::nullopt, std::nullopt}));
}

TEST(SmartShiftTest, RecordRulesAndThresholds) {
    // Builds a complete record in which only auto_disengage varies, so an error can't come from a
    // missing field. The text is pasted in unquoted and must be a TOML number.
    auto doc = [](std::string_view auto_disengage) {
        return "{ mode = \"ratchet\", auto_disengage = " + std::string(auto_disengage) +
               ", tunable_torque = 0 }";
    };
    const std::string too_small =
        "SmartShiftThreshold is too small. The value must be greater or equal to 1.";
    // Unlike the lighting records, all three fields are required, and an array with fewer than
    // three elements is refused. When several are missing, the first in the order mode,
    // auto_disengage, tunable_torque is named: a table with only the torque reports `mode`. A bad
    // mode is reported before the missing fields are looked for. Zero gets the threshold's own
    // message, while 1 to 7 get the narrower 8 to 255 message.
    expect_messages(
        deserialize_smartshift,
        {
            {doc("255"), "<ok>"},
            {doc("254"), "<ok>"},
            {doc("8"), "<ok>"},
            {doc("7"), "SmartShift auto_disengage must be between 8 and 255, got 7"},
            {doc("1"), "SmartShift auto_disengage must be between 8 and 255, got 1"},
            {doc("0"), too_small},
            {doc("256"), "invalid value: integer `256`, expected u8"},
            {"{ mode = \"free\", auto_disengage = 10 }", "missing field `tunable_torque`"},
            {"{ tunable_torque = 3 }", "missing field `mode`"},
            {"{ mode = \"free\", tunable_torque = 3 }", "missing field `auto_disengage`"},
            {"{ mode = \"free\", auto_disengage = 10, tunable_torque = 3, torque = 1 }",
             "unknown field `torque`, expected one of `mode`, `auto_disengage`, `tunable_torque`"},
            {"{ mode = \"Ratchet\" }", "unknown variant `Ratchet`, expected `free` or `ratchet`"},
            {"{ mode = 1 }", "wanted string or table"},
            {"{ mode = \"free\", auto_disengage = 10, tunable_torque = -1 }",
             "invalid value: integer `-1`, expected u8"},
            {"[\"free\", 10]", "invalid length 2, expected struct SmartShift with 3 elements"},
            {"[]", "invalid length 0, expected struct SmartShift with 3 elements"},
            {"[\"free\", 10, 3]", "<ok>"},
            {"true", "invalid type: boolean `true`, expected struct SmartShift"},
        });

    // 255 is not kept as a threshold but becomes the permanent mode, and the torque of 0 reads as
    // no torque.
    const auto permanent = read_value(doc("255"), deserialize_smartshift);
    EXPECT_EQ(*permanent,
              (SmartShift{SmartShiftMode::Ratchet, SmartShiftFeatureMode::permanent(), std::nullopt}));
    // In the torque position 255 is an ordinary value; only auto_disengage gives it a special
    // meaning.
    const auto array = read_value("[\"free\", 10, 255]", deserialize_smartshift);
    EXPECT_EQ(*array, (SmartShift{SmartShiftMode::Free,
                                  SmartShiftFeatureMode::threshold(*SmartShiftThreshold::create(10)),
                                  TunableTorque{255}}));

    struct Check {
        std::uint8_t value;
        std::string threshold;  // the threshold rule alone
        // The stricter rule that the record reader's messages follow.
        std::string auto_disengage;
    };
    // Each row runs through both rules. They agree on 0, on 8 and 254, and on 255; they part at 1
    // and 7, which are valid thresholds but too low for auto_disengage.
    const std::vector<Check> checks = {
        {0, too_small, too_small},
        {1, "Threshold(1)", "SmartShift auto_disengage must be between 8 and 255, got 1"},
        {7, "Threshold(7)", "SmartShift auto_disengage must be between 8 and 255, got 7"},
        {8, "Threshold(8)", "Threshold(8)"},
        {254, "Threshold(254)", "Threshold(254)"},
        {255, "Permanent", "Permanent"},
    };
    // The order matters: the error is handled before the value is touched, and permanent before
    // threshold_value() is dereferenced. The explicit std::string keeps the returns at one type,
    // as the lambda's deduced return type requires.
    auto show = [](const Result<SmartShiftFeatureMode, std::string>& r) {
        if (!r) return r.error();
        if (r->is_permanent()) return std::string("Permanent");
        return "Threshold(" + std::to_string(r->threshold_value()->value()) + ")";
    };
    for (const auto& c : checks) {
        // The cast makes a failure print a number; a uint8_t would be streamed as a character.
        EXPECT_EQ(show(validate_smartshift_threshold(c.value)), c.threshold) << int(c.value);
        EXPECT_EQ(show(validate_smartshift_auto_disengage(c.value)), c.auto_disengage) << int(c.value);
    }
    // Zero stands for no torque, and 1 to 255 are kept unchanged.
    EXPECT_EQ(tunable_torque_from_u8(0), std::nullopt);
    EXPECT_EQ(tunable_torque_from_u8(1), TunableTorque{1});
    EXPECT_EQ(tunable_torque_from_u8(255), TunableTorque{255});
}

TEST(DpiValueTest, EntryDpiAndPresets) {
    // The number is read as u32 and only then held against 16 bits. So 65536 up to 4294967295 get
    // the DPI message, while 4294967296 and -1 already fail as u32.
    expect_messages(deserialize_dpi,
                    {
                        {"0", "<ok>"},
                        {"65535", "<ok>"},
                        {"65536", "DPI must fit the HID++ 16-bit range, got 65536"},
                        {"4294967295", "DPI must fit the HID++ 16-bit range, got 4294967295"},
                        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
                        {"-1", "invalid value: integer `-1`, expected u32"},
                        {"800.0", "invalid type: floating point `800.0`, expected u32"},
                    });
    // With several values out of range the first one is named: 70000, not 90000. A later element
    // of the wrong type or sign still wins over an earlier range error.
    expect_messages(deserialize_dpi_presets,
                    {
                        {"[]", "<ok>"},
                        {"[800, 70000, 90000]", "DPI must fit the HID++ 16-bit range, got 70000"},
                        // Every element is read before any is range-checked.
                        {"[70000, \"x\"]", "invalid type: string \"x\", expected u32"},
                        {"[800, 70000, -5]", "invalid value: integer `-5`, expected u32"},
                        {"\"800\"", "invalid type: string \"800\", expected a sequence"},
                    });
    // Order and repeated values survive; the reader neither sorts nor removes duplicates.
    EXPECT_EQ(*read_value("[1600, 800, 1600]", deserialize_dpi_presets),
              (std::vector<std::uint16_t>{1600, 800, 1600}));
    EXPECT_TRUE(read_value("[]", deserialize_dpi_presets)->empty());

    // The error points at the element that failed.
    auto out_of_range = read_value("[800, 70000, 90000]", deserialize_dpi_presets);
    // Has to be an ASSERT, because the next line dereferences the position.
    ASSERT_TRUE(out_of_range.error().position());
    // Columns count from 1 and include the "v = " prefix: '[' is at 5, "800" at 6 to 8, the comma
    // at 9, the space at 10, so 70000 starts at 11.
    EXPECT_EQ(out_of_range.error().position()->column, 11u);

    // An absent value passes through as absent and is not an error.
    EXPECT_EQ(validate_dpi_value(std::optional<std::uint32_t>()).value(), std::nullopt);
    EXPECT_EQ(validate_dpi_value(std::optional<std::uint32_t>(800)).value(),
              std::optional<std::uint16_t>(800));
    // Two entries are too large; the error names the earlier one, 65536.
    const std::uint32_t list[] = {800, 65536, 70000};
    EXPECT_EQ(validate_dpi_list(list).error(), "DPI must fit the HID++ 16-bit range, got 65536");
}

TEST(WheelSettingsTest, ThumbwheelSensitivityAndScrollResolution) {
    // Valid values are 1 to 100. Both limits are tested from inside and outside, and -1 and 256
    // fail earlier because they don't fit u8.
    expect_messages(
        deserialize_thumbwheel_sensitivity,
        {
            {"1", "<ok>"},
            {"100", "<ok>"},
            {"0",
             "ThumbwheelSensitivity is too small. The value must be greater or equal to 1. Expected valid "
             "ThumbwheelSensitivity"},
            {"101",
             "ThumbwheelSensitivity is too big. The value must be less or equal to 100. Expected valid "
             "ThumbwheelSensitivity"},
            {"-1", "invalid value: integer `-1`, expected u8"},
            {"256", "invalid value: integer `256`, expected u8"},
        });
    EXPECT_EQ(read_value("42", deserialize_thumbwheel_sensitivity)->value(), 42);

    // Names match by exact case, so "Low" is unknown. A number gets the same "wanted string or
    // table" text as a numeric smart-shift mode.
    expect_messages(deserialize_scroll_resolution,
                    {
                        {"\"low\"", "<ok>"},
                        {"\"high\"", "<ok>"},
                        {"\"Low\"", "unknown variant `Low`, expected `low` or `high`"},
                        {"\"medium\"", "unknown variant `medium`, expected `low` or `high`"},
                        {"3", "wanted string or table"},
                    });
    EXPECT_EQ(*read_value("\"high\"", deserialize_scroll_resolution), ScrollResolution::High);
}

}  // namespace
}  // namespace quilmet::core::hid
