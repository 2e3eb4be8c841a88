#pragma once
// The orchestrator's device list, built from each inventory snapshot: one entry per device that
// has a configuration key, in route-key order, with the rule that picks the current device and
// the test that tells whether the input tables must be rebuilt. Beside it the published status
// value, whose inventory part is replaced only when something in it differs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilmet/core/config.hpp"
#include "quilmet/core/hid/inventory.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/ipc/records.hpp"
#include "quilmet/runtime/watch.hpp"

namespace quilmet::agent_core::orchestrator {

inline constexpr std::string_view kOrchestratorTarget = "quilmet_agent_core::orchestrator";
inline constexpr std::uint8_t kStandaloneSlot = 0xFF;

struct DeviceEntry {
    std::string config_key;         // the devices entry's name, whether or not it exists yet
    std::string registry_model_id;  // e.g. "8c900"
    std::optional<std::string> serial;  // as reported
    std::optional<core::hid::DeviceRoute> route;
    std::optional<core::config::LightCapabilities> light_capabilities;  // lights only
    std::array<std::uint8_t, 4> unit_id{};
    std::optional<core::config::Capabilities> capabilities;
    bool online = false;
    core::config::DeviceKind kind = core::config::DeviceKind::Unknown;
    std::uint8_t slot = kStandaloneSlot;
    friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

// The key that tells one listed device from another across snapshots.
core::hid::RouteKey entry_route_key(const DeviceEntry& entry);

// The configuration entry named `key`; null without one.
const core::config::RawDeviceConfig* config_entry(const core::config::Config& config, const std::string& key);

// None without model info or without a configuration key. An offline device is resolved
// without its identity.
std::optional<DeviceEntry> device_entry_from_paired(const core::hid::ReceiverInfo& receiver,
                                                    const core::hid::PairedDevice& device,
                                                    const core::config::Config& config);
// Reached through its raw HID node; none without a configuration key.
std::optional<DeviceEntry> device_entry_from_standalone(const core::hid::StandaloneDevice& device,
                                                        const core::config::Config& config);

// Paired devices receiver by receiver, then standalone devices, then sorted.
std::vector<DeviceEntry> build_device_list(const std::vector<core::hid::ReceiverInfo>& receivers,
                                           const std::vector<core::hid::StandaloneDevice>& standalone,
                                           const core::config::Config& config);
// Stable, by route key and then registry model id.
void sort_device_list(std::vector<DeviceEntry>& list);
// The configured device while it is online, else the first online non-raw device, else the
// configured one, else the first non-raw one, else 0 (also for an empty list).
std::size_t select_current_device(const std::vector<DeviceEntry>& list, const std::optional<std::string>& selected);
// The current device's configuration key; none when the index is outside the list or the
// device is reached over raw HID.
std::optional<std::string> current_device_key(const std::vector<DeviceEntry>& devices, std::size_t current);
// The current index, the length, or any entry's key, route or capabilities differ; online,
// kind, slot, serial, unit id and model id do not count.
bool device_list_changed(const std::vector<DeviceEntry>& before, std::size_t before_current,
                         const std::vector<DeviceEntry>& after, std::size_t after_current);

// The agent's observable state. `generation` starts at 1 and moves by one with every change.
struct RuntimeStatus {
    ipc::AgentSnapshot snapshot;
    std::uint64_t generation = 1;
    friend bool operator==(const RuntimeStatus&, const RuntimeStatus&) = default;
};
using RuntimeStatusSender = runtime::WatchSender<RuntimeStatus>;
using RuntimeStatusReceiver = runtime::WatchReceiver<RuntimeStatus>;

// Compares first and copies only when the inventory state, either list or the snapshot flag
// differs; then bumps the generation and wakes the receivers. Equal values wake nobody.
void publish_device_list_if_changed(RuntimeStatusSender& status, ipc::InventoryState state,
                                    const std::vector<core::hid::ReceiverInfo>& receivers,
                                    const std::vector<core::hid::StandaloneDevice>& standalone, bool snapshot_flag);

}  // namespace quilmet::agent_core::orchestrator
