/*
 * Brings the orchestrator state in line with a new inventory. It publishes the inventory, builds
 * the next device list, compares it with the old one to find devices that came back, writes their
 * configured settings again, and then stores the list and rebuilds what depends on it. The old
 * list has to stay in state.devices until the comparisons are done. For newly listed devices a
 * countdown per configuration key repeats the writes over the following inventories.
 */
#include <utility>

#include "quilmet/agent-core/hardware/background.hpp"
#include "quilmet/agent-core/orchestrator/state.hpp"
#include "quilmet/agent-core/orchestrator/wheel_mode.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::orchestrator {

namespace {

// Matches by route key, not by position, because positions shift when devices come and go. The
// pointer is valid as long as the list is not changed.
const DeviceEntry* first_with_route_key(const std::vector<DeviceEntry>& list, const core::hid::RouteKey& key) {
    for (const auto& entry : list) {
        if (entry_route_key(entry) == key) return &entry;
    }
    return nullptr;
}

// Entries must pass this check before reapply_device_settings, which dereferences the route
// without testing it.
bool listed_online_and_routed(const DeviceEntry& entry) { return entry.online && entry.route.has_value(); }

const core::config::LinkOverrides* link_overrides(const core::config::RawDeviceConfig& config,
                                                  const std::string& link_key) {
    auto it = config.links.find(link_key);
    return it == config.links.end() ? nullptr : &it->second.overrides;
}

// A value set for the link wins over the device's own. With 1600 on the link and 800 on the device
// the result is 1600; with no link entry, or the field unset there, it is 800. The test is for
// presence, so a link value of zero or false would still win.
template <class T>
std::optional<T> overridden(const core::config::LinkOverrides* link, std::optional<T> core::config::LinkOverrides::*field,
                            const std::optional<T>& own) {
    if (link != nullptr && link->*field) return link->*field;
    return own;
}

}  // namespace

// With auto_camera on, a manual override comes first, then the camera activity, then the
// configured value if the activity is unknown. A light configured as enabled is thus off while the
// camera is known not to be active, unless its override is On.
core::config::LightSettings light_settings_now(const OrchestratorState& state, const std::string& key,
                                               core::config::LightSettings settings) {
    if (!settings.auto_camera) return settings;
    if (auto power = state.light_power_overrides.find(key); power != state.light_power_overrides.end()) {
        settings.enabled = power->second == LightPower::On;
    } else if (state.camera_activity != CameraActivity::Unknown) {
        settings.enabled = state.camera_activity == CameraActivity::Active;
    }
    return settings;
}

// Returns indices into after, not into before. A replay or an empty old list selects each online,
// routed device; otherwise a device qualifies if its route key is new or was offline before.
std::vector<std::size_t> collect_reconnected_devices(const std::vector<DeviceEntry>& before,
                                                     const std::vector<DeviceEntry>& after, bool replay) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < after.size(); ++i) {
        const auto& entry = after[i];
        if (!listed_online_and_routed(entry)) continue;
        bool came_back = replay || before.empty();
        if (!came_back) {
            const auto* previous = first_with_route_key(before, entry_route_key(entry));
            came_back = previous == nullptr || !previous->online;
        }
        if (came_back) out.push_back(i);
    }
    return out;
}

// The entry must have a route. A disabled device gets no writes, and a device without
// configuration can get at most the wheel change.
void reapply_device_settings(OrchestratorState& state, const DeviceEntry& entry) {
    const auto* configured = config_entry(state.config, entry.config_key);
    if (configured != nullptr && !configured->enabled) return;
    const core::hid::DeviceRoute route = *entry.route;
    const auto* link =
        configured != nullptr ? link_overrides(*configured, link_key_for_entry(entry)) : nullptr;
    auto& writes = *state.writes;

    VolatileSettings volatile_settings;
    volatile_settings.wheel_change = wheel_mode_change_for_device(state.config.devices, entry);
    if (configured != nullptr) {
        volatile_settings.dpi = overridden(link, &core::config::LinkOverrides::dpi, configured->dpi);
        volatile_settings.smartshift = overridden(link, &core::config::LinkOverrides::smartshift, configured->smartshift);
    }
    // Wheel mode, DPI and smartshift travel in one request, which is skipped when none of the
    // three is set.
    if (volatile_settings.wheel_change || volatile_settings.dpi || volatile_settings.smartshift) {
        writes.start_volatile_reapply(state.hardware, route, std::move(volatile_settings));
    }
    if (configured == nullptr) return;

    // A lighting failure is logged and does not hold back the writes below.
    if (auto lighting = overridden(link, &core::config::LinkOverrides::lighting, configured->lighting)) {
        auto started = writes.start_keyboard_lighting(state.hardware, route, *lighting);
        if (!started) {
            log::warn(hardware::kHardwareTarget, "could not start background lighting",
                      {{"error", fmt::format("{:?}", started.error())}});
        }
    }
    // Tests whether a value is configured, so an explicit false is written too. Link overrides
    // play no part in this setting.
    if (configured->fn_lock) writes.write_fn_lock(state.hardware, route, *configured->fn_lock);
    if (entry.light_capabilities && configured->light) {
        writes.submit_light_write(state.hardware, route, light_settings_now(state, entry.config_key, *configured->light),
                                  *entry.light_capabilities);
    }
}

