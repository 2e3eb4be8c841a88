#pragma once
// The core's lifecycle: start the input runtime, then arm at once or wait dormant for a client
// that wants the agent armed; once armed, run the armed session.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string_view>

#include "quilmet/agent/lifecycle/stop_request.hpp"
#include "quilmet/agent/startup.hpp"
#include "quilmet/core/config.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::agent::lifecycle {

inline constexpr std::string_view kLifecycleTarget = "quilmet_agent::lifecycle";
inline constexpr std::string_view kOverlayTarget = "quilmet_agent::overlay";
inline constexpr std::string_view kOverlaySupervisorThread = "quilmet-overlay-supervisor";
inline constexpr std::chrono::seconds kDormantWindow{60};

// The notice that tells the main thread to run the AppKit loop; carries nothing.
struct ArmingNotice {};
using ArmingSender = runtime::UnboundedSender<ArmingNotice>;
using ArmingReceiver = runtime::Receiver<ArmingNotice>;

// Termination signals (SIGTERM, SIGINT) as they are delivered; a signal whose handler could not
// be installed never shows up here.
using TerminationSignals = runtime::Receiver<int>;

// Listens for SIGTERM, then SIGINT, on the executor for the life of the returned receiver's
// channel. A failure logs "could not install signal handler".
TerminationSignals install_signal_handlers(const asio::any_io_executor& executor);

// What arming takes over from the dormant decision.
struct ArmingContext {
    startup::InputRuntime runtime;
    ArmingSender arming;
    StopRequestReceiver stop_requests;
    TerminationSignals signals;
    bool capture_mouse_events = false;
    bool launch_at_login = false;
};

// What the lifecycle reads of the world; each can be replaced by tests.
struct LifecyclePorts {
    const runtime::Clock* clock = &runtime::real_clock();
    std::function<void()> remove_legacy_launch_agents;  // empty: the real one
    startup::StartupPorts startup;
    startup::StartupTasks tasks;
    // Empty: the process's own.
    std::function<bool()> record_matches;
    std::function<void()> write_record;
    std::function<void()> start_overlay_supervisor;
    std::function<bool()> can_create_event_tap;
    std::function<void()> prompt_accessibility;
    std::function<Result<void, std::error_code>(const std::filesystem::path&)> schedule_relaunch;
    // Installs the listeners; empty: install_signal_handlers.
    std::function<TerminationSignals(const asio::any_io_executor&)> signals;
    // The armed session; empty: the stand-in below.
    std::function<asio::awaitable<void>(ArmingContext)> armed_session;
};

// Arms at once, re-arms on a matching record, or runs the dormant wait.
asio::awaitable<std::optional<ArmingContext>> await_arming(ArmingContext context,
                                                           const LifecyclePorts& ports);

// The whole core: start-up, the decision, arming and the armed session.
asio::awaitable<void> run_lifecycle(ArmingSender arming, core::config::Config settings,
                                    StopRequestReceiver stop_requests, LifecyclePorts ports = {});

// Starts "quilmet-overlay-supervisor" over the first helper candidate that is a regular file.
void start_overlay_supervisor();

// Until the armed session is built: waits for a termination signal or a stop request and ends the
// process as the armed session would.
asio::awaitable<void> run_armed_session_stand_in(ArmingContext context);

}  // namespace quilmet::agent::lifecycle
