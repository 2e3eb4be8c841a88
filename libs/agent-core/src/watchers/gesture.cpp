/*
 * Runs one capture session to its end and reports that end as an event. run_capture_task waits for
 * the session step, then for the input forwarder, and only then sends SessionEnded. The forwarder
 * writes to the same event channel, so this order puts the end behind the inputs it forwarded.
 */
#include "quilmet/agent-core/watchers/gesture.hpp"

#include <fmt/format.h>

#include <asio/use_awaitable.hpp>

#include "quilmet/agent-core/watchers/supervise.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core {

asio::awaitable<std::optional<device::CaptureRestore>> run_logged_gesture_session(GestureSessionInputs session) {
    auto result = co_await device::run_gesture_capture_session(std::move(session.route), std::move(session.plan),
                                                               std::move(session.inputs),
                                                               std::move(session.resources));
    if (result) co_return std::move(result).value();
    // A failed session still hands back the restoration record it left, so the caller can retry
    // it; the error itself is only logged.
    auto failure = std::move(result).error();
    log::debug(kGestureWatcherTarget, "capture session ended", {{"error", fmt::format("{}", failure.error)}});
    co_return std::move(failure.pending);
}

asio::awaitable<void> join_input_forwarder(runtime::JoinHandle<void>& forwarder) {
    // A failed join is logged and goes no further: the session's result is already in hand and
    // must still be reported.
    auto outcome = co_await forwarder.async_join(asio::use_awaitable);
    if (auto failure = runtime::join_failure_text(outcome)) {
        log::debug(kGestureWatcherTarget, "capture input forwarder ended unexpectedly", {{"error", *failure}});
    }
}

asio::awaitable<void> run_capture_task(GestureSessionInputs session, runtime::JoinHandle<void> forwarder,
                                       watchers::CaptureEventSender events, std::string device_key,
                                       watchers::SessionKey key, std::shared_ptr<const void> held,
                                       std::shared_ptr<const watchers::GestureCaptureSteps> steps) {
    // A session that panics is reported like any other end, with nothing left pending.
    auto running = steps->run_session(std::move(session));
    auto outcome = co_await watchers::join_worker(std::move(running));
    std::optional<device::CaptureRestore> pending;
    using Completed = runtime::TaskCompleted<std::optional<device::CaptureRestore>>;
    if (auto* completed = std::get_if<Completed>(&outcome)) pending = std::move(completed->value);
    co_await join_input_forwarder(forwarder);
    // A watcher that no longer receives loses the message silently.
    watchers::CaptureEvent ended{
        watchers::CaptureEvent::SessionEnded{std::move(device_key), std::move(pending), std::move(key)}};
    (void)events.send(std::move(ended));
    { [[maybe_unused]] auto last = std::move(events); }
    // Released last, so that this task's share of the lease covers the session, the forwarder and
    // the sending of the end event.
    held.reset();
}

}  // namespace quilmet::agent_core
