#pragma once
// The keyboard watcher's side of one keyboard key capture session: the task that runs the
// session and reports its end, and the dispatch of every message the watcher receives from its
// sessions. A key press, pulse or release becomes a button lifecycle event with the key's
// binding; the end of the current session becomes the ended slot that the watcher uses to delay
// its re-arm and to give the keys back to the firmware.
//
// Everything here runs on the keyboard watcher's own single-threaded run time; the slot takes no
// lock.

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quilmet/agent-core/orchestrator/capture_plan.hpp"
#include "quilmet/agent-core/runtime/lifecycle.hpp"
#include "quilmet/agent-core/watchers/capture_manager.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/receiver_access.hpp"
#include "quilmet/device/session/capture_input.hpp"
#include "quilmet/device/session/capture_loop.hpp"
#include "quilmet/device/session/keyboard.hpp"
#include "quilmet/device/session/restore.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/task.hpp"
#include "quilmet/runtime/watch.hpp"

namespace quilmet::agent_core::watchers {

inline constexpr std::string_view kKeyboardWatcherTarget = "quilmet_agent_core::watchers::keyboard";

using input_runtime::SessionKey;
using KeyboardPlan = std::optional<orchestrator::KeyboardCapturePlan>;
using KeyboardPlanReceiver = runtime::WatchReceiver<KeyboardPlan>;
using KeyboardClaimReceiver = runtime::WatchReceiver<device::ReceiverClaimCounts>;

// What the keyboard watcher's sessions send it.
struct KeyboardInput {
    // One input of a session, as the session produced it.
    struct Capture {
        device::CaptureInput event;
        SessionKey key;
    };
    // The session has finished; what it left diverted, if anything.
    struct SessionEnded {
        std::optional<device::CaptureRestore> pending;
        SessionKey key;
    };
    std::variant<Capture, SessionEnded> value;
};
using KeyboardInputSender = runtime::UnboundedSender<KeyboardInput>;
using KeyboardInputReceiver = runtime::Receiver<KeyboardInput>;

// The watcher's one session.
struct KeyboardSessionSlot {
    struct Idle {};
    // A session runs and its keys are dispatched.
    struct Live {
        device::CaptureStopSender stop;
        std::string key;
        orchestrator::BindingMap bindings;
        core::hid::DeviceRoute route;
        device::KeyboardKeyMap controls;
        SessionKey session;
    };
    // Its stop was sent; its keys are still dispatched until it ends.
    struct Stopping {
        std::string key;
        orchestrator::BindingMap bindings;
        core::hid::DeviceRoute route;
        device::KeyboardKeyMap controls;
        SessionKey session;
    };
    struct PendingRestore {
        device::CaptureRestore record;
        runtime::Instant restore_due;
    };
    // The session is over: what it left to restore, and when the next one may be armed.
    struct Ended {
        std::optional<PendingRestore> pending;
        std::optional<runtime::Instant> rearm_at;
    };
    std::variant<Idle, Live, Stopping, Ended> state;

    bool is_idle() const { return std::holds_alternative<Idle>(state); }
    // The session of a Live or Stopping slot; null otherwise.
    const SessionKey* session() const;
    // Sends a Live slot's stop and makes it Stopping; false for any other state.
    bool request_stop();
};

// The dispatch state, owned by the watcher and handed over by exclusive reference.
struct KeyboardDispatch {
    input_runtime::ButtonLifecycle lifecycle;
    KeyboardSessionSlot slot;
    const runtime::Clock* clock = &runtime::real_clock();
};

// What the session should be, copied out of the published key plan.
struct KeyboardDispatchSettings {
    core::hid::DeviceRoute route;
    device::KeyboardKeyMap controls;
    std::string key;
    orchestrator::BindingMap bindings;
};

// None while an exclusive receiver claim is pending or no keyboard plan is published.
std::optional<KeyboardDispatchSettings> snapshot_keyboard_dispatch_settings(
    const device::ReceiverClaimCounts& claims, const KeyboardPlan& plan);

// Acts on a Live slot only: no settings, another route or other keys stop the session (Stopping,
// stop sent, its lifecycles cancelled); other key text or bindings are taken over in place, with
// the lifecycles of the old session key cancelled.
void refresh_keyboard_dispatch_settings(KeyboardSessionSlot& slot,
                                        const std::optional<KeyboardDispatchSettings>& settings,
                                        const input_runtime::ButtonLifecycle& lifecycle);

// Handles one message; true exactly when it ended the current session. `io_resumed` is the
// caller's reading of the device I/O gate; the receivers are only read.
bool dispatch_keyboard_input(KeyboardDispatch& dispatch, KeyboardInput input, bool io_resumed,
                             const KeyboardClaimReceiver& claims, const KeyboardPlanReceiver& plan);

// The device steps of the keyboard watcher; tests put fakes here.
struct KeyboardSessionSteps {
    std::function<asio::awaitable<device::CaptureSessionResult>(
        core::hid::DeviceRoute, device::CaptureInputSender, device::CaptureResources, device::KeyboardKeyMap)>
        run_session;
    std::function<asio::awaitable<std::optional<device::CaptureRestore>>(device::CaptureRestore,
                                                                         const device::ChannelRouteTable&)>
        restore;
};

// The real key capture session and restoration.
std::shared_ptr<const KeyboardSessionSteps> device_keyboard_session_steps();

// What one keyboard session task owns from its start.
struct KeyboardSessionTask {
    core::hid::DeviceRoute route;
    device::KeyboardKeyMap keys;
    device::CaptureInputSender captures;
    device::CaptureResources resources;
    std::shared_ptr<const KeyboardSessionSteps> steps;
    runtime::JoinHandle<void> forwarder;
    KeyboardInputSender inputs;
    SessionKey session;
    device::ReceiverAccessLease lease;
};

// Runs the session to its end as a supervised worker (a failure logged at debug level, "keyboard
// capture session ended"), waits for the session's forwarder so that every key is queued first,
// sends one SessionEnded (nothing pending when the session panicked), and only then gives the
// receiver lease back.
asio::awaitable<void> run_keyboard_capture_session(KeyboardSessionTask task);

}  // namespace quilmet::agent_core::watchers
