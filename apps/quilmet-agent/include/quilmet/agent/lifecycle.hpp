#pragma once
// The core's lifecycle: start the input runtime, then arm at once or wait dormant for a client
// that wants the agent armed; once armed, run the armed session.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quilmet/agent/lifecycle/session.hpp"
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

// Listens for SIGTERM, then SIGINT, on the executor for the life of the returned receiver's
// channel. A failure logs "could not install signal handler".
TerminationSignals install_signal_handlers(const asio::any_io_executor& executor);
// The same for the given signals, in order; one that cannot be listened for is left out.
TerminationSignals install_signal_handlers(const asio::any_io_executor& executor, std::span<const int> numbers);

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
    // The armed session; empty: run_armed_session.
    std::function<asio::awaitable<void>(ArmedSessionInputs)> armed_session;
};

// Arms at once, re-arms on a matching record, or runs the dormant wait.
asio::awaitable<std::optional<ArmingContext>> await_arming(ArmingContext context,
                                                           const LifecyclePorts& ports);

// The whole core: start-up, the decision, arming and the armed session.
asio::awaitable<void> run_lifecycle(ArmingSender arming, core::config::Config settings,
                                    StopRequestReceiver stop_requests, LifecyclePorts ports = {});

// The first candidate whose metadata, following links, says regular file; unreadable ones are
// skipped silently.
std::optional<std::filesystem::path> choose_overlay_helper(
    const std::vector<std::filesystem::path>& candidates);

// Starts "quilmet-overlay-supervisor" over the chosen helper, or logs why the overlay is disabled.
void start_overlay_supervisor(const std::vector<std::filesystem::path>& candidates);
// Over find_overlay_helper's candidates.
void start_overlay_supervisor();

}  // namespace quilmet::agent::lifecycle
