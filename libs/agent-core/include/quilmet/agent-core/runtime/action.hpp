#pragma once
// The one place where a bound action is carried out, whatever produced it: the action thread, the
// button lifecycle worker, the capture dispatch of the gesture watcher, the ring activation. It runs
// on the caller's thread and returns nothing; what cannot be done is logged and dropped.
//
// Each input carries the pointer target its producer captured. Before an action other than
// `ShowActionsRing` runs, that target is compared with what lies under the pointer now, so an
// action aimed at one window never lands in another.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quilmet/agent-core/hardware/context.hpp"
#include "quilmet/agent-core/orchestrator/bindings.hpp"
#include "quilmet/core/binding/action.hpp"
#include "quilmet/core/hid/dpi.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/inject/browser.hpp"
#include "quilmet/inject/foreground.hpp"
#include "quilmet/runtime/channel.hpp"

namespace quilmet::agent_core::input_runtime {

inline constexpr std::string_view kRuntimeTarget = "quilmet_agent_core::runtime";

// How run_action treats a captured target. `Check` and `CheckSafari` compare `owner` with the
// pointer now (Safari, pid `safari_pid`, was frontmost at capture for the second); `Safari` and
// `Generic` are resolved already and never checked.
enum class ActionTargetMode : std::uint32_t { Check = 0, CheckSafari = 1, Safari = 2, Generic = 3 };

struct ActionTarget {
    ActionTargetMode mode = ActionTargetMode::Generic;
    std::int32_t safari_pid = 0;  // read in CheckSafari and Safari only
    // What owned the window under the pointer at capture; read in Check and CheckSafari only.
    std::optional<inject::PointerTarget> owner;
    friend bool operator==(const ActionTarget&, const ActionTarget&) = default;
};

// The target a producer captures with its input, from the last pointer context (none while it is
// not known yet) and FRONTMOST_SAFARI_PID: unknown gives Safari or Generic, Other gives
// CheckSafari or Check, a window or the desktop gives Check. Producers without a pointer (keys,
// the ring) pass none.
ActionTarget capture_action_target(const std::optional<inject::PointerTarget>& pointer);

// The platform's questions and the injector, as run_action uses them; a test swaps them.
struct ActionPorts {
    std::function<inject::PointerContext()> window_owner_under_cursor;
    std::function<bool(const inject::PointerTarget&)> focused_window_of_frontmost_app;
    inject::ActionInjector inject_action;
    std::function<void(const core::binding::Action&, const inject::ResolvedActionTarget&)> run_browser_navigation;
};
// The platform's own: the inject library's functions.
const ActionPorts& platform_action_ports();

using DpiCycleCell = orchestrator::DpiCycleCell;
using RingTriggerSender = runtime::UnboundedSender<std::optional<std::string>>;

// What every caller of run_action holds; copies share the handles.
struct ActionContext {
    std::shared_ptr<DpiCycleCell> dpi_cycle = std::make_shared<DpiCycleCell>();
    hardware::HardwareContext hardware;
    RingTriggerSender ring_trigger;
    // Empty: the platform's own.
    std::shared_ptr<const ActionPorts> ports;
};

// Carries out one action. `device_key` is the route-key text of the device the input came from;
// without one the DpiCycle's selected device is meant.
void run_action(const ActionContext& context, const core::binding::Action& action,
                const std::optional<std::string>& device_key, const ActionTarget& target);

// Resolved (Safari with a pid, or Generic), or none: the action must be skipped.
std::optional<inject::ResolvedActionTarget> resolve_pointer_action_target(const ActionTarget& target,
                                                                          const core::binding::Action& action);
std::optional<inject::ResolvedActionTarget> resolve_pointer_action_target(const ActionTarget& target,
                                                                          const core::binding::Action& action,
                                                                          const ActionPorts& ports);
// The same through the context's ports; a skip is logged at debug level.
std::optional<inject::ResolvedActionTarget> resolve_action_target_or_skip(const ActionContext& context,
                                                                          const ActionTarget& target,
                                                                          const core::binding::Action& action);

// The state of the given device, else of the selected one; none without either.
core::hid::DpiPresetState* find_dpi_preset_state(orchestrator::DpiCycle& cycle,
                                                 const std::optional<std::string>& device_key);
const core::hid::DpiPresetState* find_dpi_preset_state(const orchestrator::DpiCycle& cycle,
                                                       const std::optional<std::string>& device_key);
// The same lookup, as a copy of that device's route.
std::optional<core::hid::DeviceRoute> smartshift_target_route(const orchestrator::DpiCycle& cycle,
                                                              const std::optional<std::string>& device_key);

}  // namespace quilmet::agent_core::input_runtime
