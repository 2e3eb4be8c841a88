#pragma once
// A device's identity as config.toml and the probe cache hold it: name, model information, kind,
// capabilities and what a light can do. The key names, words, ordinals and field order are fixed:
// the probe cache and the RPC encoding carry them the same way.
//
// Every record reads from a table by key or from an array by position in declared order.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "quilmet/core/config/reader.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::core::config {

// Ten flags in this order; the first four are required when read.
struct Capabilities {
    bool buttons = false;
    bool pointer = false;
    bool lighting = false;  // a flag; unrelated to the `lighting` setting
    bool scroll_inversion = false;
    bool hires_wheel = false;
    bool thumbwheel = false;
    bool haptic_feedback = false;
    bool haptic_panel = false;
    bool dpi_gestures = false;
    bool fn_lock = false;
    friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

ReadResult<Capabilities> deserialize_capabilities(const Value& value);

struct DeviceTransports {
    bool usb = false;
    bool equad = false;
    bool btle = false;
    bool bluetooth = false;
    friend bool operator==(const DeviceTransports&, const DeviceTransports&) = default;
};

ReadResult<DeviceTransports> deserialize_device_transports(const Value& value);

struct DeviceModelInfo {
    std::uint8_t entity_count = 0;
    std::optional<std::string> serial_number;
    std::array<std::uint8_t, 4> unit_id{};
    DeviceTransports transports;
    std::array<std::uint16_t, 3> model_ids{};
    std::uint8_t extended_model_id = 0;
    friend bool operator==(const DeviceModelInfo&, const DeviceModelInfo&) = default;
};

ReadResult<DeviceModelInfo> deserialize_device_model_info(const Value& value);

// Ordinals are fixed for the probe cache and RPC.
enum class DeviceKind : std::uint8_t {
    Mouse,
    Keyboard,
    Numpad,
    Presenter,
    Remote,
    Trackball,
    Touchpad,
    Tablet,
    Gamepad,
    Joystick,
    Headset,
    Camera,
    Unknown,  // an ordinary word of the list, never a fallback
    Light,
};

inline constexpr std::size_t DEVICE_KIND_COUNT = 14;

// "mouse", "keyboard", ...
std::string_view device_kind_word(DeviceKind kind);
// The bare variant name ("Mouse", ..., "Unknown", "Light"), as log fields show a device's kind.
std::string_view device_kind_name(DeviceKind kind);
// One of the 14 words exactly; another word is "unknown variant", a value that is neither a
// string nor a table "wanted string or table".
ReadResult<DeviceKind> parse_device_kind(const Value& value);

enum class LightValueUnit : std::uint8_t { Percent, Lumens, Kelvin };

std::string_view light_value_unit_word(LightValueUnit unit);
ReadResult<LightValueUnit> parse_light_value_unit(const Value& value);

// A light value range as written, before it is checked.
struct RawLightValueRange {
    std::uint16_t min = 0;
    std::uint16_t max = 0;
    std::uint16_t step = 0;
    LightValueUnit unit = LightValueUnit::Percent;
    friend bool operator==(const RawLightValueRange&, const RawLightValueRange&) = default;
};

struct LightRangeError {
    struct MinGreaterThanMax {
        std::uint16_t min = 0;
        std::uint16_t max = 0;
        friend bool operator==(const MinGreaterThanMax&, const MinGreaterThanMax&) = default;
    };
    struct ZeroStep {
        friend bool operator==(const ZeroStep&, const ZeroStep&) = default;
    };
    struct NotAligned {
        std::uint16_t min = 0;
        std::uint16_t max = 0;
        std::uint16_t step = 0;
        friend bool operator==(const NotAligned&, const NotAligned&) = default;
    };
    struct PercentOutOfRange {
        std::uint16_t min = 0;
        std::uint16_t max = 0;
        friend bool operator==(const PercentOutOfRange&, const PercentOutOfRange&) = default;
    };
    using Variant = std::variant<MinGreaterThanMax, ZeroStep, NotAligned, PercentOutOfRange>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&> &&
                                            !std::is_same_v<std::decay_t<V>, LightRangeError>,
                                        int> = 0>
    LightRangeError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)

    std::size_t index() const { return value.index(); }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value);
    }
    friend bool operator==(const LightRangeError&, const LightRangeError&) = default;

    Variant value;
};

std::string fmt_light_range_error(const LightRangeError& error);

// A range that passed validate_light_value_range: min <= max, step != 0, max - min a multiple of
// step, and max <= 100 for percent.
class LightValueRange {
  public:
    std::uint16_t min() const { return raw_.min; }
    std::uint16_t max() const { return raw_.max; }
    std::uint16_t step() const { return raw_.step; }
    LightValueUnit unit() const { return raw_.unit; }
    const RawLightValueRange& raw() const { return raw_; }
    friend bool operator==(const LightValueRange&, const LightValueRange&) = default;

  private:
    friend Result<LightValueRange, LightRangeError> validate_light_value_range(const RawLightValueRange& raw);
    explicit LightValueRange(const RawLightValueRange& raw) : raw_(raw) {}
    RawLightValueRange raw_;
};

// Checks in order: min > max, step 0, alignment, percent above 100.
Result<LightValueRange, LightRangeError> validate_light_value_range(const RawLightValueRange& raw);

ReadResult<RawLightValueRange> deserialize_raw_light_value_range(const Value& value);
// The raw range, then its check; a failure is the check's display text.
ReadResult<LightValueRange> deserialize_light_value_range(const Value& value);

struct LightCapabilities {
    bool power = false;
    std::optional<LightValueRange> brightness;
    std::optional<LightValueRange> temperature;
    bool color = false;
    bool zones = false;
    friend bool operator==(const LightCapabilities&, const LightCapabilities&) = default;
};

ReadResult<LightCapabilities> deserialize_light_capabilities(const Value& value);

// `display_name`, `kind` and `capabilities` are required; texts are kept as written.
struct DeviceIdentity {
    std::string display_name;
    std::optional<DeviceModelInfo> model_info;
    std::optional<std::string> codename;
    DeviceKind kind = DeviceKind::Unknown;
    Capabilities capabilities;
    std::optional<LightCapabilities> light_capabilities;
    std::optional<std::string> driver_id;
    std::optional<std::string> registry_model_id;
    friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

ReadResult<DeviceIdentity> deserialize_device_identity(const Value& value);

}  // namespace quilmet::core::config

template <>
struct fmt::formatter<quilmet::core::config::LightRangeError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quilmet::core::config::LightRangeError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(quilmet::core::config::fmt_light_range_error(e), ctx);
    }
};
