#pragma once
// The `app_settings` table: the agent-wide settings, 20 keys, each optional with a default.
// Written as a table, or as an array by position in declared key order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quilmet/core/config/reader.hpp"
#include "quilmet/core/hid/settings.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::core::config {

// The words are the configuration's; variant 0 first.
enum class AppIcon : std::uint8_t { Quilmet, Prism };
enum class AssetSource : std::uint8_t { Automatic, Quilmet, Cloudflare, Fastly };
enum class Appearance : std::uint8_t { System, Light, Dark };
enum class UiScale : std::uint8_t { Small, Normal, Large, ExtraLarge };
enum class DeviceViewMode : std::uint8_t { Grid, List, Carousel };
enum class MouseProfileTarget : std::uint8_t { Pointer, Focused };

std::string_view app_icon_word(AppIcon value);
std::string_view asset_source_word(AssetSource value);
std::string_view appearance_word(Appearance value);
std::string_view ui_scale_word(UiScale value);
std::string_view device_view_mode_word(DeviceViewMode value);
std::string_view mouse_profile_target_word(MouseProfileTarget value);

struct VerticalScrollSensitivityError {
    enum class Kind : std::uint8_t { TooSmall, TooBig };
    Kind kind;
    friend bool operator==(const VerticalScrollSensitivityError&,
                           const VerticalScrollSensitivityError&) = default;
};

// 1 to 100; only validate_vertical_scroll_sensitivity makes one (and the default of 14).
class VerticalScrollSensitivity {
  public:
    static constexpr std::uint8_t MIN = 1;
    static constexpr std::uint8_t MAX = 100;
    static constexpr std::uint8_t DEFAULT = 14;
    VerticalScrollSensitivity() = default;
    std::uint8_t value() const { return value_; }
    friend bool operator==(const VerticalScrollSensitivity&, const VerticalScrollSensitivity&) = default;

  private:
    friend Result<VerticalScrollSensitivity, VerticalScrollSensitivityError>
    validate_vertical_scroll_sensitivity(std::uint8_t value);
    explicit VerticalScrollSensitivity(std::uint8_t value) : value_(value) {}
    std::uint8_t value_ = DEFAULT;
};

Result<VerticalScrollSensitivity, VerticalScrollSensitivityError> validate_vertical_scroll_sensitivity(
    std::uint8_t value);
// "VerticalScrollSensitivity is too small. The value must be greater or equal to 1." or
// "VerticalScrollSensitivity is too big. The value must be less or equal to 100."
std::string fmt_vertical_scroll_sensitivity_error(const VerticalScrollSensitivityError& error);

// The thumb-wheel default of the settings table.
hid::ThumbwheelSensitivity default_thumbwheel_sensitivity();

struct AppSettings {
    bool launch_at_login = true;
    bool check_for_updates = false;
    bool auto_install_updates = false;
    bool update_prompt_seen = false;
    bool show_in_menu_bar = true;
    bool capture_mouse_events = true;
    bool smooth_scroll = false;
    VerticalScrollSensitivity vertical_scroll_sensitivity;
    AppIcon app_icon = AppIcon::Quilmet;
    bool auto_download_assets = true;
    AssetSource asset_source = AssetSource::Automatic;
    std::optional<std::string> language;
    hid::ThumbwheelSensitivity thumbwheel_sensitivity = default_thumbwheel_sensitivity();
    Appearance appearance = Appearance::System;
    UiScale ui_scale = UiScale::Normal;
    DeviceViewMode device_view_mode = DeviceViewMode::Grid;
    std::optional<std::string> theme_light;
    std::optional<std::string> theme_dark;
    std::optional<std::uint8_t> ui_radius;
    MouseProfileTarget mouse_profile_target = MouseProfileTarget::Pointer;
    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// `app_settings` given as a table.
ReadResult<AppSettings> visit_app_settings_map(const Value& value);
// `app_settings` given as an array: elements for the keys in order, missing trailing ones default.
ReadResult<AppSettings> visit_app_settings_seq(const Value& value);
// Either form; any other value is "invalid type: ..., expected struct AppSettings".
ReadResult<AppSettings> read_app_settings(const Value& value);

}  // namespace quilmet::core::config
