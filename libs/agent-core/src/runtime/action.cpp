/*
 * Carries out the actions behind button presses. capture_action_target records where a press is
 * aimed, and run_action later checks that record against the pointer before it routes the action
 * to browser navigation, DPI, SmartShift or injection. An action whose target no longer matches is
 * dropped instead of reaching another window. DPI and SmartShift look up their device in the
 * shared DPI cycle under its lock and start the hardware work after releasing it.
 */
#include "quilmet/agent-core/runtime/action.hpp"

#include "quilmet/agent-core/hardware/writes.hpp"
#include "quilmet/agent-core/orchestrator/hook_maps.hpp"
#include "quilmet/inject/injector.hpp"
#include "quilmet/inject/system_command.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::input_runtime {

namespace {

using core::binding::Action;
using core::binding::ActionKind;

// A given device key is used alone: if the cycle doesn't have it, the result is null and the
// selected device is not tried instead. The pointer leads into the cycle's own map, so use it only
// while the lock is held.
template <class State, class Cycle>
State* find_state(Cycle& cycle, const std::optional<std::string>& device_key) {
    const auto& key = device_key ? device_key : cycle.selected;
    if (!key) return nullptr;
    auto it = cycle.devices.find(*key);
    return it == cycle.devices.end() ? nullptr : &it->second;
}

const ActionPorts& ports_of(const ActionContext& context) {
    return context.ports ? *context.ports : platform_action_ports();
}

void run_dpi_action(const ActionContext& context, const Action& action, const std::optional<std::string>& device_key) {
    std::optional<core::hid::DpiChange> change;
    {
        // The write lock is needed because the preset functions get the mutable state. It ends
        // with this block, before the hardware write starts, and change carries the route and DPI
        // out of it.
        auto guard = context.dpi_cycle->write();
        if (context.dpi_cycle->is_poisoned()) {
            log::warn(kRuntimeTarget,
                      action.kind() == ActionKind::CycleDpiPresets ? "dpi_cycle lock poisoned — cycle skipped"
                                                                   : "dpi_cycle lock poisoned — set skipped",
                      {{"error", std::string(orchestrator::kPoisonedLockText)}});
        } else if (auto* state = find_dpi_preset_state(*guard, device_key)) {
            change = action.kind() == ActionKind::CycleDpiPresets ? core::hid::cycle_dpi_preset(*state)
                                                                   : core::hid::select_dpi_preset(*state, action.dpi_preset());
        }
    }
    if (!change) {
        log::info(kRuntimeTarget, "no DPI presets configured for active device — press ignored",
                  {{"action", core::binding::action_label(action)}});
        return;
    }
    log::info(kRuntimeTarget, "DPI action → writing to device", {{"dpi", unsigned{change->dpi}}});
    hardware::start_dpi_write(hardware::hardware_target_for_device(context.hardware, change->route), change->dpi);
}

void run_smartshift_toggle(const ActionContext& context, const std::optional<std::string>& device_key) {
    std::optional<core::hid::DeviceRoute> route;
    {
        auto guard = context.dpi_cycle->read();
        // The route is returned by value, so it can be used after the read lock is gone. A
        // poisoned lock leaves it empty and ends in the same skip as a missing device.
        if (!context.dpi_cycle->is_poisoned()) route = smartshift_target_route(*guard, device_key);
    }
    if (!route) {
        log::debug(kRuntimeTarget, "no target device — SmartShift toggle skipped");
        return;
    }
    log::info(kRuntimeTarget, "SmartShift toggle → flipping wheel mode");
    hardware::toggle_smartshift_in_background(hardware::hardware_target_for_device(context.hardware, *route));
}

}  // namespace

ActionTarget capture_action_target(const std::optional<inject::PointerTarget>& pointer) {
    const auto safari = inject::FRONTMOST_SAFARI_PID.load(std::memory_order_acquire);
    // Without a pointer reading there is nothing to compare later, so these two modes are final
    // and resolve without a check.
    if (!pointer) {
        if (safari > 0) return {ActionTargetMode::Safari, safari, std::nullopt};
        return {ActionTargetMode::Generic, 0, std::nullopt};
    }
    // For Other the later check compares only the kind, not a window. The Safari process id is
    // therefore kept from now, while for a window it is read again when the target is resolved.
    if (std::holds_alternative<inject::pointer::Other>(*pointer)) {
        if (safari > 0) return {ActionTargetMode::CheckSafari, safari, pointer};
        return {ActionTargetMode::Check, 0, pointer};
    }
    return {ActionTargetMode::Check, 0, pointer};
}

// The real platform calls, used when a context brings no ports of its own. A context that does
// bring ports replaces the whole set.
const ActionPorts& platform_action_ports() {
    static const ActionPorts ports{
        [] { return inject::window_owner_under_cursor(); },
        [](const inject::PointerTarget& target) { return inject::focused_window_of_frontmost_app(target); },
        [](const Action& action) { inject::inject_action(action); },
        [](const Action& action, const inject::ResolvedActionTarget& target) {
            inject::run_browser_navigation(action, target);
        },
    };
    return ports;
}

