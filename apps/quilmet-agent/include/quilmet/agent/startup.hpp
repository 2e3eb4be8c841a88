#pragma once
// The input runtime's start-up: everything that must exist before the agent decides to stay
// dormant or to arm. The status clients read, the probe cache store, the shared device state,
// the button and scroll workers with their threads, the pairing watcher, and the detached tasks
// (event monitor, pairing session, haptics, RPC server, in this order, the server last).
// A worker that cannot start ends start-up with nothing, and the agent exits.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "quilmet/agent-core/event_monitor.hpp"
#include "quilmet/agent-core/hardware/context.hpp"
#include "quilmet/agent-core/orchestrator/action_ring.hpp"
#include "quilmet/agent-core/orchestrator/devices.hpp"
#include "quilmet/agent-core/orchestrator/state.hpp"
#include "quilmet/agent-core/runtime/action.hpp"
#include "quilmet/agent-core/runtime/lifecycle.hpp"
#include "quilmet/agent-core/runtime/scroll.hpp"
#include "quilmet/agent-core/runtime/worker_shutdown.hpp"
#include "quilmet/agent-core/watchers/pairing.hpp"
#include "quilmet/agent/haptic_request.hpp"
#include "quilmet/core/config.hpp"
#include "quilmet/core/config/build_profile.hpp"
#include "quilmet/core/config/environment.hpp"
#include "quilmet/hid/backend.hpp"
#include "quilmet/hid/probe_cache/store.hpp"
#include "quilmet/ipc/protocol.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/device_io.hpp"

namespace quilmet::agent::pairing {
struct PairingCoordinator;
}  // namespace quilmet::agent::pairing

namespace quilmet::agent::startup {

inline constexpr std::string_view kStartupTarget = "quilmet_agent::startup";

// What start-up returns to the lifecycle.
struct InputRuntime {
    // Destroyed in reverse order: the scroll worker stops first, then the button worker.
    std::unique_ptr<agent_core::input_runtime::WorkerOwner<agent_core::input_runtime::ButtonLifecycle>>
        buttons;
    std::unique_ptr<agent_core::input_runtime::WorkerOwner<agent_core::input_runtime::ScrollWorker>> scroll;
    // The agent's shared state for device work, behind its asynchronous mutex.
    std::shared_ptr<agent_core::orchestrator::SharedOrchestratorState> context;
    agent_core::hardware::HardwareContext handles;  // cloned under the lock
    std::shared_ptr<agent_core::orchestrator::RuntimeStatusSender> status;
    std::shared_ptr<hid::HidBackend> backend;
    runtime::DeviceIoGateReceiver device_io = runtime::subscribe_device_io_gate();
    std::shared_ptr<const hid::ProbeCacheStore> probe_cache;  // none: the cache lives in memory only
    // What the input workers carry actions out with, and the other end of its ring trigger.
    std::optional<agent_core::input_runtime::ActionContext> actions;
    std::optional<runtime::Receiver<std::optional<std::string>>> ring_triggers;
    std::shared_ptr<agent_core::EventMonitor> event_monitor;
    // The ring haptic task's inputs: where cues are sent, where a firmware check waits, and the
    // task's own receiver until the haptic seam takes it.
    HapticRequestSender haptic_requests;
    std::shared_ptr<PendingHapticCheck> pending_haptic_check;
    std::optional<HapticRequestReceiver> haptic_receiver;
    // The action ring: the open session and the invocation the overlay helper follows.
    std::shared_ptr<agent_core::orchestrator::ActionRingRuntime> ring;
    // Kept for the pairing service: its command sender, and the watcher's reports until the
    // pairing session task takes them.
    std::optional<runtime::UnboundedSender<agent_core::watchers::PairingCommand>> pairing_commands;
    std::optional<runtime::Receiver<agent_core::watchers::PairingReport>> pairing_reports;
    // The pairing service the pairing-session seam made, for the RPC server.
    std::shared_ptr<pairing::PairingCoordinator> pairing;
    // Where a dormant lifecycle waits for a client to declare itself; the RPC server's seam takes
    // the sender, and without a server it is dropped, so the receiver finds the channel closed.
    std::optional<runtime::Receiver<ipc::ClientKind>> client_declarations;
    std::optional<runtime::UnboundedSender<ipc::ClientKind>> client_declaration_sender;
};

// What start-up reads of the world; each port can be replaced.
struct StartupPorts {
    std::function<bool()> accessibility_granted;             // empty: the event tap probe
    std::function<bool()> input_monitoring_granted;          // empty: listen-event access is granted
    const core::config::Environment* environment = nullptr;  // null: the process's
    const core::config::UserDatabase* users = nullptr;       // null: the system's
    std::optional<core::config::BuildProfile> profile;       // none: the process's
    std::shared_ptr<hid::HidBackend> backend;                // null: the process-wide backend
    agent_core::watchers::PairingWatcherOptions pairing;
    // The orchestrator's device writes; null means the background ones.
    std::shared_ptr<agent_core::orchestrator::DeviceWriteStarters> write_starters;
    const runtime::Clock* clock = &runtime::real_clock();
};

// One seam per detached task, called in start-up order on the core executor with the runtime
// being assembled; an empty seam starts nothing.
using TaskSeam = std::function<void(const asio::any_io_executor&, InputRuntime&, const StartupPorts&)>;
struct StartupTasks {
    TaskSeam event_monitor = spawn_event_monitor;
    TaskSeam pairing_session;
    TaskSeam haptic;
    TaskSeam rpc_server;

    // The event monitor's task, detached.
    static void spawn_event_monitor(const asio::any_io_executor& executor, InputRuntime& runtime,
                                    const StartupPorts& ports);
};

// The probe cache store for this user and profile, or none (with a warning) without a home.
std::shared_ptr<const hid::ProbeCacheStore> probe_cache_store(const StartupPorts& ports);

// Runs on the core thread's run time, once.
asio::awaitable<std::optional<InputRuntime>> start_input_runtime(core::config::Config config,
                                                                 StartupPorts ports = {},
                                                                 StartupTasks tasks = {});

}  // namespace quilmet::agent::startup
