#pragma once
// The handlers of the methods about the agent as a whole: the views of the published status, the
// wait for its next change, the configuration reload, the Accessibility prompt, the event monitor
// and the run's identity.

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "quilmet/agent/server.hpp"
#include "quilmet/ipc/agent.hpp"

namespace quilmet::agent::server {

namespace rq = ipc::request;
namespace rs = ipc::response;

// The longest an observe waits for a change.
inline constexpr std::chrono::seconds OBSERVE_WAIT{20};

// Copies of the published value, taken under its read lock.
rs::Status handle_status(const ServerHandles& handles);
rs::Inventory handle_inventory(const ServerHandles& handles);  // receivers only
rs::Snapshot handle_snapshot(const ServerHandles& handles);

// At once when the published generation differs from `since`; otherwise at its next change, or
// after OBSERVE_WAIT on the handles' clock with the value as it stands.
asio::awaitable<rs::Observe> handle_observe(ServerHandles handles, rq::Observe request);

// Reads config.toml again; a file that cannot be used changes nothing and answers its error text.
// Otherwise applies it under the shared state's lock, ends the presses in progress, removes the
// old launch agents, and posts the icon job, then (with the language applied) the menu job.
asio::awaitable<rs::ReloadConfig> handle_reload_config(ServerHandles handles);

// Asks the system for its prompt; the answer comes later through the Accessibility watcher.
rs::RequestAccessibilityPrompt handle_request_accessibility_prompt();

// Marks the monitor polled and takes what it queued, oldest first.
rs::PollEventMonitor handle_poll_event_monitor(const ServerHandles& handles);

rs::Identity handle_identity();

// The handler of one of these methods; nothing for the others, and for the status views while
// the handles have no published status.
std::optional<asio::awaitable<std::optional<ipc::AgentResponse>>> state_method(
    const ServerHandles& handles, const ipc::AgentRequest& request);

}  // namespace quilmet::agent::server
