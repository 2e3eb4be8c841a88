/*
 * Reads the device entries of a configuration and brings each into its final form. One record
 * reads an entry into a struct that extends RawDeviceConfig with two more tables, button_bindings
 * and gesture_bindings. finish_device_entry then folds those two into `bindings` and hands back
 * only the base part. read_devices_table runs both steps for each entry and stops at the first
 * failure, so a caller gets either the full set or one error.
 */
#include "quilmet/core/config/device_entry.hpp"

#include "quilmet/core/hid/dpi.hpp"

namespace quilmet::core::config {

namespace {

using binding::Binding;
using binding::Button;
using binding::ButtonKind;

// `&DeviceEntryRead::dpi` has the base's member type; the record wants the derived one.
template <class M>
M DeviceEntryRead::*held(M RawDeviceConfig::*member) {
    // The return performs the implicit conversion from a base member pointer to a derived one,
    // which template argument deduction would not do by itself.
    return member;
}

ReadResult<std::map<std::string, CameraControls>> read_camera_profiles(const Value& value) {
    return read_map<std::map<std::string, CameraControls>>(value, read_camera_controls);
}

// All fields are defaulted, so a table may leave out any of them. As read_device_entry_array feeds
// arrays to the same record, field order matters here too, and a new field belongs at the end.
const Record<DeviceEntryRead>& device_entry_record() {
    constexpr auto D = Presence::Defaulted;
    static const auto record =
        Record<DeviceEntryRead>("RawDeviceConfig")
            .field("gesture_owner", held(&RawDeviceConfig::gesture_owner), read_gesture_owner, D)
            .field("identity", held(&RawDeviceConfig::identity), deserialize_device_identity, D)
            .field("links", held(&RawDeviceConfig::links), deserialize_links, D)
            .field("bindings", held(&RawDeviceConfig::bindings), binding::read_bindings_table, D)
            .field("disabled_gestures", held(&RawDeviceConfig::disabled_gestures),
                   binding::read_disabled_gestures_table, D)
            .field("button_bindings", &DeviceEntryRead::button_bindings, binding::read_control_action_table,
                   D)
            .field("gesture_bindings", &DeviceEntryRead::gesture_bindings, binding::read_gesture_table, D)
            .field("per_app_bindings", held(&RawDeviceConfig::per_app_bindings),
                   binding::read_per_app_bindings, D)
            .field("action_ring", held(&RawDeviceConfig::action_ring),
                   binding::deserialize_action_ring_config, D)
            .field("dpi_presets", held(&RawDeviceConfig::dpi_presets), hid::deserialize_dpi_presets, D)
            .field("dpi", held(&RawDeviceConfig::dpi), hid::deserialize_dpi, D)
            .field("lighting", held(&RawDeviceConfig::lighting), deserialize_lighting, D)
            .field("light", held(&RawDeviceConfig::light), deserialize_light_settings, D)
            .field("smartshift", held(&RawDeviceConfig::smartshift), hid::deserialize_smartshift, D)
            .field("camera_controls", held(&RawDeviceConfig::camera_controls), read_camera_controls, D)
            .field("camera_profiles", held(&RawDeviceConfig::camera_profiles), read_camera_profiles, D)
            .field("camera_profile", held(&RawDeviceConfig::camera_profile), read_string, D)
            .field("thumbwheel_sensitivity", held(&RawDeviceConfig::thumbwheel_sensitivity),
                   hid::deserialize_thumbwheel_sensitivity, D)
            .field("invert_scroll", held(&RawDeviceConfig::invert_scroll), read_bool, D)
            .field("scroll_resolution", held(&RawDeviceConfig::scroll_resolution),
                   hid::deserialize_scroll_resolution, D)
            .field(
                "host_switch_targets", held(&RawDeviceConfig::host_switch_targets),
                [](const Value& v) { return ValueReader<std::vector<std::string>>::read(v); }, D)
            .field("fn_lock", held(&RawDeviceConfig::fn_lock), read_bool, D)
            .field("enabled", held(&RawDeviceConfig::enabled), read_bool, D)
            .field("custom_name", held(&RawDeviceConfig::custom_name), read_string, D);
    return record;
}

}  // namespace

// Text has three outcomes: "Off" gives an explicit off owner, a known button name gives that
// button, and any other text gives an empty optional. "Off" is tested first, so it never reaches
// the button parser. A failure to read the value as a string is the only error.
ReadResult<std::optional<GestureOwner>> read_gesture_owner(const Value& value) {
    auto text = read_string(value);
    if (!text) return err(std::move(text).error());
    if (*text == "Off") return std::optional<GestureOwner>(GestureOwner::off());
    auto button = binding::parse_button_name(*text);
    // An unrecognised name reads as no owner: old files named controls that no longer exist.
    if (!button) return std::optional<GestureOwner>();
    return std::optional<GestureOwner>(GestureOwner::owner(*button));
}

// Checks only that each value reads as a signed 32-bit integer; control names and their ranges are
// not checked at this point.
ReadResult<CameraControls> read_camera_controls(const Value& value) {
    return read_map<CameraControls>(value, [](const Value& v) { return read_integer<std::int32_t>(v); });
}

ReadResult<DeviceEntryRead> read_device_entry(const Value& table) {
    return device_entry_record().read(table);
}

ReadResult<DeviceEntryRead> read_device_entry_array(const Value& array) {
    return device_entry_record().read(array);
}

// g++ 12 at -O2 takes the moved Action's payload, a std::variant, for uninitialised when it
// inlines the move into the new Binding (a known false positive); silenced for this function only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Whatever is already in `bindings` wins over both extra tables. The entry is taken by value so
// that its tables and actions can be moved out.
RawDeviceConfig finish_device_entry(DeviceEntryRead entry) {
    auto& bindings = entry.bindings;
    // An empty gesture table adds nothing, so the gesture button stays unbound instead of getting
    // a binding without gestures.
    if (!entry.gesture_bindings.empty() && !bindings.contains(ButtonKind::GestureButton))
        bindings.emplace(ButtonKind::GestureButton, Binding::gestures(std::move(entry.gesture_bindings)));
    for (auto& [control, action] : entry.button_bindings) {
        // A single action for the gesture button is dropped even if that button has no binding at
        // all. For other controls only gaps are filled: if `bindings` holds one control and
        // button_bindings holds that one and a second, only the second is added.
        if (control == Button(ButtonKind::GestureButton) || bindings.contains(control)) continue;
        bindings.emplace(control, Binding::single(std::move(action)));
    }
    // Clears the serial number and zeroes the unit id whatever the file held, so neither value
    // survives loading.
    if (entry.identity && entry.identity->model_info) {
        entry.identity->model_info->serial_number.reset();
        entry.identity->model_info->unit_id = {0, 0, 0, 0};
    }
    // Casting to the base type moves out the RawDeviceConfig part alone; the two extra tables go
    // away with `entry`.
    return static_cast<RawDeviceConfig&&>(entry);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

ReadResult<DeviceEntries> read_devices_table(const Value& value) {
    if (!value.is_table_like())
        return err(
            TomlError::invalid_type(value.unexpected(), "a map").set_position_if_none(value.position()));
    DeviceEntries out;
    for (const auto& entry : value.entries()) {
        const Value& v = entry.value();
        // Only the array form is singled out here; any other kind, scalars included, goes to the
        // table reader.
        ReadResult<DeviceEntryRead> read =
            v.kind() == ValueKind::Array ? read_device_entry_array(v) : read_device_entry(v);
        if (!read) {
            auto e = std::move(read).error();
            // Falls back to the position of the key when the value has none. An error that was
            // already placed deeper down keeps its position.
            e.set_position_if_none(v.position() ? v.position() : entry.key_position);
            // The key goes in front of those gathered deeper down, so the error's key path runs
            // from the outside in.
            e.add_key_front(entry.key);
            return err(std::move(e));
        }
        // If the same key came up twice, the later entry would replace the earlier one.
        out.insert_or_assign(entry.key, finish_device_entry(std::move(read).value()));
    }
    return out;
}

}  // namespace quilmet::core::config
