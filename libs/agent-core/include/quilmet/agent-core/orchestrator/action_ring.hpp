#pragma once
// The action ring's shared state: the open ring session behind its lock, and the invocation the
// overlay helper follows. The lifecycle opens and expires sessions; the RPC handlers hover,
// activate and cancel them. Every change of the session is published through
// publish_context_if_changed, which wakes observers only when the visible ring differs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "quilmet/core/binding/action.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/ipc/records.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/watch.hpp"

namespace quilmet::agent_core::orchestrator {

// A session open strictly longer than this is closed.
inline constexpr std::chrono::seconds RING_SESSION_LIFETIME{18};

// What an occupied slot does when chosen.
struct RingSessionSlot {
    core::binding::Action action;
    friend bool operator==(const RingSessionSlot&, const RingSessionSlot&) = default;
};

// One open ring.
struct RingSession {
    std::uint64_t id = 0;    // quoted by the overlay helper in every call about this ring
    std::string device_key;  // the configuration key of the device the ring was opened for
    runtime::Instant shown_at{};
    std::string target_app;  // the application the action's pointer target must still match
    std::optional<core::hid::DeviceRoute> route;     // the device that plays haptic cues; none: no cues
    std::map<ipc::RingSlot, RingSessionSlot> slots;  // occupied slots only
    std::optional<ipc::RingSlot> hovered;
    ipc::ActionRingInvocation invocation;  // what the helper shows; its invocation_id is `id`
};

// Strictly more than the lifetime since shown_at; a `now` before shown_at counts as no time.
bool ring_session_expired(const RingSession& session, runtime::Instant now);

// The published ring: none while no ring is open. `generation` moves by one with every change.
struct PublishedRing {
    std::optional<ipc::ActionRingInvocation> invocation;
    std::uint64_t generation = 0;
    friend bool operator==(const PublishedRing&, const PublishedRing&) = default;
};
using PublishedRingReceiver = runtime::WatchReceiver<PublishedRing>;

struct ActionRingRuntime {
    explicit ActionRingRuntime(const runtime::Clock& clock = runtime::real_clock()) : clock(&clock) {}
    ActionRingRuntime(const ActionRingRuntime&) = delete;
    ActionRingRuntime& operator=(const ActionRingRuntime&) = delete;

    // Lock order: session_mutex, then the watch's own lock.
    runtime::WatchSender<PublishedRing> invocation{PublishedRing{}};
    std::mutex session_mutex;
    std::optional<RingSession> session;  // under session_mutex
    const runtime::Clock* clock;         // what expiry is measured on
    // The id of the next ring opened; from 1, so a helper that has seen no ring names none.
    std::atomic<std::uint64_t> next_invocation{1};
};

// The caller holds session_mutex. Publishes the session's invocation (none without a session)
// when it differs from the published one; an equal one changes nothing and wakes nobody.
void publish_context_if_changed(ActionRingRuntime& ring, const std::optional<RingSession>& session);

// Takes the session lock, closes an expired session, publishes; true while a session stays open
// with at least one occupied slot.
bool publish_context_locked(ActionRingRuntime& ring);

}  // namespace quilmet::agent_core::orchestrator
