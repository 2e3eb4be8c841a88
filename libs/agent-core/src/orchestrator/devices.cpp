/*
 * Turns the receivers and standalone devices of an inventory into one sorted list of DeviceEntry
 * values and answers questions about that list. A device is reduced to a route key, the key is
 * resolved against the configured devices, and a device that resolves to no configuration key gets
 * no entry. Sorting by route key keeps positions comparable between two inventories, which both
 * the current index and the change check rely on. Entries with a RawHid route stay in the list but
 * are passed over when a current device is chosen.
 */
#include "quilmet/agent-core/orchestrator/devices.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "quilmet/core/config/resolve.hpp"

namespace quilmet::agent_core::orchestrator {

namespace {

using core::hid::DeviceIdentityKey;
using core::hid::DeviceRoute;

// An offline device offers no identity, so an entry only its serial or unit id would find is
// not found for it.
std::optional<std::string> config_key_for(const core::config::Config& config, const core::hid::RouteKey& key,
                                          const std::optional<std::string>& serial,
                                          const std::array<std::uint8_t, 4>& unit_id, bool online) {
    std::optional<DeviceIdentityKey> identity;
    if (online) {
        // A serial that is present but empty counts as no serial, so the identity then comes from
        // the unit id.
        identity = serial && !serial->empty() ? DeviceIdentityKey::serial(*serial) : DeviceIdentityKey::unit(unit_id);
    }
    return core::config::resolve_device_config_key(config.devices, key, identity);
}

// An entry with no route at all is not raw and can still be chosen as the current device.
bool is_raw(const DeviceEntry& e) { return e.route && e.route->is<DeviceRoute::RawHid>(); }

}  // namespace

// Takes the same four values that the entry builders below pass for their lookup, so the key of a
// finished entry equals the one its config_key was resolved with. Old and new lists can therefore
// be matched by it.
core::hid::RouteKey entry_route_key(const DeviceEntry& e) {
    return core::hid::build_route_key(e.route, e.slot, e.serial, e.unit_id);
}

// The pointer refers into config.devices and must not be kept past a change or replacement of that
// config. Null means the key has no entry.
const core::config::RawDeviceConfig* config_entry(const core::config::Config& config, const std::string& key) {
    auto found = config.devices.find(key);
    return found == config.devices.end() ? nullptr : &found->second;
}

// The bounds check covers the empty list, for which select_current_device still returns 0. The raw
// check covers a list of nothing but raw entries, where 0 is returned as well.
std::optional<std::string> current_device_key(const std::vector<DeviceEntry>& devices, std::size_t current) {
    if (current >= devices.size() || is_raw(devices[current])) return std::nullopt;
    return devices[current].config_key;
}

std::optional<DeviceEntry> device_entry_from_paired(const core::hid::ReceiverInfo& receiver,
                                                    const core::hid::PairedDevice& device,
                                                    const core::config::Config& config) {
    // Serial, unit id and model ids all come from the model info, so without it there is nothing
    // to identify the device by.
    if (!device.model_info) return std::nullopt;
    const auto& info = *device.model_info;
    // A directly attached device comes in a receiver's shape without a uid.
    std::optional<std::string_view> uid;
    if (!receiver.receiver_uid.empty()) uid = receiver.receiver_uid;
    auto route = core::hid::route_for_receiver_device(uid, receiver.usb_ids.vendor_id, receiver.usb_ids.product_id,
                                                      device.slot);
    // The key has to be built before route is moved into the entry further down.
    auto key = core::hid::build_route_key(route, device.slot, info.serial_number, info.unit_id);
    auto config_key = config_key_for(config, key, info.serial_number, info.unit_id, device.online);
    if (!config_key) return std::nullopt;
    // The registry id joins the extended id and the first model id in hex, the latter padded to
    // four digits: 0x1 and 0x2b give "1002b". Light capabilities stay empty here, which keeps
    // paired devices out of the light writes.
    return DeviceEntry{
        .config_key = std::move(*config_key),
        .registry_model_id = fmt::format("{:x}{:04x}", info.extended_model_id, info.model_ids[0]),
        .serial = info.serial_number,
        .route = std::move(route),
        .light_capabilities = std::nullopt,
        .unit_id = info.unit_id,
        .capabilities = device.capabilities,
        .online = device.online,
        .kind = device.kind,
        .slot = device.slot,
    };
}

// Follows the same steps as the paired case, but the route is a RawHid one built from the device
// node, so these entries never become the current device unless nothing else is listed, and even
// then they yield no current key.
std::optional<DeviceEntry> device_entry_from_standalone(const core::hid::StandaloneDevice& device,
                                                        const core::config::Config& config) {
    const auto& n = device.node;
    std::optional<DeviceRoute> route = DeviceRoute::RawHid{n.vendor_id, n.product_id, n.usage_page, n.usage_id, n.identity};
    auto key = core::hid::build_route_key(route, kStandaloneSlot, device.serial_number, device.unit_id);
    auto config_key = config_key_for(config, key, device.serial_number, device.unit_id, device.online);
    if (!config_key) return std::nullopt;
    return DeviceEntry{
        .config_key = std::move(*config_key),
        .registry_model_id = device.registry_model_id.value_or(std::string()),
        .serial = device.serial_number,
        .route = std::move(route),
        .light_capabilities = device.light_capabilities,
        .unit_id = device.unit_id,
        .capabilities = device.capabilities,
        .online = device.online,
        .kind = device.kind,
        .slot = kStandaloneSlot,
    };
}

// Devices without an entry are left out silently, so the list can be shorter than the inventory.
// Paired devices are appended before standalone ones, an order that survives the sort where two
// entries tie completely.
std::vector<DeviceEntry> build_device_list(const std::vector<core::hid::ReceiverInfo>& receivers,
                                           const std::vector<core::hid::StandaloneDevice>& standalone,
                                           const core::config::Config& config) {
    std::vector<DeviceEntry> list;
    for (const auto& receiver : receivers) {
        for (const auto& device : receiver.devices) {
            if (auto entry = device_entry_from_paired(receiver, device, config)) list.push_back(std::move(*entry));
        }
    }
    for (const auto& device : standalone) {
        if (auto entry = device_entry_from_standalone(device, config)) list.push_back(std::move(*entry));
    }
    sort_device_list(list);
    return list;
}

// Equal route keys fall back to the model id, and entries equal in both keep their incoming order.
// A steady order matters because device_list_changed compares entry by entry: a mere swap would
// look like a change.
void sort_device_list(std::vector<DeviceEntry>& list) {
    std::stable_sort(list.begin(), list.end(), [](const DeviceEntry& a, const DeviceEntry& b) {
        const auto order = entry_route_key(a) <=> entry_route_key(b);
        if (order != 0) return order < 0;
        return a.registry_model_id < b.registry_model_id;
    });
}

// Preference runs from the selected device if online, to the first online device, to the selected
// device though offline, to the first device of any state, skipping raw entries throughout. With A
// offline at 0, B online at 1 and A selected, the result is 1; once A is online it is 0, and with
// both offline it is 0 again.
std::size_t select_current_device(const std::vector<DeviceEntry>& list, const std::optional<std::string>& selected) {
    std::optional<std::size_t> configured;
    if (selected) {
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].config_key == *selected && !is_raw(list[i])) {
                configured = i;
                break;
            }
        }
        if (configured && list[*configured].online) return *configured;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].online && !is_raw(list[i])) return i;
    }
    if (configured) return *configured;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!is_raw(list[i])) return i;
    }
    // Reached when the list is empty or holds raw entries alone, so 0 is not proof of a usable
    // entry. Callers must check the index as current_device_key does.
    return 0;
}

