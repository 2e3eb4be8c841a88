#pragma once
// The gesture watcher's session table and the messages its sessions send it. One slot per device
// key: a running session, one told to stop, or what an ended session left behind (controls still
// diverted in the firmware, and when the device may be armed again). Only the watcher's own task
// touches the table, so nothing here takes a lock.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "quilmet/agent-core/orchestrator/capture_plan.hpp"
#include "quilmet/agent-core/runtime/lifecycle.hpp"
#include "quilmet/agent-core/watchers/capture_manager.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/channel/route_table.hpp"
#include "quilmet/device/receiver_access.hpp"
#include "quilmet/device/session/capture_input.hpp"
#include "quilmet/device/session/capture_loop.hpp"
#include "quilmet/device/session/capture_state.hpp"
#include "quilmet/device/session/restore.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/device_io.hpp"
#include "quilmet/runtime/watch.hpp"

namespace quilmet::agent_core::watchers {

using input_runtime::SessionKey;
using CapturePlanReceiver = runtime::WatchReceiver<orchestrator::CapturePlan>;

// What a gesture session is armed with: a change of any of it means a new session.
struct GestureCapturePart {
    std::string key;
    core::hid::DeviceRoute route;
    std::uint64_t generation = 0;  // a device that came back re-arms
    device::CaptureControlsPlan controls;
};

// What the dispatch of a session's inputs reads; a change of it alone keeps the session.
struct CaptureDispatchSettings {
    std::string route_text;  // names the device's lifecycles and scroll state
    std::string device_key;  // its route-key text, which the actions it fires look the device up by
    std::optional<inject::PointerTarget> target;
    orchestrator::BindingMap bindings;
    orchestrator::GestureButtonMap gesture_tables;
    orchestrator::GestureButtonMap secondary_gesture_tables;  // consulted when the first has no entry
    std::uint8_t thumbwheel_sensitivity = 0;
};

GestureCapturePart capture_part(const orchestrator::CapturePlanEntry& entry);
CaptureDispatchSettings dispatch_settings(const orchestrator::CapturePlanEntry& entry);
// Compared without copying the entry.
bool same_capture_part(const GestureCapturePart& part, const orchestrator::CapturePlanEntry& entry);

// What an ended session left diverted, and from when it may be given back.
struct PendingRestore {
    device::CaptureRestore record;
    runtime::Instant restore_due;
};

struct GestureSessionSlot {
    // A session task runs for the device.
    struct Running {
        device::CaptureStopSender stop;
        GestureCapturePart capture;
        CaptureDispatchSettings settings;  // as of the last refresh
        SessionKey session;
    };
    // Its stop signal has fired; the watcher waits for its SessionEnded.
    struct StopRequested {
        GestureCapturePart capture;
        CaptureDispatchSettings settings;
        SessionKey session;
    };
    // Pending while `pending_restore` is set; otherwise idle, and armed again from `retry_at` on
    // (at once without it).
    struct Ended {
        std::optional<PendingRestore> pending_restore;
        std::optional<runtime::Instant> retry_at;
    };

    std::variant<Running, StopRequested, Ended> state;

    bool active() const { return !std::holds_alternative<Ended>(state); }
    bool pending() const {
        const auto* ended = std::get_if<Ended>(&state);
        return ended != nullptr && ended->pending_restore.has_value();
    }
    bool idle() const {
        const auto* ended = std::get_if<Ended>(&state);
        return ended != nullptr && !ended->pending_restore.has_value();
    }
    // The session of an active slot; null for an ended one.
    const SessionKey* session() const;
    SessionKey* session();
    // Running: fires the stop signal and becomes StopRequested (true). Anything else stays.
    bool request_stop();
};

// Device key text -> slot.
using GestureSessions = std::unordered_map<std::string, GestureSessionSlot>;

// The gesture watcher's event channel: the inputs of every session, and each session's end.
struct CaptureEvent {
    struct Capture {
        std::string device_key;
        device::CaptureInput event;
        SessionKey session;
    };
    struct SessionEnded {
        std::string device_key;
        std::optional<device::CaptureRestore> pending;  // what the session left diverted
        SessionKey session;
    };

    std::variant<Capture, SessionEnded> value;
};
using CaptureEventSender = runtime::UnboundedSender<CaptureEvent>;
using CaptureEventReceiver = runtime::Receiver<CaptureEvent>;

// What the capture session of one device is given.
struct GestureSessionInputs {
    core::hid::DeviceRoute route;
    device::CaptureControlsPlan plan;
    device::CaptureInputSender inputs;
    device::CaptureResources resources;
};

// The device steps of gesture capture; tests put fakes here. Each is called, and its awaitable
// awaited, while the steps object is alive.
struct GestureCaptureSteps {
    // The capture session of one device: resolves to what its own restore left diverted.
    std::function<asio::awaitable<std::optional<device::CaptureRestore>>(GestureSessionInputs)> run_session;
    // Nothing when complete, else the record back.
    std::function<asio::awaitable<std::optional<device::CaptureRestore>>(device::CaptureRestore,
                                                                         const device::ChannelRouteTable&)>
        restore;
};

// The real sessions (failures logged as "capture session ended") and restores.
std::shared_ptr<const GestureCaptureSteps> device_gesture_capture_steps();

// The handles every gesture capture session and every restoration need.
struct CaptureSessionEnv {
    // The inventory feed; its change notification is the channel-change signal.
    std::shared_ptr<device::ChannelRouteTable> feed;
    device::ReceiverAccess receiver_access;
    runtime::DeviceIoGateReceiver io_gate;
    // Passed through to each session: the cell naming the channel the session holds.
    std::shared_ptr<device::ActiveCapture> active_capture = std::make_shared<device::ActiveCapture>();
    std::shared_ptr<const GestureCaptureSteps> steps = device_gesture_capture_steps();
    const runtime::Clock* clock = &runtime::real_clock();
};

// Restores, one after another, every pending slot due at or before `cutoff`: a success leaves the
// slot idle with its `retry_at` (or removes it without one); a record handed back stays pending,
// due a second after the failure. The caller holds the shared lease throughout.
asio::awaitable<void> restore_gesture_captures(runtime::Instant cutoff, GestureSessions& sessions,
                                               const device::ChannelRouteTable& feed,
                                               const GestureCaptureSteps& steps, const runtime::Clock& clock);

// One session's forwarder: every input of its queue, in order, as a Capture event, until the
// session has dropped its sender and the queue is drained. A watcher gone loses the events.
asio::awaitable<void> forward_session_inputs(std::string device_key, device::CaptureInputReceiver inputs,
                                             CaptureEventSender events, SessionKey session);

}  // namespace quilmet::agent_core::watchers
