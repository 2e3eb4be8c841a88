#pragma once
// The three role watchers (gesture, host switch, keyboard) as one set, and their stop by request
// and acknowledgement: the stopper sends the stop request, then waits until the watcher says it
// has ended (the gesture and keyboard watchers only after their pending firmware restoration).

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "quilmet/agent-core/watchers/threads.hpp"
#include "quilmet/runtime/channel.hpp"

namespace quilmet::agent_core::watchers {

inline constexpr std::string_view kShutdownTarget = "quilmet_agent_core::watchers::shutdown";

// What the starting side keeps of one role watcher; the thread itself is detached.
struct WatcherHandle {
    runtime::OneshotSender<StopRequest> stop_request;
    runtime::OneshotReceiver<bool> completion;  // ended_before_request
};

struct RoleWatcherSet {
    WatcherHandle gesture;
    WatcherHandle host_switch;
    WatcherHandle keyboard;
};

enum class WatcherStopOutcome : std::uint8_t { Graceful, EndedBeforeRequest, Unacknowledged };

// The watcher operation of each role, with the role's inputs already captured.
struct RoleWatcherOperations {
    RoleWatcherOperation gesture;
    RoleWatcherOperation host_switch;
    RoleWatcherOperation keyboard;
};

// Starts gesture, host switch and keyboard in this order. A role whose thread cannot start is
// warned about ("could not start the watcher's worker thread") and gets a completion that already
// holds true. Then drops what `field` held and stores the new set there.
void spawn_role_watchers(std::optional<RoleWatcherSet>& field, RoleWatcherOperations operations,
                         const RunTimeBuilder& build = build_watcher_run_time);

// Sends the stop request at once, then waits for the completion without a time-out.
asio::awaitable<WatcherStopOutcome> stop_watcher_gracefully(WatcherHandle handle, std::string_view watcher);

// The three stops at once as "gesture", "host-switch" and "keyboard" (every request goes out
// before any wait); true only when all three are graceful.
asio::awaitable<bool> join_role_watcher_stops(RoleWatcherSet set);

}  // namespace quilmet::agent_core::watchers
