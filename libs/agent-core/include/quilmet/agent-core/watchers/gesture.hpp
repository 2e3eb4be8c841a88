#pragma once
// The task the gesture watcher spawns for each captured device: it runs the device's gesture
// capture session, waits for the watcher's input-forwarding task of that session and reports
// the end back to the watcher. The two values and the shared reference belong to the watcher;
// the task only carries them.

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/session/gesture.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/task.hpp"

namespace quilmet::agent_core {

inline constexpr std::string_view kGestureWatcherTarget = "quilmet_agent_core::watchers::gesture";

// What run_gesture_capture_session takes.
struct GestureSessionInputs {
    core::hid::DeviceRoute route;
    device::CaptureControlsPlan plan;
    device::CaptureInputSender inputs;
    device::CaptureResources resources;
};

// The end message: the watcher's first value, what the session left to restore, its second value.
template <class First, class Second>
struct CaptureSessionEnd {
    First first;
    std::optional<device::CaptureRestore> pending;
    Second second;
};

// Runs the session; a failure before the loop is logged ("capture session ended") and only what
// its restore left pending is kept.
asio::awaitable<std::optional<device::CaptureRestore>> run_logged_gesture_session(GestureSessionInputs session);

// Waits for the input-forwarding task; logs a panic or a cancellation.
asio::awaitable<void> join_input_forwarder(runtime::JoinHandle<void>& forwarder);

template <class First, class Second>
asio::awaitable<void> run_capture_task(GestureSessionInputs session, runtime::JoinHandle<void> forwarder,
                                       runtime::UnboundedSender<CaptureSessionEnd<First, Second>> ends, First first,
                                       Second second, std::shared_ptr<const void> held) {
    auto pending = co_await run_logged_gesture_session(std::move(session));
    co_await join_input_forwarder(forwarder);
    // A watcher that no longer receives loses the message silently.
    (void)ends.send(CaptureSessionEnd<First, Second>{std::move(first), std::move(pending), std::move(second)});
    { [[maybe_unused]] auto last = std::move(ends); }
    held.reset();
}

}  // namespace quilmet::agent_core