// Going online or offline does not count as a change by itself; it shows up here when it moves the
// current index. Lists are compared by position, so both must already be sorted.
bool device_list_changed(const std::vector<DeviceEntry>& before, std::size_t before_current,
                         const std::vector<DeviceEntry>& after, std::size_t after_current) {
    if (before_current != after_current || before.size() != after.size()) return true;
    for (std::size_t i = 0; i < before.size(); ++i) {
        const auto& a = before[i];
        const auto& b = after[i];
        if (a.config_key != b.config_key || a.route != b.route || a.capabilities != b.capabilities ||
            a.light_capabilities != b.light_capabilities)
            return true;
    }
    return false;
}

void publish_device_list_if_changed(RuntimeStatusSender& status, ipc::InventoryState state,
                                    const std::vector<core::hid::ReceiverInfo>& receivers,
                                    const std::vector<core::hid::StandaloneDevice>& standalone, bool snapshot_flag) {
    // The callback's result tells the sender whether anything was modified. The generation rises
    // together with a real change, so publishing the same inventory twice raises it once.
    status.send_if_modified([&](RuntimeStatus& s) {
        auto& snap = s.snapshot;
        // Compared before anything is copied: an unchanged snapshot allocates nothing.
        if (snap.status.inventory_state == state && snap.receivers == receivers && snap.standalone == standalone &&
            snap.status.inventory_flag == snapshot_flag)
            return false;
        snap.status.inventory_state = state;
        snap.receivers = receivers;
        snap.standalone = standalone;
        snap.status.inventory_flag = snapshot_flag;
        ++s.generation;
        return true;
    });
}

}  // namespace quilmet::agent_core::orchestrator
