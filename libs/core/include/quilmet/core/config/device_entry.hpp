#pragma once
// One entry of the `devices` table: everything config.toml says about one device, named by its
// route-key text (or, from schema 5 on, by its bare identity text).
//
// An entry is written as a table of up to 24 keys or as an array by position in the same order.
// The schema-1 keys `button_bindings` and `gesture_bindings` are folded into `bindings` when the
// entry is read, so the held entry has 22 fields.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quilmet/core/binding/action_ring.hpp"
#include "quilmet/core/binding/binding.hpp"
#include "quilmet/core/config/identity.hpp"
#include "quilmet/core/config/links.hpp"
#include "quilmet/core/config/reader.hpp"
#include "quilmet/core/hid/settings.hpp"
#include "quilmet/core/hid/smartshift.hpp"

namespace quilmet::core::config {

// Which control owned the gesture function (schemas 1 to 3); taken out by the migration.
struct GestureOwner {
    struct Owner {
        binding::Button button;
        friend bool operator==(const Owner&, const Owner&) = default;
    };
    struct Off {
        friend bool operator==(const Off&, const Off&) = default;
    };
    std::variant<Owner, Off> value;

    static GestureOwner owner(binding::Button button) { return GestureOwner{Owner{button}}; }
    static GestureOwner off() { return GestureOwner{Off{}}; }
    bool is_off() const { return std::holds_alternative<Off>(value); }
    friend bool operator==(const GestureOwner&, const GestureOwner&) = default;
};

// Camera control name (any text, ordered byte-wise) to its value.
using CameraControls = std::map<std::string, std::int32_t>;

struct RawDeviceConfig {
    std::optional<GestureOwner> gesture_owner;
    std::optional<DeviceIdentity> identity;
    LinkMap links;
    binding::ControlTable<binding::Binding> bindings;
    binding::ControlTable<binding::GestureTable> disabled_gestures;
    binding::PerAppBindings per_app_bindings;
    binding::ActionRingConfig action_ring;
    std::vector<std::uint16_t> dpi_presets;
    std::optional<std::uint16_t> dpi;
    std::optional<Lighting> lighting;
    std::optional<LightSettings> light;
    std::optional<hid::SmartShift> smartshift;
    std::optional<CameraControls> camera_controls;
    std::map<std::string, CameraControls> camera_profiles;
    std::optional<std::string> camera_profile;
    std::optional<hid::ThumbwheelSensitivity> thumbwheel_sensitivity;
    bool invert_scroll = false;
    std::optional<hid::ScrollResolution> scroll_resolution;
    std::vector<std::string> host_switch_targets;
    std::optional<bool> fn_lock;
    bool enabled = true;
    std::optional<std::string> custom_name;
    friend bool operator==(const RawDeviceConfig&, const RawDeviceConfig&) = default;
};

// Entry name (kept as written) to entry, ordered byte-wise.
using DeviceEntries = std::map<std::string, RawDeviceConfig>;

// An entry as read, before finish_device_entry folds the schema-1 tables into `bindings`.
struct DeviceEntryRead : RawDeviceConfig {
    binding::ControlTable<binding::Action> button_bindings;
    binding::GestureTable gesture_bindings;
};

// "Off", a control name, or absent when the text names no control; a non-text fails.
ReadResult<std::optional<GestureOwner>> read_gesture_owner(const Value& value);

// A table of text to i32; present also when empty.
ReadResult<CameraControls> read_camera_controls(const Value& value);

// The table form (a table or inline table): the 24 keys in document order, unknown and repeated
// keys refused.
ReadResult<DeviceEntryRead> read_device_entry(const Value& table);
// The positional form (an array): elements in declared key order; missing ones default, extra
// ones dropped.
ReadResult<DeviceEntryRead> read_device_entry_array(const Value& array);

// Folds the schema-1 tables into `bindings` and clears the identity's serial number and unit id.
RawDeviceConfig finish_device_entry(DeviceEntryRead entry);

// The value of the root key `devices`.
ReadResult<DeviceEntries> read_devices_table(const Value& value);

}  // namespace quilmet::core::config
