#pragma once
// Installing the OS input hook, and the action thread behind it. The tap's handler must answer at
// once, so a bound key only becomes a job on the 64-slot action queue; "quilmet-action" takes the
// jobs one at a time, in order, and carries each out. Start-up blocks until the tap thread reports
// its run loop (a tap thread that stalls is the lifecycle watchdog's to catch); every failure is
// logged here and none ends the process.

#include <memory>
#include <optional>
#include <string_view>

#include "quilmet/agent-core/event_monitor.hpp"
#include "quilmet/agent-core/orchestrator/bindings.hpp"
#include "quilmet/agent-core/orchestrator/hook_maps.hpp"
#include "quilmet/agent-core/runtime/action.hpp"
#include "quilmet/agent-core/runtime/hook_handler.hpp"
#include "quilmet/agent-core/runtime/lifecycle.hpp"
#include "quilmet/agent-core/runtime/scroll.hpp"
#include "quilmet/hook/shutdown.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::agent_core::input_runtime {

inline constexpr std::string_view kActionThread = "quilmet-action";
inline constexpr std::string_view kHookThread = "quilmet-hook";
inline constexpr std::string_view kHookLifecycleWatchdogThread = "quilmet-hook-lifecycle-watchdog";

// The live hook. Dropping it releases its run loop reference and detaches both threads without
// stopping them; hook::shutdown_input_hook stops it.
using hook::HookHandle;

// What bound actions need: the button lifecycle and the context run_action takes.
struct ActionHandles {
    ButtonLifecycle lifecycle;
    ActionContext action_context;
};

// Installs the hook once Accessibility is granted: starts "quilmet-action", builds the handler,
// starts "quilmet-hook-lifecycle-watchdog" and "quilmet-hook", and waits for the tap's run loop.
// The handle only when the hook is live; otherwise nothing is left running and every argument is
// released. `clock` is the hook's progress clock (the lifecycle watchdog measures on it).
std::optional<HookHandle> start_input_hook(std::shared_ptr<orchestrator::HookMapsCell> hook_maps,
                                           std::shared_ptr<orchestrator::KeyboardBindingsCell> key_bindings,
                                           ActionHandles actions, ScrollWorker scroll,
                                           std::shared_ptr<EventMonitor> event_monitor,
                                           const runtime::Clock& clock = runtime::real_clock());

// The body of "quilmet-action".
void action_thread_main(ActionQueueReceiver jobs, ActionContext context);

// Carries out the queued jobs in order (no device key) until the queue is closed and drained.
void run_action_queue(ActionQueueReceiver jobs, ActionContext context);

}  // namespace quilmet::agent_core::input_runtime
