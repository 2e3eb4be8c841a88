/*
 * Drops the action ring's session once it has outlived its lifetime and publishes the current
 * invocation, raising a generation number only when the published value changes.
 */
#include "quilmet/agent-core/orchestrator/action_ring.hpp"

namespace quilmet::agent_core::orchestrator {

bool ring_session_expired(const RingSession& session, runtime::Instant now) {
    // Returning early keeps a clock reading before shown_at from producing a negative age. An age
    // exactly equal to the lifetime still counts as alive.
    if (now <= session.shown_at) return false;
    return now - session.shown_at > RING_SESSION_LIFETIME;
}

void publish_context_if_changed(ActionRingRuntime& ring, const std::optional<RingSession>& session) {
    std::optional<ipc::ActionRingInvocation> next;
    if (session) next = session->invocation;
    ring.invocation.send_if_modified([&](PublishedRing& published) {
        // Field-wise: the id, every slot's position, icon, label and flag, and the target.
        if (published.invocation == next) return false;
        published.invocation = std::move(next);
        ++published.generation;
        return true;
    });
}

bool publish_context_locked(ActionRingRuntime& ring) {
    std::lock_guard lock(ring.session_mutex);
    // Expiry comes before publishing, so an outdated session is published as no invocation.
    if (ring.session && ring_session_expired(*ring.session, ring.clock->now())) ring.session.reset();
    publish_context_if_changed(ring, ring.session);
    return ring.session && !ring.session->slots.empty();
}

}  // namespace quilmet::agent_core::orchestrator
