/*
 * Builds sample records for the codec tests, from single parts up to a complete snapshot. The
 * small builders return fixed values, and full_snapshot combines them so that present and absent
 * optionals, filled and empty lists, and short and long integers all occur in one value.
 */
#pragma once
// A published state with every optional field filled somewhere, for round trips.

#include "quilmet/ipc/records.hpp"

namespace quilmet::ipc::test {

// The model ids include a zero and one transport is false, so the record does not hold the same
// value throughout.
inline DeviceModelInfo model_info() {
    return DeviceModelInfo{
        4,   "2231LZ5000R8", {0x1A, 0x2B, 0x3C, 0x4D}, {true, true, false, true}, {0xB034, 0x4082, 0x0000},
        0x07};
}

inline Capabilities all_capabilities() {
    return {true, true, true, true, true, true, true, true, true, true};
}

// The validated ranges are dereferenced without a check, so the numbers must satisfy the rules:
// 6500 - 2700 is 3800, a multiple of the step 100. Changing a bound means checking this again.
inline LightCapabilities light_capabilities() {
    LightCapabilities caps;
    caps.power = true;
    caps.brightness = *core::config::validate_light_value_range({0, 100, 1, LightUnit::Percent});
    caps.temperature = *core::config::validate_light_value_range({2700, 6500, 100, LightUnit::Kelvin});
    caps.color = false;
    caps.zones = true;
    return caps;
}

// Devices alternate: even positions are online mice, odd ones offline keyboards. For a count of 2
// they have slots 1 and 2, wpids 0x4082 and 0x4083, and charges of 50 and 51 percent. Keep the
// count small, since the charge passes 100 from the 52nd device on. Zero gives an empty device
// list.
inline ReceiverInfo receiver(std::string uid, int paired) {
    ReceiverInfo info{std::move(uid), {0x046D, 0xC548}, "USB Receiver", {}};
    for (int i = 0; i < paired; ++i) {
        PairedDevice dev;
        dev.slot = static_cast<std::uint8_t>(i + 1);
        dev.codename = "MX Master " + std::to_string(i);
        dev.wpid = static_cast<std::uint16_t>(0x4082 + i);
        dev.kind = i % 2 ? DeviceKind::Keyboard : DeviceKind::Mouse;
        dev.online = i % 2 == 0;
        dev.battery =
            BatteryInfo{static_cast<std::uint8_t>(50 + i), BatteryLevel::Good, BatteryStatus::Discharging};
        dev.model_info = model_info();
        dev.capabilities = all_capabilities();
        info.devices.push_back(std::move(dev));
    }
    return info;
}

// Fills the light capabilities and the serial number, which direct_mouse leaves unset; that one
// sets the unit id and the general capabilities instead.
inline StandaloneDevice litra() {
    StandaloneDevice light;
    light.node = {0x046D, 0xC900, 0xFF43, 0x0202, "serial:2210fe01"};
    light.name = "Litra Glow";
    light.manufacturer = "Logitech";
    light.serial_number = "2210FE01";
    light.kind = DeviceKind::Light;
    light.online = true;
    light.light_capabilities = light_capabilities();
    light.driver_id = "litra";
    light.registry_model_id = "8c900";
    return light;
}

inline StandaloneDevice direct_mouse() {
    StandaloneDevice mouse;
    // The last two numbers fit in one byte each, while those of the light need the three-byte
    // form.
    mouse.node = {0x046D, 0xB034, 0x0001, 0x0002, "id:4294971234"};
    mouse.name = "MX Master 3S";
    mouse.unit_id = {1, 2, 3, 4};
    mouse.kind = DeviceKind::Mouse;
    mouse.online = true;
    mouse.capabilities = all_capabilities();
    mouse.driver_id = "hidpp";
    return mouse;
}

inline AgentSnapshot full_snapshot() {
    AgentSnapshot snap;
    snap.status = AgentStatus{true,          true, true, InventoryState::Probed, AGENT_PROTOCOL_VERSION,
                              "1.4.2 (377)", true, false};
    snap.receivers = {receiver("3F2A91C0", 2), receiver("unifying-1", 0)};
    // Leaves one receiver without a name next to one that has it, so both forms of the optional
    // are encoded.
    snap.receivers[1].name.reset();
    snap.standalone = {litra(), direct_mouse()};
    snap.session_flag = true;
    PairingStatus::Discovered found;
    found.devices = {DiscoveredDevice{{1, 2, 3, 4, 5, 6}, "MX Keys"},
                     DiscoveredDevice{{9, 8, 7, 6, 5, 4}, ""}};
    snap.pairing = PairingStatus{found};
    snap.context_entry = TextPair{"com.apple.Safari", "Safari"};
    // Covers an empty text, and a letter that takes more than one byte in UTF-8, where a length
    // counted in characters would be wrong.
    snap.context_list = {TextPair{"a", "b"}, TextPair{"", "ä"}};
    return snap;
}

}  // namespace quilmet::ipc::test
