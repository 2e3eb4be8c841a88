/*
 * Reads a stored device identity with its nested parts: model info, transports, capabilities and
 * light ranges. Each reader keeps a static record built on first use, and outer records name the
 * inner readers, so deserialize_device_identity reaches the rest. Words for kinds and units are
 * read and written through one shared table per type. Light ranges take one more step: the raw
 * numbers are read first and checked against each other, and only a consistent set becomes a
 * LightValueRange.
 */
#include "quilmet/core/config/identity.hpp"

#include <array>

#include "overloaded.hpp"

namespace quilmet::core::config {

namespace {

// Holds the lower-case stored words, apart from the capitalised names in device_kind_name. A new
// kind needs an entry in both lists.
const Enumeration<DeviceKind>& device_kind_words() {
    static const Enumeration<DeviceKind> words{
        {"mouse", DeviceKind::Mouse},       {"keyboard", DeviceKind::Keyboard},
        {"numpad", DeviceKind::Numpad},     {"presenter", DeviceKind::Presenter},
        {"remote", DeviceKind::Remote},     {"trackball", DeviceKind::Trackball},
        {"touchpad", DeviceKind::Touchpad}, {"tablet", DeviceKind::Tablet},
        {"gamepad", DeviceKind::Gamepad},   {"joystick", DeviceKind::Joystick},
        {"headset", DeviceKind::Headset},   {"camera", DeviceKind::Camera},
        {"unknown", DeviceKind::Unknown},   {"light", DeviceKind::Light},
    };
    return words;
}

const Enumeration<LightValueUnit>& light_value_unit_words() {
    static const Enumeration<LightValueUnit> words{{"percent", LightValueUnit::Percent},
                                                   {"lumens", LightValueUnit::Lumens},
                                                   {"kelvin", LightValueUnit::Kelvin}};
    return words;
}

}  // namespace

// The first four flags must be given, while the last six may be missing, so a table written
// without those still loads. A flag added later should be defaulted too, or tables without it
// would stop loading.
ReadResult<Capabilities> deserialize_capabilities(const Value& value) {
    static const auto record =
        Record<Capabilities>("Capabilities")
            .field("buttons", &Capabilities::buttons)
            .field("pointer", &Capabilities::pointer)
            .field("lighting", &Capabilities::lighting)
            .field("scroll_inversion", &Capabilities::scroll_inversion)
            .field("hires_wheel", &Capabilities::hires_wheel, Presence::Defaulted)
            .field("thumbwheel", &Capabilities::thumbwheel, Presence::Defaulted)
            .field("haptic_feedback", &Capabilities::haptic_feedback, Presence::Defaulted)
            .field("haptic_panel", &Capabilities::haptic_panel, Presence::Defaulted)
            .field("dpi_gestures", &Capabilities::dpi_gestures, Presence::Defaulted)
            .field("fn_lock", &Capabilities::fn_lock, Presence::Defaulted);
    return record.read(value);
}

// None of the four flags is marked as defaulted or optional, so leaving one out is not the same as
// setting it to false.
ReadResult<DeviceTransports> deserialize_device_transports(const Value& value) {
    static const auto record = Record<DeviceTransports>("DeviceTransports")
                                   .field("usb", &DeviceTransports::usb)
                                   .field("equad", &DeviceTransports::equad)
                                   .field("btle", &DeviceTransports::btle)
                                   .field("bluetooth", &DeviceTransports::bluetooth);
    return record.read(value);
}

ReadResult<DeviceModelInfo> deserialize_device_model_info(const Value& value) {
    // serial_number may be left out of a table, never out of the array form.
    static const auto record =
        Record<DeviceModelInfo>("DeviceModelInfo")
            .field("entity_count", &DeviceModelInfo::entity_count)
            .field("serial_number", &DeviceModelInfo::serial_number, Presence::Optional)
            .field("unit_id", &DeviceModelInfo::unit_id)
            .field("transports", &DeviceModelInfo::transports, deserialize_device_transports)
            .field("model_ids", &DeviceModelInfo::model_ids)
            .field("extended_model_id", &DeviceModelInfo::extended_model_id);
    return record.read(value);
}

std::string_view device_kind_name(DeviceKind kind) {
    // Indexed by the numeric value of the enumerator, so the order must follow the declaration of
    // DeviceKind. The views refer to string literals and stay valid after this local array is
    // gone.
    constexpr std::array<std::string_view, DEVICE_KIND_COUNT> kDeviceKindNames = {
        "Mouse", "Keyboard", "Numpad",   "Presenter", "Remote",  "Trackball", "Touchpad",
        "Tablet", "Gamepad", "Joystick", "Headset",   "Camera",  "Unknown",   "Light",
    };
    const auto index = static_cast<std::size_t>(kind);
    // Index 12 is "Unknown", used for a value beyond the list instead of reading past its end. It
    // has to move along if the list is reordered.
    return index < kDeviceKindNames.size() ? kDeviceKindNames[index] : kDeviceKindNames[12];
}

// Gives the stored word, not the display name. A kind without a row in the table is written as
// "unknown", which reads back as DeviceKind::Unknown.
std::string_view device_kind_word(DeviceKind kind) {
    return device_kind_words().word_of(kind).value_or("unknown");
}

ReadResult<DeviceKind> parse_device_kind(const Value& value) {
    return device_kind_words().read(value);
}

std::string_view light_value_unit_word(LightValueUnit unit) {
    return light_value_unit_words().word_of(unit).value_or("percent");
}

ReadResult<LightValueUnit> parse_light_value_unit(const Value& value) {
    return light_value_unit_words().read(value);
}

std::string fmt_light_range_error(const LightRangeError& error) {
    using E = LightRangeError;
    // The visitor must cover each alternative, so a new error kind does not compile until it has a
    // text here. All branches must return the same type, which is why the fixed text is wrapped in
    // std::string.
    return std::visit(
        core::detail::Overloaded{
            [](const E::MinGreaterThanMax& e) {
                return fmt::format("light range minimum {} is greater than maximum {}", e.min, e.max);
            },
            [](const E::ZeroStep&) { return std::string("light range step must be non-zero"); },
            [](const E::NotAligned& e) {
                return fmt::format("light range {}..={} is not aligned to step {}", e.min, e.max, e.step);
            },
            [](const E::PercentOutOfRange& e) {
                return fmt::format("percentage light range {}..={} exceeds 0..=100", e.min, e.max);
            },
        },
        error.value);
}

// The order of the checks matters: min against max comes first so that the subtraction below
// cannot go under zero, and the zero step is caught before it would become a divisor.
Result<LightValueRange, LightRangeError> validate_light_value_range(const RawLightValueRange& raw) {
    if (raw.min > raw.max) return err(LightRangeError(LightRangeError::MinGreaterThanMax{raw.min, raw.max}));
    if (raw.step == 0) return err(LightRangeError(LightRangeError::ZeroStep{}));
    // The span must be a whole number of steps, so that counting up from min lands exactly on max.
    // From 10 to 100 with step 20, 90 % 20 leaves 10 and the range is refused; with step 30
    // nothing is left and it passes.
    if ((raw.max - raw.min) % raw.step != 0)
        return err(LightRangeError(LightRangeError::NotAligned{raw.min, raw.max, raw.step}));
    // min is known to be no larger than max here, so testing max bounds both. Lumens and kelvin
    // get no such limit.
    if (raw.unit == LightValueUnit::Percent && raw.max > 100)
        return err(LightRangeError(LightRangeError::PercentOutOfRange{raw.min, raw.max}));
    return LightValueRange(raw);
}

// Reads the four numbers and words as they stand, without comparing them; that is left to
// validate_light_value_range.
ReadResult<RawLightValueRange> deserialize_raw_light_value_range(const Value& value) {
    static const auto record = Record<RawLightValueRange>("RawLightValueRange")
                                   .field("min", &RawLightValueRange::min)
                                   .field("max", &RawLightValueRange::max)
                                   .field("step", &RawLightValueRange::step)
                                   .field("unit", &RawLightValueRange::unit, parse_light_value_unit);
    return record.read(value);
}

// The range check knows nothing of positions, so its error is placed at the whole range and not at
// one key, which fits because most of its rules involve more than one field.
ReadResult<LightValueRange> deserialize_light_value_range(const Value& value) {
    auto raw = deserialize_raw_light_value_range(value);
    if (!raw) return err(std::move(raw).error());
    auto range = validate_light_value_range(*raw);
    if (!range)
        return err(
            TomlError::custom(fmt_light_range_error(range.error())).set_position_if_none(value.position()));
    return *range;
}

// Brightness and temperature may be missing, but a range that is given goes through the full range
// check and not just the raw read. `power` is the only field that must be there.
ReadResult<LightCapabilities> deserialize_light_capabilities(const Value& value) {
    static const auto record = Record<LightCapabilities>("LightCapabilities")
                                   .field("power", &LightCapabilities::power)
                                   .field("brightness", &LightCapabilities::brightness,
                                          deserialize_light_value_range, Presence::Optional)
                                   .field("temperature", &LightCapabilities::temperature,
                                          deserialize_light_value_range, Presence::Optional)
                                   .field("color", &LightCapabilities::color, Presence::Defaulted)
                                   .field("zones", &LightCapabilities::zones, Presence::Defaulted);
    return record.read(value);
}

// display_name, kind and capabilities must be given; the other fields may be left out of a table.
// In an array display_name takes place 0, model_info 1 and codename 2, which puts kind at 3, so
// moving a field changes the array format.
ReadResult<DeviceIdentity> deserialize_device_identity(const Value& value) {
    // In the array form the optional fields before `kind` still take a place: an array of one to
    // three elements fails at position 3.
    static const auto record =
        Record<DeviceIdentity>("DeviceIdentity")
            .field("display_name", &DeviceIdentity::display_name)
            .field("model_info", &DeviceIdentity::model_info, deserialize_device_model_info,
                   Presence::Defaulted)
            .field("codename", &DeviceIdentity::codename, Presence::Defaulted)
            .field("kind", &DeviceIdentity::kind, parse_device_kind)
            .field("capabilities", &DeviceIdentity::capabilities, deserialize_capabilities)
            .field("light_capabilities", &DeviceIdentity::light_capabilities, deserialize_light_capabilities,
                   Presence::Defaulted)
            .field("driver_id", &DeviceIdentity::driver_id, Presence::Defaulted)
            .field("registry_model_id", &DeviceIdentity::registry_model_id, Presence::Defaulted);
    return record.read(value);
}

}  // namespace quilmet::core::config
