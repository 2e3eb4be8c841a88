#pragma once
// The input-side tables outside the hook maps: the DPI preset state of every device ("dpi_cycle"),
// the system keyboard's key-trigger table ("keyboard_bindings"), the devices that follow a
// keyboard's host switch, and the keyboard capture plan. The cells are written only by the
// orchestrator; the watch values move only when they changed.

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quilmet/agent-core/orchestrator/devices.hpp"
#include "quilmet/core/binding/action.hpp"
#include "quilmet/core/config/device_entry.hpp"
#include "quilmet/core/config/keyboard.hpp"
#include "quilmet/core/hid/dpi.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/runtime/rw_cell.hpp"
#include "quilmet/runtime/watch.hpp"

namespace quilmet::agent_core::orchestrator {

// One entry per online, enabled, routed device, by configuration key text.
struct DpiCycle {
    std::optional<std::string> selected;  // the current device's key; none without one or for a raw route
    std::unordered_map<std::string, core::hid::DpiPresetState> devices;
    friend bool operator==(const DpiCycle&, const DpiCycle&) = default;
};
using DpiCycleCell = runtime::RwCell<DpiCycle>;

using KeyboardBindings = std::map<core::config::KeyTrigger, core::binding::Action>;
using KeyboardBindingsCell = runtime::RwCell<KeyboardBindings>;

// A configured keyboard and the routes of the devices its host switch takes along, in the order
// its entry names them.
struct HostSwitchLink {
    core::hid::DeviceRoute keyboard;
    std::vector<core::hid::DeviceRoute> linked;
    // Same keyboard, same routes at every position.
    friend bool operator==(const HostSwitchLink&, const HostSwitchLink&) = default;
};
using HostSwitchTargets = std::vector<HostSwitchLink>;
using HostSwitchTargetsSender = runtime::WatchSender<HostSwitchTargets>;
using HostSwitchTargetsReceiver = runtime::WatchReceiver<HostSwitchTargets>;

// The `dpi_presets` of the entry named `key`; empty without one.
std::vector<std::uint16_t> device_dpi_presets(const core::config::DeviceEntries& devices, const std::string& key);

// One state per online, enabled, routed device of the list; a device whose presets are unchanged
// keeps its index and supported values. A poisoned cell keeps its old value with WARN
// "dpi_cycle lock poisoned — rebuild skipped".
void rebuild_dpi_cycle(DpiCycleCell& cell, const std::vector<DeviceEntry>& list, std::size_t current,
                       const core::config::DeviceEntries& devices);

// Installs a copy of the keyboard table's bindings; a poisoned cell keeps its stale value with
// WARN "lock poisoned — keeping stale value".
void rebuild_keyboard_bindings(KeyboardBindingsCell& cell, const KeyboardBindings& bindings);

// Every configured device that is online and routed, with the routes of the listed devices its
// `host_switch_targets` name; an entry none of whose names resolves gives nothing.
HostSwitchTargets build_host_switch_targets(const core::config::DeviceEntries& devices,
                                            const std::vector<DeviceEntry>& list);

// Replaces the value and wakes the receivers only when it differs; true when it did.
bool publish_host_switch_targets(HostSwitchTargetsSender& sender, HostSwitchTargets targets);

}  // namespace quilmet::agent_core::orchestrator
