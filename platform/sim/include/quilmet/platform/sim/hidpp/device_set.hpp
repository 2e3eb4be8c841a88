#pragma once
// A set of simulated HID nodes described in a small TOML file, and the built-in default set: one
// Bolt receiver with a mouse and a keyboard, one directly attached Bluetooth mouse and one light.
//
// The agent on Linux calls start_sim_hardware(): the file named by QUILMET_SIM_DEVICES (or the
// default set) plugged into the stand-in HID layer.
//
// File format (every key optional unless marked; numbers may be written 0x...):
//   [[receiver]]            family = "bolt" | "unifying", product_id, product, serial,
//                           uid (Bolt: text, NUL-padded to 16 bytes; Unifying: 8 hex digits),
//                           uid_bytes (Bolt: the bytes themselves, for ids that are not UTF-8),
//                           pairing_count, notifications_enabled, arrival_spacing_ms,
//                           announce_only_when_enabled, arrival_before_ack,
//                           offline = "error" (0x8F code 0x09) | "connect_fail" (0x04) | "silence"
//   [[receiver.slot]]       slot (required, 1-6), kind, wpid, online, encrypted, unit_id, name,
//                           name_bytes, name_length (the reported length)
//   [receiver.slot.device]  a device table (below)
//                           pairing_slot (where a paired device lands; default: the first free)
//   [[receiver.pairable]]   a device discovered when pairing starts: address (required,
//                           "aa:bb:cc:dd:ee:ff"), product_id, kind = "mouse" | "keyboard", name,
//                           passkey (digits; the pairing waits for them to be typed unless
//                           passkey_entry = false)
//   [receiver.pairable.device]  its device table once paired (default: the kind's profile)
//   [[direct]]              product_id, usage_page, usage, product, serial, and
//   [direct.device]         a device table
//   [[light]]               product_id (0xC900 or 0xC901), product, serial, vendor_interface;
//                           its report node is a simulated light, the vendor interface (0xFF43/
//                           0x0602, on unless vendor_interface = false) list-only: it never answers
// A device table:
//   profile = "mouse" | "keyboard" | "bare" (the starting point), hidpp10, protocol = [major, minor],
//   features = [id, ...] or [{id, type, version}, ...], reply_form = "short" | "long",
//   error_form = "short" | "long" (default long), answer_index (a direct device answering at it),
//   name, name_bytes, type, entity_count, unit_id, transports = ["usb", "equad", "btle", "bluetooth"],
//   model_ids = [a, b, c], extended_model_id, serial or serial_bytes (at most 12 bytes),
//   battery = {percent, level, status}, battery_status = {percent, next_level, status},
//   battery_voltage = {millivolts, flags}, adc_measurement = {millivolts, flags},
//   hires_wheel = [p0, p1, p2, p3], gestures = [[type, value], ...],
//   controls = [{cid, task, flags, position, group, group_mask, additional_flags}, ...],
//   dpi_list = [...], extended_dpi = {caps, dpi_x, extra_x, dpi_y, extra_y, lod},
//   adjustable_dpi = {dpi, default_dpi},
//   smartshift = {mode, auto_disengage, default_auto_disengage, torque, default_torque},
//   wheel_mode (the 0x2121 mode byte), haptics = {enabled, level, extra}, hosts = {count, current},
//   fn_inversion = {state, default, hosts = [state per host]} (inversion bytes: Fn-lock on is 0),
//   faults = [{feature, function, fault = "busy" | "invalid_argument" | "hardware_error" |
//             "undecodable" | "applied_undecodable", times}, ...].

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quilmet/platform/sim/hid.hpp"
#include "quilmet/platform/sim/hidpp/device_model.hpp"
#include "quilmet/platform/sim/hidpp/hardware.hpp"
#include "quilmet/platform/sim/hidpp/receiver_model.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::platform::sim::hidpp {

struct ListOnly {};
// A light's report node, answered by a SimLitraLight.
struct LitraLightSpec {};

struct NodeDescription {
    PropertyMap properties;
    std::variant<ListOnly, ReceiverSpec, DeviceSpec, LitraLightSpec> model;
};

struct DeviceSet {
    std::vector<NodeDescription> nodes;
};

struct DeviceSetError {
    std::string message;
};

inline constexpr std::string_view kDeviceSetVariable = "QUILMET_SIM_DEVICES";

// Starting points for device tables, and what the default set is made of.
DeviceSpec mouse_profile();
DeviceSpec keyboard_profile();

DeviceSet default_device_set();
Result<DeviceSet, DeviceSetError> parse_device_set(std::string_view toml_text);
Result<DeviceSet, DeviceSetError> load_device_set_file(const std::string& path);
// The file named by QUILMET_SIM_DEVICES, or the default set when it is unset or empty.
Result<DeviceSet, DeviceSetError> device_set_from_environment();

// Attaches every node of the set; receivers, direct devices and lights get their models.
std::vector<AttachedNode> attach_device_set(SimHardware& hardware, const DeviceSet& set);

// device_set_from_environment() attached to `hid`, with the control channel when
// QUILMET_SIM_CONTROL names its socket (control_channel.hpp); delayed reports run on `clock`. The hardware
// must outlive the agent's use of the nodes; destroying it stops its timers.
Result<std::unique_ptr<SimHardware>, DeviceSetError> start_sim_hardware(
    std::shared_ptr<SimHid> hid, std::shared_ptr<const runtime::Clock> clock);

}  // namespace quilmet::platform::sim::hidpp

template <>
struct fmt::formatter<quilmet::platform::sim::hidpp::DeviceSetError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quilmet::platform::sim::hidpp::DeviceSetError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};
