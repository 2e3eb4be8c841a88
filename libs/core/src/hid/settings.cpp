/*
 * Turns configuration values into checked device settings: colors, a brightness percentage, a
 * thumbwheel sensitivity and a scroll resolution. The color and sensitivity readers first take a
 * string or a u8 out of the Value, then pass it to a check that knows nothing of TOML and has its
 * own error type. The reader wraps that error in a TomlError and adds the value's position unless
 * one is already set. The scroll resolution goes through a word table instead.
 */
#include "quilmet/core/hid/settings.hpp"

#include <fmt/format.h>

#include "config/text.hpp"

namespace quilmet::core::hid {

using config::ReadResult;
using config::TomlError;
using config::Value;

namespace {

// Drops at most one '#' and only when skip_hash is set: "#ff8000" is examined as "ff8000", while
// "##ff8000" still has seven characters and fails the length check. The error quotes the examined
// text, so a '#' dropped here does not appear in it.
ReadResult<RgbColor> read_color_text(const Value& value, bool skip_hash) {
    auto text = value.as_string();
    if (!text)
        return err(
            TomlError::invalid_type(value.unexpected(), "a string").set_position_if_none(value.position()));
    std::string_view examined = *text;
    if (skip_hash && examined.starts_with('#')) examined.remove_prefix(1);
    auto color = parse_rgb_hex(examined);
    if (!color)
        return err(
            TomlError::custom(fmt_rgb_color_error(color.error())).set_position_if_none(value.position()));
    return *color;
}

const config::Enumeration<ScrollResolution>& scroll_resolution_words() {
    // Built on the first call and shared afterwards. Its words must stay in step with
    // scroll_resolution_word, or a written setting could not be read back.
    static const config::Enumeration<ScrollResolution> words{{"low", ScrollResolution::Low},
                                                             {"high", ScrollResolution::High}};
    return words;
}

}  // namespace

Result<RgbColor, std::string> parse_rgb_hex(std::string_view text) {
    // The error is just the rejected text; fmt_rgb_color_error puts the sentence around it. The
    // size counts bytes, so a multi-byte character takes up several of the six.
    if (text.size() != 6) return err(std::string(text));
    int digits[6];
    for (std::size_t i = 0; i < 6; ++i) {
        digits[i] = config::detail::hex_digit_value(text[i]);
        if (digits[i] < 0) return err(std::string(text));
    }
    // Joins the digits at i and i + 1. "ff8000" gives 15, 15, 8, 0, 0, 0 and so 255, 128, 0; the
    // largest pair is 15 * 16 + 15 = 255, so the cast loses nothing.
    auto channel = [&](std::size_t i) { return static_cast<std::uint8_t>(digits[i] * 16 + digits[i + 1]); };
    return RgbColor{channel(0), channel(2), channel(4)};
}

std::string fmt_rgb_color_error(std::string_view text) {
    return fmt::format("invalid RGB color {}: expected 6 hex digits (\"RRGGBB\", no '#')", text);
}

std::string fmt_rgb_color_hex(const RgbColor& color) {
    // Zero padding keeps each channel two digits wide: 5 becomes "05", and the result has the six
    // characters that parse_rgb_hex requires.
    return fmt::format("{:02x}{:02x}{:02x}", color.red, color.green, color.blue);
}

ReadResult<RgbColor> deserialize_rgb_color(const Value& value) {
    return read_color_text(value, true);
}

ReadResult<RgbColor> deserialize_light_color(const Value& value) {
    return read_color_text(value, false);
}

Result<std::uint8_t, std::string> validate_brightness_percent(std::uint8_t value) {
    // The type is unsigned, so only the upper bound needs a test; 0 and 100 both pass.
    if (value > 100) return err(fmt::format("brightness must be between 0 and 100, got {}", value));
    return value;
}

std::string fmt_thumbwheel_sensitivity_error(const ThumbwheelSensitivityError& error) {
    if (error.kind == ThumbwheelSensitivityError::Kind::TooSmall)
        return fmt::format("ThumbwheelSensitivity is too small. The value must be greater or equal to {}.",
                           ThumbwheelSensitivity::MIN);
    return fmt::format("ThumbwheelSensitivity is too big. The value must be less or equal to {}.",
                       ThumbwheelSensitivity::MAX);
}

Result<ThumbwheelSensitivity, ThumbwheelSensitivityError> validate_thumbwheel_sensitivity(
    std::uint8_t value) {
    // Both bounds are inclusive, and a value reaches the constructor below only after passing both
    // tests.
    if (value < ThumbwheelSensitivity::MIN)
        return err(ThumbwheelSensitivityError{ThumbwheelSensitivityError::Kind::TooSmall});
    if (value > ThumbwheelSensitivity::MAX)
        return err(ThumbwheelSensitivityError{ThumbwheelSensitivityError::Kind::TooBig});
    return ThumbwheelSensitivity(value);
}

ReadResult<ThumbwheelSensitivity> deserialize_thumbwheel_sensitivity(const Value& value) {
    // A value that is no u8 fails here with the integer reader's own error, before the sensitivity
    // range is looked at.
    auto raw = config::read_integer<std::uint8_t>(value);
    if (!raw) return err(std::move(raw).error());
    auto checked = validate_thumbwheel_sensitivity(*raw);
    if (!checked)
        return err(
            TomlError::checked(fmt_thumbwheel_sensitivity_error(checked.error()), "ThumbwheelSensitivity")
                .set_position_if_none(value.position()));
    return *checked;
}

std::string_view scroll_resolution_word(ScrollResolution resolution) {
    // Whatever is not Low is written as "high".
    return resolution == ScrollResolution::Low ? "low" : "high";
}

ReadResult<ScrollResolution> deserialize_scroll_resolution(const Value& value) {
    return scroll_resolution_words().read(value);
}

}  // namespace quilmet::core::hid