void apply_device_inventory(OrchestratorState& state, const std::vector<core::hid::ReceiverInfo>& receivers,
                            const std::vector<core::hid::StandaloneDevice>& standalone, bool snapshot_flag) {
    state.snapshot_flag = snapshot_flag;
    state.inventory.value = InventoryState::Ready{receivers, standalone};
    publish_device_list_if_changed(*state.status, ipc::InventoryState::Probed, receivers, standalone, snapshot_flag);

    auto next = build_device_list(receivers, standalone, state.config);
    // The replay request is used up here, so it affects a single inventory.
    const bool replay = std::exchange(state.replay_pending, false);
    const std::size_t next_current = select_current_device(next, state.config.selected_device);
    auto work = collect_reconnected_devices(state.devices, next, replay);
    // Counted before repeats are appended to work, because a repeated write must not trigger a
    // capture re-arm.
    const std::size_t reconnected = work.size();

    // The old countdown is taken out whole and a new one built. A device that is offline in this
    // inventory is not carried over and loses its remaining repeats.
    auto old_countdown = std::exchange(state.reapply_countdown, {});
    std::unordered_map<std::string, std::uint8_t> countdown;
    for (std::size_t index : work) {
        const auto& entry = next[index];
        // A device that was already listed but offline is written once, without repeats, unless
        // this is a replay.
        if (replay || first_with_route_key(state.devices, entry_route_key(entry)) == nullptr) {
            countdown.insert_or_assign(entry.config_key, kReapplySnapshots);
        }
    }
    std::vector<bool> reconnecting(next.size(), false);
    for (std::size_t index : work) reconnecting[index] = true;
    for (std::size_t i = 0; i < next.size(); ++i) {
        const auto& entry = next[i];
        // Skipping devices already in work prevents a second write in the same pass and keeps a
        // fresh countdown from being overwritten.
        if (!listed_online_and_routed(entry) || reconnecting[i]) continue;
        auto count = old_countdown.find(entry.config_key);
        if (count == old_countdown.end()) continue;
        work.push_back(i);
        // A count of n means n more inventories with a write. Starting from 3, the next one writes
        // and stores 2, the one after stores 1, and the third writes and stores nothing.
        if (count->second >= 2) countdown.insert_or_assign(entry.config_key, static_cast<std::uint8_t>(count->second - 1));
    }
    state.reapply_countdown = std::move(countdown);

    for (std::size_t index : work) reapply_device_settings(state, next[index]);

    // Must run before the old list is replaced below.
    const bool changed = device_list_changed(state.devices, state.current_device, next, next_current);
    if (reconnected != 0) {
        // fetch_add returns the previous value, hence the added one for the log.
        const auto generation = state.capture_generation->fetch_add(1, std::memory_order_relaxed) + 1;
        log::debug(kOrchestratorTarget, "device(s) require capture re-arm", {{"generation", generation}});
    }
    // Stored even when changed is false, since online states may differ without counting as a
    // change. The hook maps are rebuilt from state, so list and index are set first.
    state.devices = std::move(next);
    if (changed) {
        state.current_device = next_current;
        rebuild_hook_maps_for_current_device(state);
    }
    rebuild_bindings_and_dpi_cycle(state);
}

// Acts only while no inventory has arrived yet. After a successful one, a later failure leaves the
// last known devices in place.
void apply_inventory_unavailable(OrchestratorState& state) {
    if (!state.inventory.is_pending()) return;
    state.inventory.value = InventoryState::Unavailable{};
    publish_device_list_if_changed(*state.status, ipc::InventoryState::Unavailable, {}, {}, state.snapshot_flag);
}

}  // namespace quilmet::agent_core::orchestrator
