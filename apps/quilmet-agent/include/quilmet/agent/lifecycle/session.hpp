#pragma once
// The armed session: what the core runs once it has armed, until the process ends. Its start asks
// for Input Monitoring, starts the role watchers and the six watcher threads and merges their
// channels; its loop turns their reports into state and follows signals, stop requests, the role
// watchers' drain and the action ring; every way out ends the process.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "quilmet/agent-core/orchestrator/action_ring.hpp"
#include "quilmet/agent-core/orchestrator/state.hpp"
#include "quilmet/agent-core/runtime/lifecycle.hpp"
#include "quilmet/agent-core/runtime/scroll.hpp"
#include "quilmet/agent-core/watchers/foreground_app.hpp"
#include "quilmet/agent-core/watchers/inventory.hpp"
#include "quilmet/agent-core/watchers/shutdown.hpp"
#include "quilmet/agent/lifecycle/event_streams.hpp"
#include "quilmet/agent/lifecycle/stop_request.hpp"
#include "quilmet/agent/startup.hpp"
#include "quilmet/hook/shutdown.hpp"
#include "quilmet/inject/foreground.hpp"
#include "quilmet/platform/hid.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/result.hpp"
#include "quilmet/runtime/watch.hpp"

namespace quilmet::agent::lifecycle {

inline constexpr std::string_view kSessionTarget = "quilmet_agent::lifecycle";
inline constexpr std::string_view kTransitionTarget = "quilmet_agent::lifecycle::transition";
inline constexpr std::string_view kRelaunchTarget = "quilmet_agent::binary_watch::relaunch";

inline constexpr runtime::Duration kTeardownDeadline = std::chrono::seconds(3);
inline constexpr runtime::Duration kCameraPollInterval = std::chrono::seconds(1);
inline constexpr std::size_t kRecentAppsLimit = 12;

inline constexpr std::string_view kShutdownSignalReason = "shutdown signal";
inline constexpr std::string_view kTrayQuitReason = "tray quit";
inline constexpr std::string_view kUninstalledReason = "the app was uninstalled";
inline constexpr std::string_view kInputMonitoringRelaunchReason = "Input Monitoring permission relaunch";

// Termination signals (SIGTERM, SIGINT) as they are delivered; a signal whose handler could not
// be installed never shows up here.
using TerminationSignals = runtime::Receiver<int>;

// What arming hands to the armed session.
struct ArmedSessionInputs {
    startup::InputRuntime runtime;  // its client-declaration receiver already dropped
    std::optional<agent_core::watchers::RoleWatcherSet> role_watchers;  // empty on entry
    StopRequestReceiver stop_requests;
    TerminationSignals signals;
    bool capture_mouse_events = false;
};

using InventoryRequestSender = runtime::Sender<agent_core::watchers::InventoryRequest>;
using InventoryRequestReceiver = runtime::Receiver<agent_core::watchers::InventoryRequest>;

// A stop of the three role watchers under way, for the executable change that asked for it. The
// stop runs as its own task and sends whether it was clean; a task that died reads as unclean.
struct RoleWatcherDrain {
    runtime::OneshotReceiver<bool> clean;
    std::filesystem::path path;
    std::optional<Ack> ack;
};

// Empty, running or draining.
using RoleWatcherSlot = std::variant<std::monostate, agent_core::watchers::RoleWatcherSet, RoleWatcherDrain>;

// The inventory watcher's channel ends, as its start takes them.
struct InventoryChannels {
    runtime::UnboundedSender<agent_core::watchers::InventoryUpdate> updates;
    InventoryRequestReceiver confirmation_requests;
    InventoryRequestReceiver rescan_requests;
};

struct ArmedSession;

// The watcher thread bodies; each runs on its own named, detached thread. Empty: the real one.
struct WatcherBodies {
    std::function<void(runtime::WatchSender<inject::PointerContext>)> pointer;
    std::function<void(runtime::UnboundedSender<bool>)> camera;
    std::function<void(runtime::UnboundedSender<agent_core::watchers::ForegroundAppReport>)> app;
    std::function<void(runtime::UnboundedSender<bool>)> accessibility;
    std::function<void(runtime::UnboundedSender<bool>)> input_monitoring;
};

// What the session reads of the world and how it ends; every empty port is the real one.
struct ArmedSessionPorts {
    const runtime::Clock* clock = &runtime::real_clock();
    std::function<platform::AccessStatus()> check_input_monitoring;
    // Asks for Input Monitoring and checks again; true when granted now. Runs off the core thread.
    std::function<bool()> request_input_monitoring;
    std::function<std::optional<std::filesystem::path>()> own_executable;
    std::function<Result<void, std::error_code>(const std::filesystem::path&)> schedule_relaunch;
    std::function<void()> clear_armed_session_record;
    // The role watchers' operations over the session's runtime, fresh for every start.
    std::function<agent_core::watchers::RoleWatcherOperations(ArmedSession&)> role_watchers;
    // Starts the inventory watcher thread; false (after its own warning) when it cannot.
    std::function<bool(ArmedSession&, InventoryChannels)> spawn_inventory_watcher;
    WatcherBodies bodies;
    // Installs the input hook; nothing when the tap could not be installed.
    std::function<std::optional<hook::HookHandle>(ArmedSession&)> start_input_hook;
    // Opens or closes the action ring for one request.
    std::function<asio::awaitable<void>(ArmedSession&, std::optional<std::string>)> open_action_ring;
    // The process exit of a teardown: releases the hook and the workers and ends the process. The
    // tray's reply travels with it, unanswered, to the end.
    std::function<void(std::optional<hook::HookHandle>, startup::InputRuntime&, std::string_view reason,
                       std::optional<Ack> reply)>
        release_hook_and_exit;
    // The exit after a clean drain whose relaunch was scheduled.
    std::function<void(std::optional<hook::HookHandle>, startup::InputRuntime&)> exit_for_binary_update;
};

struct ArmedSession {
    ArmedSession(startup::InputRuntime runtime_, runtime::Receiver<int> signals_,
                 StopRequestReceiver stop_requests_, bool capture_mouse_events_, ArmedSessionPorts ports_)
        : runtime(std::move(runtime_)),
          capture_mouse_events(capture_mouse_events_),
          signals(std::move(signals_)),
          stop_requests(std::move(stop_requests_)),
          ports(std::move(ports_)) {}

