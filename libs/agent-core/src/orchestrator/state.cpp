/*
 * Derives the published views of the orchestrator's state: hook maps, capture plans, DPI cycle,
 * keyboard bindings and host switch targets are rebuilt from the current config and devices.
 * Nothing here watches for changes, so a caller that alters the state must run the matching
 * rebuild before readers can see it.
 */
#include "quilmet/agent-core/orchestrator/state.hpp"

#include <utility>

namespace quilmet::agent_core::orchestrator {

OrchestratorState::OrchestratorState(core::config::Config initial, std::shared_ptr<DeviceWriteStarters> starters)
    : config(std::move(initial)), writes(std::move(starters)) {
    // Reads the config member, since the parameter has already been moved from.
    scroll_preferences->publish(config.app_settings);
}

AppContext app_context(const OrchestratorState& state) {
    return AppContext{state.config.app_settings.mouse_profile_target, state.focused_app, state.pointer_context};
}

void rebuild_hook_maps_for_current_device(OrchestratorState& state) {
    rebuild_hook_maps(*state.hook_maps, build_hook_maps(state.config, app_context(state),
                                                        current_device_key(state.devices, state.current_device)));
}

bool publish_keyboard_capture_plan(KeyboardCapturePlanSender& sender, std::optional<KeyboardCapturePlan> plan) {
    return sender.send_if_modified([&](std::optional<KeyboardCapturePlan>& current) {
        // Two empty plans are equal too, so clearing an already empty plan changes nothing.
        if (current == plan) return false;
        current = std::move(plan);
        return true;
    });
}

void rebuild_bindings_and_dpi_cycle(OrchestratorState& state) {
    const auto app = app_context(state);
    // Both capture plans below are worked out from these inputs, so they agree on the focused app
    // and the capture generation.
    const CapturePlanInputs inputs{state.config, state.devices, app, state.hook_active,
                                   state.capture_generation->load(std::memory_order_relaxed)};
    publish_capture_plan(inputs, state.capture_plan);
    rebuild_dpi_cycle(*state.dpi_cycle, state.devices, state.current_device, state.config.devices);
    rebuild_keyboard_bindings(*state.keyboard_bindings, state.config.keyboard.bindings);
    publish_host_switch_targets(state.host_switch_targets,
                                build_host_switch_targets(state.config.devices, state.devices));
    publish_keyboard_capture_plan(state.keyboard_capture_plan, check_key_bindings_divertable(inputs));
}

}  // namespace quilmet::agent_core::orchestrator
