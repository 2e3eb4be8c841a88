#pragma once
// The watcher threads: each watcher runs on a detached, named thread of its own. An asynchronous
// watcher gets one io_context, built on the starting thread (so every start failure comes back
// to the caller as a value), moved into the thread, and destroyed there once the watcher is done:
// destroying it drops every task still pending at its wait.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/detail/wait.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::agent_core::watchers {

// Every watcher thread, in the order they are started: the pairing watcher with the input
// runtime, the rest by the armed session (the three role watchers first).
inline constexpr std::string_view kPairingWatcherThread = "quilmet-pairing-watcher";
inline constexpr std::string_view kGestureWatcherThread = "quilmet-gesture-watcher";
inline constexpr std::string_view kHostSwitchWatcherThread = "quilmet-host-switch-watcher";
inline constexpr std::string_view kKeyboardWatcherThread = "quilmet-keyboard-watcher";
inline constexpr std::string_view kInventoryWatcherThread = "quilmet-inventory-watcher";
inline constexpr std::string_view kPointerContextThread = "quilmet-pointer-context";
inline constexpr std::string_view kCameraWatcherThread = "quilmet-camera-watcher";
inline constexpr std::string_view kAppWatcherThread = "quilmet-app-watcher";
inline constexpr std::string_view kAccessibilityWatcherThread = "quilmet-accessibility-watcher";
inline constexpr std::string_view kInputMonitoringWatcherThread = "quilmet-input-monitoring-watcher";

inline constexpr std::array<std::string_view, 10> kWatcherThreads = {
    kPairingWatcherThread,   kGestureWatcherThread,   kHostSwitchWatcherThread, kKeyboardWatcherThread,
    kInventoryWatcherThread, kPointerContextThread,   kCameraWatcherThread,     kAppWatcherThread,
    kAccessibilityWatcherThread, kInputMonitoringWatcherThread,
};

// A watcher's single-threaded run time.
using WatcherRunTime = std::unique_ptr<asio::io_context>;
// Builds a run time, or says why it could not.
using RunTimeBuilder = std::function<Result<WatcherRunTime, std::string>()>;
// The one-shot start of a watcher thread: runs once on the new thread with the run time.
using WatcherStart = runtime::detail::UniqueFunction<void(WatcherRunTime)>;

// A fresh io_context for one thread.
Result<WatcherRunTime, std::string> build_watcher_run_time();

// Builds the run time on the calling thread, then starts a detached thread called `name` that
// runs `start` once with it. On failure (the run time's or the thread's) `start` is destroyed
// here without running and the error's text comes back. Anything `start` throws is reported as
// "agent panicked: {}" and ends that thread only.
Result<void, std::string> spawn_watcher_thread(std::string name, WatcherStart start,
                                               const RunTimeBuilder& build = build_watcher_run_time);

// The stop request a role watcher is given, and its completion: `ended_before_request`.
using StopRequest = std::monostate;
using StopReceiver = runtime::OneshotReceiver<StopRequest>;
using CompletionSender = runtime::OneshotSender<bool>;

// A role's watcher operation, made from its stop receiver (its other inputs are captured): false
// after an orderly stop on request, true when it ended without one.
using RoleWatcherOperation = std::function<asio::awaitable<bool>(StopReceiver)>;

// The start closure of a role watcher thread. It blocks on the operation, destroys the run time
// (every task left on it with it), and only then sends the result on `completion`, ignoring a
// receiver that is gone. When the operation throws, the completion closes without a value.
WatcherStart role_watcher_body(RoleWatcherOperation operation, StopReceiver stop, CompletionSender completion);

// Completes at the deadline (at once for a past one); never completes without one. Cancellable.
asio::awaitable<void> retry_sleep(const runtime::Clock& clock, std::optional<runtime::Instant> deadline);

}  // namespace quilmet::agent_core::watchers