    startup::InputRuntime runtime;
    RoleWatcherSlot role_watchers;
    bool capture_mouse_events = false;
    runtime::Receiver<int> signals;
    StopRequestReceiver stop_requests;
    ArmedSessionPorts ports;

    // The producers' handles of the input workers (from the runtime's workers when it has them).
    std::optional<agent_core::input_runtime::ButtonLifecycle> lifecycle;
    std::optional<agent_core::input_runtime::ScrollWorker> scroll;

    // Made by the start.
    std::optional<WatcherEventStream> changes;
    std::optional<InventoryRequestSender> refresh_tx;  // the confirmation requests
    std::optional<InventoryRequestSender> rescan_tx;
    std::optional<agent_core::orchestrator::PublishedRingReceiver> ring_state_rx;

    // The loop's own.
    std::optional<hook::HookHandle> hook;
    std::optional<inject::PointerContext> deferred_pointer_context;
    // A source whose channel has closed is left out of the loop's wait from then on.
    bool signals_open = true;
    bool stop_requests_open = true;
    bool ring_requests_open = true;
    bool ring_state_open = true;
};

ArmedSession make_armed_session(startup::InputRuntime runtime, runtime::Receiver<int> signals,
                                StopRequestReceiver stop_requests, bool capture_mouse_events,
                                ArmedSessionPorts ports = {});

// Never completes: every end of the session ends the process.
asio::awaitable<void> run_armed_session(ArmedSession session);
asio::awaitable<void> run_armed_session(ArmedSessionInputs inputs, ArmedSessionPorts ports = {});

// The start, up to "quilmet-agent started". False only when the Input Monitoring relaunch ended
// the session (with the exit port returning, as a test's does).
asio::awaitable<bool> start_armed_session(ArmedSession& session);

// Starts the three role watchers into the slot.
void spawn_role_watchers(ArmedSession& session);

// The role watchers' operations over the session's runtime.
agent_core::watchers::RoleWatcherOperations runtime_role_watcher_operations(ArmedSession& session);

// One iteration of the loop: waits for the first ready source, in priority order, and handles it.
asio::awaitable<void> run_loop_iteration(ArmedSession& session);

// Stops the role watchers within the deadline, then ends the process.
asio::awaitable<void> teardown_armed_session(ArmedSession& session, std::string_view reason,
                                             std::optional<Ack> reply);

asio::awaitable<void> handle_stop_request(ArmedSession& session, StopRequest request);
asio::awaitable<void> handle_drain_completed(ArmedSession& session, bool clean);
asio::awaitable<void> handle_watcher_event(ArmedSession& session, WatcherEvent event);
asio::awaitable<void> apply_pointer_context(ArmedSession& session, inject::PointerContext context);
asio::awaitable<void> handle_ring_state_changed(ArmedSession& session);

// Whether presses aimed at the previous pointer target must hear of the new one: after no
// comparable target always, unless the new context defers to the focus too; never for the same
// kind, except two different windows.
bool pointer_target_changed(const std::optional<inject::PointerTarget>& previous,
                            const inject::PointerTarget& next);

// Whether the application identifier names the agent, its companion or its overlay helper.
bool is_own_application(std::string_view id);

// The foreground application as the published snapshot shows it: the current entry and the
// recent list (newest first, at most 12, one entry per identifier, own applications left out).
// True when the current application changed.
bool note_foreground_app(ipc::AgentSnapshot& snapshot, const agent_core::watchers::ForegroundAppReport& app);

}  // namespace quilmet::agent::lifecycle
