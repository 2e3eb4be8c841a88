/*
 * Reads two kinds of light settings from configuration values. Each reader builds its field list
 * once, in a static record, and applies it to the given value. Both pass brightness through
 * read_brightness, so the same range check holds for the two.
 */
#include "quilmet/core/config/lighting.hpp"

namespace quilmet::core::config {

namespace {

// Two checks in turn: the number must fit eight bits, which 300 does not, and then pass the
// percent check. That second error gets its position here, since validate_brightness_percent is
// given only the number.
ReadResult<std::uint8_t> read_brightness(const Value& value) {
    auto raw = read_integer<std::uint8_t>(value);
    if (!raw) return raw;
    auto checked = hid::validate_brightness_percent(*raw);
    if (!checked) return err(TomlError::custom(checked.error()).set_position_if_none(value.position()));
    return *checked;
}

}  // namespace

ReadResult<Lighting> deserialize_lighting(const Value& value) {
    static const auto record =
        Record<Lighting>("Lighting")
            .field("enabled", &Lighting::enabled, Presence::Defaulted)
            .field("color", &Lighting::color, hid::deserialize_rgb_color, Presence::Defaulted)
            .field("brightness", &Lighting::brightness, read_brightness, Presence::Defaulted);
    return record.read(value);
}

ReadResult<LightSettings> deserialize_light_settings(const Value& value) {
    static const auto record =
        Record<LightSettings>("LightSettings")
            .field("enabled", &LightSettings::enabled, Presence::Defaulted)
            .field("auto_camera", &LightSettings::auto_camera, Presence::Defaulted)
            .field("brightness_percent", &LightSettings::brightness_percent, read_brightness,
                   Presence::Defaulted)
            .field("temperature_kelvin", &LightSettings::temperature_kelvin, Presence::Defaulted)
            .field("color", &LightSettings::color, hid::deserialize_light_color, Presence::Defaulted);
    return record.read(value);
}

}  // namespace quilmet::core::config
