/*
 * Derives DPI cycles, keyboard bindings and host switch links from the configuration and the
 * device list. The first two replace the content of a locked cell and leave the old value in place
 * when its lock is poisoned. Host switch links go out through a sender that is updated only when
 * the list differs.
 */
#include "quilmet/agent-core/orchestrator/bindings.hpp"

#include <utility>

#include "quilmet/agent-core/orchestrator/hook_maps.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::orchestrator {

namespace {

// A device without a configuration entry counts as enabled.
bool entry_disabled(const core::config::DeviceEntries& devices, const std::string& key) {
    auto it = devices.find(key);
    return it != devices.end() && !it->second.enabled;
}

const DeviceEntry* first_entry_named(const std::vector<DeviceEntry>& list, const std::string& key, bool online_only) {
    for (const auto& entry : list) {
        if (entry.config_key == key && (entry.online || !online_only)) return &entry;
    }
    return nullptr;
}

}  // namespace

std::vector<std::uint16_t> device_dpi_presets(const core::config::DeviceEntries& devices, const std::string& key) {
    auto it = devices.find(key);
    if (it == devices.end()) return {};
    return it->second.dpi_presets;
}

void rebuild_dpi_cycle(DpiCycleCell& cell, const std::vector<DeviceEntry>& list, std::size_t current,
                       const core::config::DeviceEntries& devices) {
    auto selected = current_device_key(list, current);
    auto guard = cell.write();
    if (cell.is_poisoned()) {
        log::warn(kOrchestratorTarget, "dpi_cycle lock poisoned — rebuild skipped");
        return;
    }
    std::unordered_map<std::string, core::hid::DpiPresetState> next;
    for (const auto& entry : list) {
        if (!entry.online || !entry.route || entry_disabled(devices, entry.config_key)) continue;
        core::hid::DpiPresetState state;
        state.presets = device_dpi_presets(devices, entry.config_key);
        state.route = *entry.route;
        // An unchanged preset list keeps the user's place in the cycle: index 1 in {800, 1600}
        // stays 1 across a rebuild. If the list becomes {800, 1200, 1600}, the old index could
        // name another value, so the fresh state's defaults apply.
        if (auto old = guard->devices.find(entry.config_key);
            old != guard->devices.end() && old->second.presets == state.presets) {
            state.index = old->second.index;
            state.supported = old->second.supported;
        }
        // If two entries share a configuration key, the later one in the list wins.
        next.insert_or_assign(entry.config_key, std::move(state));
    }
    guard->selected = std::move(selected);
    guard->devices = std::move(next);
}

void rebuild_keyboard_bindings(KeyboardBindingsCell& cell, const KeyboardBindings& bindings) {
    // Copied before the lock is taken, so that readers are held up only for a move.
    auto copy = bindings;
    auto guard = cell.write();
    if (cell.is_poisoned()) {
        log::warn(kOrchestratorTarget, "lock poisoned — keeping stale value",
                  {{"error", std::string(kPoisonedLockText)}, {"lock", "keyboard_bindings"}});
        return;
    }
    *guard = std::move(copy);
}

HostSwitchTargets build_host_switch_targets(const core::config::DeviceEntries& devices,
                                            const std::vector<DeviceEntry>& list) {
    HostSwitchTargets out;
    for (const auto& [name, entry] : devices) {
        // The source has to be online, whereas a target below may be offline as long as it has a
        // route.
        const auto* source = first_entry_named(list, name, true);
        if (source == nullptr || !source->route) continue;
        HostSwitchLink link{*source->route, {}};
        for (const auto& text : entry.host_switch_targets) {
            const auto* target = first_entry_named(list, text, false);
            if (target != nullptr && target->route) link.linked.push_back(*target->route);
        }
        // A source whose targets all failed to resolve gets no link at all.
        if (!link.linked.empty()) out.push_back(std::move(link));
    }
    return out;
}

bool publish_host_switch_targets(HostSwitchTargetsSender& sender, HostSwitchTargets targets) {
    return sender.send_if_modified([&](HostSwitchTargets& current) {
        if (current == targets) return false;
        current = std::move(targets);
        return true;
    });
}

}  // namespace quilmet::agent_core::orchestrator
