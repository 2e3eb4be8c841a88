#pragma once
// The per-device settings of a devices-table entry: colours, brightness, thumb-wheel sensitivity
// and wheel resolution, with their readers and value checks. SmartShift and DPI values have their
// own headers; the `lighting` and `light` tables are in config/lighting.hpp.
//
// Every check returns the configuration's own text; the readers hand it on as a custom read error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quilmet/core/config/reader.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::core::hid {

struct RgbColor {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    friend bool operator==(const RgbColor&, const RgbColor&) = default;
};

inline constexpr RgbColor WHITE{255, 255, 255};

// Exactly six hex digits, either case, red first; on failure the text examined.
Result<RgbColor, std::string> parse_rgb_hex(std::string_view text);
// "invalid RGB color {}: expected 6 hex digits ("RRGGBB", no '#')"
std::string fmt_rgb_color_error(std::string_view text);
// Six lower-case hex digits.
std::string fmt_rgb_color_hex(const RgbColor& color);

// The colour of `lighting`: one leading '#' is skipped.
config::ReadResult<RgbColor> deserialize_rgb_color(const config::Value& value);
// The colour of `light`: the text as it stands, no '#'.
config::ReadResult<RgbColor> deserialize_light_color(const config::Value& value);

// 0 to 100, else "brightness must be between 0 and 100, got {}".
Result<std::uint8_t, std::string> validate_brightness_percent(std::uint8_t value);

struct ThumbwheelSensitivityError {
    enum class Kind : std::uint8_t { TooSmall, TooBig };
    Kind kind;
    friend bool operator==(const ThumbwheelSensitivityError&, const ThumbwheelSensitivityError&) = default;
};

// 1 to 100; only validate_thumbwheel_sensitivity makes one.
class ThumbwheelSensitivity {
  public:
    static constexpr std::uint8_t MIN = 1;
    static constexpr std::uint8_t MAX = 100;
    std::uint8_t value() const { return value_; }
    friend bool operator==(const ThumbwheelSensitivity&, const ThumbwheelSensitivity&) = default;

  private:
    friend Result<ThumbwheelSensitivity, ThumbwheelSensitivityError> validate_thumbwheel_sensitivity(
        std::uint8_t value);
    explicit ThumbwheelSensitivity(std::uint8_t value) : value_(value) {}
    std::uint8_t value_;
};

// "ThumbwheelSensitivity is too small. The value must be greater or equal to 1." or
// "ThumbwheelSensitivity is too big. The value must be less or equal to 100."
std::string fmt_thumbwheel_sensitivity_error(const ThumbwheelSensitivityError& error);

Result<ThumbwheelSensitivity, ThumbwheelSensitivityError> validate_thumbwheel_sensitivity(std::uint8_t value);

// A u8, then the rule; a failure reads "{rule text} Expected valid ThumbwheelSensitivity".
config::ReadResult<ThumbwheelSensitivity> deserialize_thumbwheel_sensitivity(const config::Value& value);

enum class ScrollResolution : std::uint8_t { Low, High };

std::string_view scroll_resolution_word(ScrollResolution resolution);
// "low" or "high".
config::ReadResult<ScrollResolution> deserialize_scroll_resolution(const config::Value& value);

}  // namespace quilmet::core::hid

template <>
struct fmt::formatter<quilmet::core::hid::ThumbwheelSensitivityError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quilmet::core::hid::ThumbwheelSensitivityError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(
            quilmet::core::hid::fmt_thumbwheel_sensitivity_error(e), ctx);
    }
};
