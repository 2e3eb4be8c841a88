#pragma once
// The gesture watcher: one capture session for every device of the capture plan, run by the
// capture manager with the gesture role. The role stops a session when its device leaves the
// plan, when the capture part of its entry changes, or while an exclusive receiver claim is
// pending; it starts a new one once the old has ended; and before it acknowledges a stop it
// gives back to the firmware every control an ended session left diverted.
//
// Everything runs on the watcher's own single-threaded run time: the manager, the role, and the
// forwarder and session task of every session (both detached; a session ends through its stop
// signal only).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "quilmet/agent-core/orchestrator/capture_plan.hpp"
#include "quilmet/agent-core/watchers/capture_manager.hpp"
#include "quilmet/agent-core/watchers/gesture_dispatch.hpp"
#include "quilmet/agent-core/watchers/gesture_sessions.hpp"
#include "quilmet/agent-core/watchers/shutdown.hpp"
#include "quilmet/agent-core/watchers/threads.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::agent_core::watchers {

// The gesture role's state. The session table lives in the dispatch (`dispatch.sessions`).
struct GestureWatcherState {
    GestureDispatch dispatch;
    ReceiverLeaseCache lease;
    CaptureEventSender events;
    CaptureSessionEnv env;
    asio::any_io_executor executor;  // where sessions and forwarders are spawned
};

// Refresh, prune, restore and start passes; waits only while a restoration runs.
asio::awaitable<void> reconcile_gesture_sessions(GestureWatcherState& state,
                                                 std::shared_ptr<const orchestrator::CapturePlan> plan,
                                                 device::ReceiverClaimCounts claims);
// A session for the entry, or, without a lease, an idle slot retried a second after `now`.
void start_gesture_session(GestureWatcherState& state, const orchestrator::CapturePlanEntry& entry,
                           runtime::Instant now);
// The earliest restore_due of a pending slot or retry_at of an idle one.
std::optional<runtime::Instant> next_gesture_deadline(const GestureSessions& sessions);
bool has_pending_restoration(const GestureSessions& sessions);
void mark_pending_restorations_due(GestureSessions& sessions, runtime::Instant now);
// Stops every session, dispatches until none is active, then restores what they left diverted,
// retrying every second (after device I/O resumes). Gives up with a warning when the gate is gone
// while device I/O is suspended: no restoration could ever be made.
asio::awaitable<void> stop_gesture_sessions(GestureWatcherState& state, CaptureEventReceiver& events,
                                            const ClaimCountsReceiver& claims,
                                            const CapturePlanReceiver& plan);

// The gesture role as the capture manager drives it.
class GestureRole final : public CaptureRole<CaptureEvent, orchestrator::CapturePlan> {
  public:
    explicit GestureRole(GestureWatcherState state) : state_(std::move(state)) {}

    asio::awaitable<void> reconcile(std::shared_ptr<const orchestrator::CapturePlan> plan,
                                    device::ReceiverClaimCounts claims) override;
    bool dispatch(CaptureEvent event, bool io_resumed, const ClaimCountsReceiver& claims,
                  const PlanReceiver& plan) override;
    std::optional<runtime::Instant> next_deadline() const override;
    bool has_pending_restoration() const override;
    void mark_pending_restorations_due(runtime::Instant now) override;
    asio::awaitable<void> stop(EventReceiver& events, const ClaimCountsReceiver& claims,
                               const PlanReceiver& plan) override;

    GestureWatcherState& state() { return state_; }

  private:
    GestureWatcherState state_;
};

// What the armed session hands the gesture watcher.
struct GestureWatcherInputs {
    GestureDispatch dispatch;
    CapturePlanReceiver plan;
    CaptureSessionEnv env;
    ClaimCountsReceiver claims;
};

// Builds the role around a new event channel, a fresh channel-change subscription and a second
// gate receiver, and runs the manager: false after an orderly stop, true when an input's
// publisher went away.
asio::awaitable<bool> start_gesture_watcher(GestureWatcherInputs inputs, StopReceiver stop);

// The gesture watcher as a role watcher operation (its inputs are used by the one call).
RoleWatcherOperation gesture_watcher_operation(GestureWatcherInputs inputs);

}  // namespace quilmet::agent_core::watchers
