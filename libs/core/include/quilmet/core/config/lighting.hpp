#pragma once
// The `lighting` and `light` tables of a device entry (and of a link's overrides), with their
// readers. The colour and brightness rules they use are the device settings' own.

#include <cstdint>
#include <optional>

#include "quilmet/core/config/reader.hpp"
#include "quilmet/core/hid/settings.hpp"

namespace quilmet::core::config {

// `lighting`: a device's RGB lighting.
struct Lighting {
    bool enabled = true;
    hid::RgbColor color = hid::WHITE;
    std::uint8_t brightness = 100;
    friend bool operator==(const Lighting&, const Lighting&) = default;
};

// `light`: the settings of a light.
struct LightSettings {
    bool enabled = true;
    bool auto_camera = false;
    std::uint8_t brightness_percent = 100;
    std::optional<std::uint16_t> temperature_kelvin;
    std::optional<hid::RgbColor> color;
    friend bool operator==(const LightSettings&, const LightSettings&) = default;
};

ReadResult<Lighting> deserialize_lighting(const Value& value);
ReadResult<LightSettings> deserialize_light_settings(const Value& value);

}  // namespace quilmet::core::config
