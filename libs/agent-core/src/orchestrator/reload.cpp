/*
 * Applies a new configuration to the running state without rebuilding the device list. The
 * configuration is swapped in first because the later steps read it from state; then preferences
 * are published, the current device is chosen again, the maps are rebuilt, and writes go to
 * devices that are online and have a route. Wheel and light settings are sent whether or not they
 * changed, the fn lock just when its value differs from before.
 */
#include <set>
#include <utility>

#include "quilmet/agent-core/orchestrator/state.hpp"
#include "quilmet/agent-core/orchestrator/wheel_mode.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::orchestrator {

namespace {

// A manual override outranks the camera in light_settings_now, so it is removed for lights whose
// new configuration has auto_camera on. Other overrides are kept.
void drop_auto_camera_overrides(OrchestratorState& state) {
    // Keys are gathered first so that the map is not erased from while it is being walked.
    std::set<std::string> obsolete;
    for (const auto& [key, power] : state.light_power_overrides) {
        auto entry = state.config.devices.find(key);
        if (entry != state.config.devices.end() && entry->second.light && entry->second.light->auto_camera)
            obsolete.insert(key);
    }
    for (const auto& key : obsolete) state.light_power_overrides.erase(key);
}

// A missing device and an unset field both give an empty result, so the two count as equal when
// old and new are compared.
std::optional<bool> configured_fn_lock(const core::config::Config& config, const std::string& key) {
    auto entry = config.devices.find(key);
    if (entry == config.devices.end()) return std::nullopt;
    return entry->second.fn_lock;
}

}  // namespace

void publish_launch_at_login_flag(RuntimeStatusSender& status, bool launch_at_login) {
    status.send_if_modified([&](RuntimeStatus& current) {
        if (current.snapshot.status.scroll_flag == launch_at_login) return false;
        current.snapshot.status.scroll_flag = launch_at_login;
        ++current.generation;
        return true;
    });
}

void apply_reloaded_config(OrchestratorState& state, core::config::Config config) {
    // The old configuration is kept for the fn lock comparison below, and next refers to the one
    // now held in state.
    const auto old = std::exchange(state.config, std::move(config));
    const auto& next = state.config;
    state.scroll_preferences->publish(next.app_settings);
    publish_launch_at_login_flag(*state.status, next.app_settings.launch_at_login);
    drop_auto_camera_overrides(state);

    // The list is unchanged, but the selected device may not be, so the index is worked out before
    // the maps that depend on it.
    state.current_device = select_current_device(state.devices, next.selected_device);
    rebuild_hook_maps_for_current_device(state);
    rebuild_bindings_and_dpi_cycle(state);

    auto& writes = *state.writes;
    for (const auto& entry : state.devices) {
        if (!entry.online || !entry.route) continue;
        auto change = wheel_mode_change_for_device(next.devices, entry);
        if (!change) {
            log::debug(kOrchestratorTarget, "no configured wheel mode fields — write skipped");
            continue;
        }
        writes.start_wheel_mode_write(state.hardware, *entry.route, std::move(*change));
    }
    for (const auto& entry : state.devices) {
        if (!entry.online || !entry.route) continue;
        const auto wanted = configured_fn_lock(next, entry.config_key);
        // Going from unset to false is a change and is written. Going from true to unset writes
        // nothing, and the device is left as it is.
        if (wanted && configured_fn_lock(old, entry.config_key) != wanted)
            writes.write_fn_lock(state.hardware, *entry.route, *wanted);
    }
    // Relies on the overrides having been dropped above, so that lights with auto_camera follow
    // the camera state again.
    for (const auto& entry : state.devices) {
        if (!entry.online || !entry.route || !entry.light_capabilities) continue;
        auto configured = next.devices.find(entry.config_key);
        if (configured == next.devices.end() || !configured->second.light) continue;
        writes.submit_light_write(state.hardware, *entry.route,
                                  light_settings_now(state, entry.config_key, *configured->second.light),
                                  *entry.light_capabilities);
    }
}

}  // namespace quilmet::agent_core::orchestrator
