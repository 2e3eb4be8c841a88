#pragma once
// What arming hands to the armed session, and the session itself.

#include <asio/awaitable.hpp>
#include <optional>

#include "quilmet/agent-core/watchers/shutdown.hpp"
#include "quilmet/agent/lifecycle/stop_request.hpp"
#include "quilmet/agent/startup.hpp"
#include "quilmet/runtime/channel.hpp"

namespace quilmet::agent::lifecycle {

// Termination signals (SIGTERM, SIGINT) as they are delivered; a signal whose handler could not
// be installed never shows up here.
using TerminationSignals = runtime::Receiver<int>;

struct ArmedSessionInputs {
    startup::InputRuntime runtime;  // its client-declaration receiver already dropped
    std::optional<agent_core::watchers::RoleWatcherSet> role_watchers;  // empty on entry
    StopRequestReceiver stop_requests;
    TerminationSignals signals;
    bool capture_mouse_events = false;
};

// Runs for the rest of the process: every way out of it ends the process.
asio::awaitable<void> run_armed_session(ArmedSessionInputs inputs);

}  // namespace quilmet::agent::lifecycle