std::optional<inject::ResolvedActionTarget> resolve_action_target_or_skip(const ActionContext& context,
                                                                          const ActionTarget& target,
                                                                          const Action& action) {
    auto resolved = resolve_pointer_action_target(target, action, ports_of(context));
    if (!resolved) {
        log::debug(kRuntimeTarget, "mouse action target unavailable or no longer matches — skipped",
                   {{"action", core::binding::action_label(action)}});
    }
    return resolved;
}

std::optional<inject::ResolvedActionTarget> resolve_pointer_action_target(const ActionTarget& target,
                                                                          const Action& action) {
    return resolve_pointer_action_target(target, action, platform_action_ports());
}

std::optional<inject::ResolvedActionTarget> resolve_pointer_action_target(const ActionTarget& target,
                                                                          const Action& action,
                                                                          const ActionPorts& ports) {
    // Safari and Generic return at once, without asking what is under the cursor.
    switch (target.mode) {
        case ActionTargetMode::Safari:
            return inject::resolved_target::Safari{target.safari_pid};
        case ActionTargetMode::Generic:
            return inject::resolved_target::Generic{};
        case ActionTargetMode::Check:
        case ActionTargetMode::CheckSafari:
            break;
    }
    // A checked target without an owner has nothing to compare with.
    if (!target.owner) return std::nullopt;
    const auto now = ports.window_owner_under_cursor().target;
    // The kinds must agree before the values are compared: a press over a window with the cursor
    // now over the desktop is dropped here. The std::get below also relies on it, as it would
    // throw for another kind.
    if (now.index() != target.owner->index()) return std::nullopt;
    if (std::holds_alternative<inject::pointer::Other>(now)) {
        if (target.mode == ActionTargetMode::CheckSafari) return inject::resolved_target::Safari{target.safari_pid};
        return inject::resolved_target::Generic{};
    }
    const auto* window = std::get_if<inject::pointer::Window>(&*target.owner);
    // Both are windows here, and they must be the same one. Moving from one window to another
    // before a long press fires therefore drops the action.
    if (window != nullptr && std::get<inject::pointer::Window>(now) != *window) return std::nullopt;
    const bool focus_bound = inject::is_focus_bound(inject::map_action_to_system_command(action));
    if (window == nullptr) {
        // The desktop, the Dock or the window manager: nothing there takes keys, text or scripts.
        if (focus_bound) return std::nullopt;
        return inject::resolved_target::Generic{};
    }
    // Only focus-bound actions need this extra check against the frontmost app. The others also go
    // ahead over a window without the focus.
    if (focus_bound && !ports.focused_window_of_frontmost_app(*target.owner)) return std::nullopt;
    // An id of 0 stands for no Safari in front, so without the first test a window with id 0 would
    // match it and count as Safari.
    if (window->pid > 0 && inject::FRONTMOST_SAFARI_PID.load(std::memory_order_acquire) == window->pid) {
        return inject::resolved_target::Safari{window->pid};
    }
    return inject::resolved_target::Generic{};
}

void run_action(const ActionContext& context, const Action& action, const std::optional<std::string>& device_key,
                const ActionTarget& target) {
    // Handled before the target check, so the ring opens wherever the pointer is now. The trigger
    // is copied because the context is const, and a failed send is only logged.
    if (action.kind() == ActionKind::ShowActionsRing) {
        auto trigger = context.ring_trigger;
        if (!trigger.send(device_key)) {
            log::warn(kRuntimeTarget, "Ravezer Idoz runtime unavailable — trigger ignored");
        }
        return;
    }
    // Comes before the switch, so DPI and SmartShift actions are dropped as well when the target
    // no longer matches, although they never use the resolved value.
    const auto resolved = resolve_action_target_or_skip(context, target, action);
    if (!resolved) return;
    const auto& ports = ports_of(context);
    switch (action.kind()) {
        case ActionKind::BrowserBack:
        case ActionKind::BrowserForward:
            ports.run_browser_navigation(action, *resolved);
            return;
        case ActionKind::CycleDpiPresets:
        case ActionKind::SetDpiPreset:
            run_dpi_action(context, action, device_key);
            return;
        case ActionKind::ToggleSmartShift:
            run_smartshift_toggle(context, device_key);
            return;
        // Kinds without a case above end up here, new ones included. The resolved target only
        // decided whether to go on; injection itself gets just the action.
        default:
            ports.inject_action(action);
            return;
    }
}

core::hid::DpiPresetState* find_dpi_preset_state(orchestrator::DpiCycle& cycle,
                                                 const std::optional<std::string>& device_key) {
    return find_state<core::hid::DpiPresetState>(cycle, device_key);
}

const core::hid::DpiPresetState* find_dpi_preset_state(const orchestrator::DpiCycle& cycle,
                                                       const std::optional<std::string>& device_key) {
    return find_state<const core::hid::DpiPresetState>(cycle, device_key);
}

// Returns a copy of the route, so the caller may release the lock on the cycle before using it.
std::optional<core::hid::DeviceRoute> smartshift_target_route(const orchestrator::DpiCycle& cycle,
                                                              const std::optional<std::string>& device_key) {
    const auto* state = find_dpi_preset_state(cycle, device_key);
    if (state == nullptr) return std::nullopt;
    return state->route;
}

}  // namespace quilmet::agent_core::input_runtime
