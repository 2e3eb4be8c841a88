#include "quilmet/agent-core/watchers/shutdown.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <string>
#include <tuple>
#include <utility>

#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::watchers {

namespace {

WatcherHandle start_role(std::string_view thread_name, RoleWatcherOperation operation, const RunTimeBuilder& build) {
    auto [stop_tx, stop_rx] = runtime::oneshot<StopRequest>();
    auto [done_tx, done_rx] = runtime::oneshot<bool>();
    auto started = spawn_watcher_thread(std::string(thread_name),
                                        role_watcher_body(std::move(operation), std::move(stop_rx), std::move(done_tx)),
                                        build);
    if (!started) {
        log::warn(kShutdownTarget, "could not start the watcher's worker thread",
                  {{"error", started.error()}, {"watcher", thread_name}});
        auto [ack_tx, ack_rx] = runtime::oneshot<bool>();
        (void)std::move(ack_tx).send(true);
        done_rx = std::move(ack_rx);
    }
    return WatcherHandle{std::move(stop_tx), std::move(done_rx)};
}

// A stop whose request has gone out: waits for and judges the acknowledgement.
asio::awaitable<WatcherStopOutcome> await_completion(runtime::OneshotReceiver<bool> completion,
                                                     std::string_view watcher) {
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    std::optional<bool> ended_before_request = co_await completion.async_recv(token);
    if (ec) throw std::system_error(ec);  // cancelled by the caller's deadline
    if (!ended_before_request) {
        log::warn(kShutdownTarget, "watcher ended without acknowledging its completion",
                  {{"error", runtime::TryRecvError::Closed}, {"watcher", watcher}});
        co_return WatcherStopOutcome::Unacknowledged;
    }
    if (*ended_before_request) {
        log::warn(kShutdownTarget, "watcher ended before its graceful stop request", {{"watcher", watcher}});
        co_return WatcherStopOutcome::EndedBeforeRequest;
    }
    co_return WatcherStopOutcome::Graceful;
}

void send_stop(WatcherHandle& handle) {
    // A watcher that already dropped its receiver tells what happened through its completion.
    (void)std::move(handle.stop_request).send(StopRequest{});
}

}  // namespace

void spawn_role_watchers(std::optional<RoleWatcherSet>& field, RoleWatcherOperations operations,
                         const RunTimeBuilder& build) {
    WatcherHandle gesture = start_role(kGestureWatcherThread, std::move(operations.gesture), build);
    WatcherHandle host_switch = start_role(kHostSwitchWatcherThread, std::move(operations.host_switch), build);
    WatcherHandle keyboard = start_role(kKeyboardWatcherThread, std::move(operations.keyboard), build);
    field.reset();
    field.emplace(RoleWatcherSet{std::move(gesture), std::move(host_switch), std::move(keyboard)});
}

asio::awaitable<WatcherStopOutcome> stop_watcher_gracefully(WatcherHandle handle, std::string_view watcher) {
    send_stop(handle);
    co_return co_await await_completion(std::move(handle.completion), watcher);
}

asio::awaitable<bool> join_role_watcher_stops(RoleWatcherSet set) {
    // All three are asked first, so they stop side by side; their answers are then taken one
    // after another. A parallel group here would race with itself on the core's thread pool,
    // where one branch can complete on another thread while the group is still starting the next.
    send_stop(set.gesture);
    send_stop(set.host_switch);
    send_stop(set.keyboard);
    auto gesture = await_completion(std::move(set.gesture.completion), "gesture");
    const WatcherStopOutcome a = co_await std::move(gesture);
    auto host_switch = await_completion(std::move(set.host_switch.completion), "host-switch");
    const WatcherStopOutcome b = co_await std::move(host_switch);
    auto keyboard = await_completion(std::move(set.keyboard.completion), "keyboard");
    const WatcherStopOutcome c = co_await std::move(keyboard);
    co_return a == WatcherStopOutcome::Graceful && b == WatcherStopOutcome::Graceful &&
        c == WatcherStopOutcome::Graceful;
}

}  // namespace quilmet::agent_core::watchers
