/*
 * Supplies the pieces that the dispatcher and the watcher build on. A plan entry is split into the
 * part that fixes a session and the settings that may change under it. A slot goes from Running to
 * Ended, by way of StopRequested when a stop was asked for, and an Ended slot can hold a
 * restoration record, a re-arm instant or both. Session and restoration are reached through
 * GestureCaptureSteps, so the callers do not name the device functions.
 */
#include "quilmet/agent-core/watchers/gesture_sessions.hpp"

#include <asio/use_awaitable.hpp>
#include <utility>
#include <vector>

#include "quilmet/agent-core/watchers/gesture.hpp"

namespace quilmet::agent_core::watchers {

namespace {

bool same_controls(const device::CaptureControlsPlan& a, const device::CaptureControlsPlan& b) {
    return a.gesture_cids == b.gesture_cids && a.native_gesture_controls == b.native_gesture_controls &&
           a.diverted_controls == b.diverted_controls && a.divert_thumbwheel == b.divert_thumbwheel;
}

// The feed is held by reference across the await, so it must outlive the restoration.
asio::awaitable<std::optional<device::CaptureRestore>> restore_on_device(
    device::CaptureRestore record, const device::ChannelRouteTable& feed) {
    co_return co_await device::restore_captured_controls(std::move(record), feed);
}

}  // namespace

// The slot keeps this as a snapshot of what its session was started with, for same_capture_part to
// compare with later plans.
GestureCapturePart capture_part(const orchestrator::CapturePlanEntry& entry) {
    return GestureCapturePart{entry.key, entry.route, entry.generation, entry.capture};
}

CaptureDispatchSettings dispatch_settings(const orchestrator::CapturePlanEntry& entry) {
    // The values go by position, so their order must follow the struct's declaration.
    return CaptureDispatchSettings{core::hid::fmt_device_route(entry.route),
                                   entry.device_key,
                                   entry.pointer_context,
                                   entry.bindings,
                                   entry.gesture_tables,
                                   entry.native_gesture_tables,
                                   entry.thumbwheel_sensitivity};
}

bool same_capture_part(const GestureCapturePart& part, const orchestrator::CapturePlanEntry& entry) {
    return part.key == entry.key && part.route == entry.route && part.generation == entry.generation &&
           same_controls(part.controls, entry.capture);
}

const SessionKey* GestureSessionSlot::session() const {
    if (const auto* running = std::get_if<Running>(&state)) return &running->session;
    if (const auto* stopping = std::get_if<StopRequested>(&state)) return &stopping->session;
    return nullptr;
}

// The object is not const here, so the cast only takes off the const that as_const added, and the
// choice by state is written once.
SessionKey* GestureSessionSlot::session() {
    return const_cast<SessionKey*>(std::as_const(*this).session());
}

// Gives false and sends nothing when the slot is already stopping or has ended, so callers may ask
// again freely.
bool GestureSessionSlot::request_stop() {
    auto* running = std::get_if<Running>(&state);
    if (running == nullptr) return false;
    // A session whose task has already gone reads the closed channel the same way.
    (void)std::move(running->stop).send(std::monostate{});
    // Settings and session move along, because inputs go on being dispatched until the end event
    // arrives. The new state is complete before the assignment destroys the Running value it came
    // from.
    StopRequested stopping{std::move(running->capture), std::move(running->settings),
                           std::move(running->session)};
    state = std::move(stopping);
    return true;
}

std::shared_ptr<const GestureCaptureSteps> device_gesture_capture_steps() {
    static const auto steps = std::make_shared<const GestureCaptureSteps>(GestureCaptureSteps{
        run_logged_gesture_session,
        restore_on_device,
    });
    return steps;
}

asio::awaitable<void> restore_gesture_captures(runtime::Instant cutoff, GestureSessions& sessions,
                                               const device::ChannelRouteTable& feed,
                                               const GestureCaptureSteps& steps,
                                               const runtime::Clock& clock) {
    // Keys are collected first, because the loop below takes nodes out of the map and puts slots
    // back.
    std::vector<std::string> due;
    for (const auto& [key, slot] : sessions) {
        const auto* ended = std::get_if<GestureSessionSlot::Ended>(&slot.state);
        if (ended != nullptr && ended->pending_restore && ended->pending_restore->restore_due <= cutoff) {
            due.push_back(key);
        }
    }
    for (auto& key : due) {
        // Nothing else runs on the watcher's task meanwhile: the slot is still the pending one.
        auto node = sessions.extract(key);
        auto& ended = std::get<GestureSessionSlot::Ended>(node.mapped().state);
        auto retry_at = ended.retry_at;
        auto record = std::move(ended.pending_restore->record);
        // Whatever could not be restored comes back in left and is stored with a new due time,
        // counted from the end of this attempt and not from cutoff. With nothing left, the slot
        // returns only if a re-arm instant was waiting; otherwise the key stays out of the map and
        // the device may start at once.
        auto left = co_await steps.restore(std::move(record), feed);
        if (left) {
            sessions.insert_or_assign(
                std::move(key),
                GestureSessionSlot{GestureSessionSlot::Ended{
                    PendingRestore{std::move(*left), clock.now() + kCaptureRetryDelay}, retry_at}});
        } else if (retry_at) {
            sessions.insert_or_assign(std::move(key),
                                      GestureSessionSlot{GestureSessionSlot::Ended{std::nullopt, retry_at}});
        }
    }
}

// Ends when the receive yields nothing. A failed send is ignored, so the session's inputs go on
// being drained.
asio::awaitable<void> forward_session_inputs(std::string device_key, device::CaptureInputReceiver inputs,
                                             CaptureEventSender events, SessionKey session) {
    for (;;) {
        auto input = co_await inputs.async_recv(asio::use_awaitable);
        if (!input) co_return;
        (void)events.send(CaptureEvent{CaptureEvent::Capture{device_key, *input, session}});
    }
}

}  // namespace quilmet::agent_core::watchers
