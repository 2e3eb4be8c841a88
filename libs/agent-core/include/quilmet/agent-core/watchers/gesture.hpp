#pragma once
// The task the gesture watcher spawns for each captured device: it runs the device's gesture
// capture session, waits for the watcher's input-forwarding task of that session and reports
// the end back to the watcher. The device key, the session's key and the shared reference belong
// to the watcher; the task only carries them.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quilmet/agent-core/watchers/gesture_sessions.hpp"
#include "quilmet/device/session/gesture.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/task.hpp"

namespace quilmet::agent_core {

inline constexpr std::string_view kGestureWatcherTarget = "quilmet_agent_core::watchers::gesture";

using watchers::GestureSessionInputs;

// Runs the session; a failure before the loop is logged ("capture session ended") and only what
// its restore left pending is kept.
asio::awaitable<std::optional<device::CaptureRestore>> run_logged_gesture_session(
    GestureSessionInputs session);

// Waits for the input-forwarding task; logs a panic or a cancellation.
asio::awaitable<void> join_input_forwarder(runtime::JoinHandle<void>& forwarder);

// Runs the session through `steps` as a supervised worker, waits for the forwarder (so every input
// of the session is on the channel first), sends one SessionEnded (nothing pending when the
// session panicked), then lets go of the sender and of `held`.
asio::awaitable<void> run_capture_task(GestureSessionInputs session, runtime::JoinHandle<void> forwarder,
                                       watchers::CaptureEventSender events, std::string device_key,
                                       watchers::SessionKey key, std::shared_ptr<const void> held,
                                       std::shared_ptr<const watchers::GestureCaptureSteps> steps);

}  // namespace quilmet::agent_core
