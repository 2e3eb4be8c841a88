/*
 * Brings the capture sessions into line with the plan and winds them down at the end. A reconcile
 * refreshes active slots, prunes ended ones, restores what is due and then starts sessions, in
 * that order. Session tasks run detached and report through the event channel, so an active slot
 * becomes Ended only once that event is dispatched. GestureRole puts these functions over one
 * GestureWatcherState, which start_gesture_watcher builds and hands to run_capture_manager.
 */
#include "quilmet/agent-core/watchers/gesture_watcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "quilmet/agent-core/watchers/gesture.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/take_once.hpp"
#include "quilmet/runtime/task.hpp"

namespace quilmet::agent_core::watchers {

namespace {

using orchestrator::CapturePlan;
using orchestrator::CapturePlanEntry;
using runtime::Instant;
using Ended = GestureSessionSlot::Ended;

const CapturePlanEntry* find_entry(const CapturePlan& plan, const std::string& key) {
    auto it = std::find_if(plan.begin(), plan.end(), [&](const CapturePlanEntry& e) { return e.key == key; });
    return it == plan.end() ? nullptr : &*it;
}

bool any_active(const GestureSessions& sessions) {
    return std::any_of(sessions.begin(), sessions.end(),
                       [](const auto& item) { return item.second.active(); });
}

// The same test as in restore_gesture_captures, so a lease is taken for restoring only when there
// is a record to restore.
bool any_due(const GestureSessions& sessions, Instant now) {
    return std::any_of(sessions.begin(), sessions.end(), [&](const auto& item) {
        const auto* ended = std::get_if<Ended>(&item.second.state);
        return ended != nullptr && ended->pending_restore && ended->pending_restore->restore_due <= now;
    });
}

// Pruned: an ended slot stays only while it is pending, or while its planned device waits for
// its re-arm instant.
void prune_ended(GestureSessions& sessions, const CapturePlan& plan) {
    for (auto it = sessions.begin(); it != sessions.end();) {
        auto* ended = std::get_if<Ended>(&it->second.state);
        if (ended == nullptr) {
            ++it;
            continue;
        }
        const bool planned = find_entry(plan, it->first) != nullptr;
        // A device that has left the plan loses its re-arm delay even if a pending record keeps
        // its slot, so it does not serve out an old delay when it is planned again.
        if (!planned) ended->retry_at.reset();
        const bool keep = ended->pending_restore || (planned && ended->retry_at);
        // The iterator is no longer valid after an erase, so the loop goes on from the one that
        // erase returns.
        it = keep ? std::next(it) : sessions.erase(it);
    }
}

bool may_start(const GestureSessions& sessions, const std::string& key, Instant now) {
    auto it = sessions.find(key);
    if (it == sessions.end()) return true;
    if (!it->second.idle()) return false;
    // std::get throws on another state, so this relies on idle() being true for Ended slots only.
    // The instant itself counts as reached: a retry_at equal to now may start.
    const auto& retry_at = std::get<Ended>(it->second.state).retry_at;
    return !retry_at || *retry_at <= now;
}

std::string pending_keys(const GestureSessions& sessions) {
    std::vector<std::string> keys;
    for (const auto& [key, slot] : sessions) {
        if (slot.pending()) keys.push_back(key);
    }
    // Sorted so that the text does not depend on the map's order.
    std::sort(keys.begin(), keys.end());
    return fmt::format("{}", fmt::join(keys, ", "));
}

}  // namespace

// Expects a key that may_start has let through, since the slot stored under it is replaced. It
// does not await, so the watcher's task cannot dispatch an event of the new session before its
// slot is in the map.
void start_gesture_session(GestureWatcherState& state, const CapturePlanEntry& entry, Instant now) {
    auto& sessions = state.dispatch.sessions;
    auto lease = take_receiver_lease(state.env.receiver_access, state.lease);
    if (!lease) {
        // With no lease nothing is spawned. The Ended slot carries only a re-arm instant, which
        // next_gesture_deadline then reports, so the start is tried again after the delay.
        sessions.insert_or_assign(entry.key,
                                  GestureSessionSlot{Ended{std::nullopt, now + kCaptureRetryDelay}});
        return;
    }
    CaptureDispatchSettings settings = dispatch_settings(entry);
    // The new epoch is what lets the dispatcher tell this session's events from those of an
    // earlier session on the same device.
    SessionKey key{std::make_shared<const std::string>(settings.route_text), next_capture_session_epoch()};
    auto [stop_tx, stop_rx] = runtime::oneshot<std::monostate>();
    auto [input_tx, input_rx] = runtime::unbounded_channel<device::CaptureInput>();

    auto forwarder = runtime::spawn_task(
        state.executor, forward_session_inputs(entry.key, std::move(input_rx), state.events, key));
    // The input sender moves into the session and no copy stays here, so the forwarder's channel
    // closes when the session lets go of it. run_capture_task depends on that when it joins the
    // forwarder.
    GestureSessionInputs session{entry.route, entry.capture, std::move(input_tx),
                                 device::CaptureResources{state.env.active_capture, state.env.feed,
                                                          state.env.io_gate, std::move(stop_rx)}};
    // Detached: the session reports its end on the event channel.
    (void)runtime::spawn_task(
        state.executor, run_capture_task(std::move(session), std::move(forwarder), state.events, entry.key,
                                         key, std::move(*lease), state.env.steps));
    sessions.insert_or_assign(
        entry.key, GestureSessionSlot{GestureSessionSlot::Running{std::move(stop_tx), capture_part(entry),
                                                                  std::move(settings), key}});
}

// The plan is taken by value, so the entries referred to below stay alive across the await.
asio::awaitable<void> reconcile_gesture_sessions(GestureWatcherState& state,
                                                 std::shared_ptr<const CapturePlan> plan,
                                                 device::ReceiverClaimCounts claims) {
    auto& sessions = state.dispatch.sessions;
    const Instant now = state.env.clock->now();
    static const CapturePlan kNothingPlanned;
    // While there is any claim nothing counts as planned: the running slots find no entry and are
    // asked to stop, and the loop at the end starts nothing.
    const CapturePlan& planned = claims.any() ? kNothingPlanned : *plan;

    for (auto& [key, slot] : sessions) {
        if (slot.active()) refresh_dispatch_settings(slot, find_entry(planned, key), state.dispatch);
    }
    // Given the real plan, not the one emptied by a claim, so planned devices keep their re-arm
    // instants while the claim lasts.
    prune_ended(sessions, *plan);

    // Held to the end, so that the sessions started below share it.
    std::optional<SharedReceiverLease> lease;
    // Restoring comes before starting, so a device whose record is cleared here can start in the
    // same pass.
    if (any_due(sessions, now)) {
        lease = take_receiver_lease(state.env.receiver_access, state.lease);
        if (lease)
            co_await restore_gesture_captures(now, sessions, *state.env.feed, *state.env.steps,
                                              *state.env.clock);
    }
    for (const CapturePlanEntry& entry : planned) {
        // This is still the instant read at the top. A delay that ran out during the restoration
        // is noticed on the next pass.
        if (may_start(sessions, entry.key, now)) start_gesture_session(state, entry, now);
    }
}

// Gives nothing when no ended slot is waiting. Active slots do not count, since their end comes as
// an event and not at an instant.
std::optional<Instant> next_gesture_deadline(const GestureSessions& sessions) {
    std::optional<Instant> earliest;
    for (const auto& [key, slot] : sessions) {
        const auto* ended = std::get_if<Ended>(&slot.state);
        if (ended == nullptr) continue;
        // A pending record hides the re-arm instant. With a restoration due at 8 s and a re-arm at
        // 5 s the slot counts as 8 s; the re-arm counts once the record is gone.
        std::optional<Instant> at =
            ended->pending_restore ? ended->pending_restore->restore_due : ended->retry_at;
        if (at && (!earliest || *at < *earliest)) earliest = at;
    }
    return earliest;
}

bool has_pending_restoration(const GestureSessions& sessions) {
    return std::any_of(sessions.begin(), sessions.end(),
                       [](const auto& item) { return item.second.pending(); });
}

// Overwrites a due time that still lies ahead, which cuts the retry delay short. The re-arm
// instant is left as it is.
void mark_pending_restorations_due(GestureSessions& sessions, Instant now) {
    for (auto& [key, slot] : sessions) {
        auto* ended = std::get_if<Ended>(&slot.state);
        if (ended != nullptr && ended->pending_restore) ended->pending_restore->restore_due = now;
    }
}

// Works in two phases: it asks for every stop and dispatches events until no slot is active, then
// retries restorations until no record is left. Only a closed I/O gate ends the second phase
// early.
asio::awaitable<void> stop_gesture_sessions(GestureWatcherState& state, CaptureEventReceiver& events,
                                            const ClaimCountsReceiver& claims,
                                            const CapturePlanReceiver& plan) {
    auto& sessions = state.dispatch.sessions;
    const runtime::Clock& clock = *state.env.clock;
    for (auto& [key, slot] : sessions) slot.request_stop();
    // Inputs still in the channel are dispatched as usual meanwhile. Each session's SessionEnded
    // takes its slot out of the active ones, which is what ends the loop.
    while (any_active(sessions)) {
        auto event = co_await events.async_recv(asio::use_awaitable);
        if (!event) break;  // the role holds a sender: not while it lives
        (void)dispatch_capture_input(state.dispatch, std::move(*event),
                                     runtime::device_io_resumed_now(state.env.io_gate), claims, plan);
    }

    // end_session sets a record's due time one delay ahead. Making the records due now lets the
    // first attempt run without that wait.
    mark_pending_restorations_due(sessions, clock.now());
    if (has_pending_restoration(sessions)) {
        log::warn(kGestureWatcherTarget,
                  "capture watcher is waiting for pending firmware restoration before stopping");
    }
    while (has_pending_restoration(sessions)) {
        // The wait is reached only while I/O is suspended. If it gives false the loop could make
        // no more progress, so the keys still pending are logged and the function returns.
        if (!runtime::device_io_resumed_now(state.env.io_gate) &&
            !co_await runtime::wait_device_io_resumed(state.env.io_gate)) {
            log::warn(
                kGestureWatcherTarget,
                "device I/O gate closed while suspended — capture watcher stops with controls left diverted",
                {{"key", pending_keys(sessions)}});
            co_return;
        }
        // The lease is taken anew for each attempt and this share is let go before the sleep
        // below. Without a lease the attempt is skipped and the records wait for the next round.
        if (auto lease = take_receiver_lease(state.env.receiver_access, state.lease)) {
            co_await restore_gesture_captures(clock.now(), sessions, *state.env.feed, *state.env.steps,
                                              clock);
        }
        if (has_pending_restoration(sessions)) {
            co_await retry_sleep(clock, clock.now() + kCaptureRetryDelay);
            // Marks what is left as due even if the sleep came back early, so the next attempt
            // takes all of it.
            mark_pending_restorations_due(sessions, clock.now());
        }
    }
}

asio::awaitable<void> GestureRole::reconcile(std::shared_ptr<const CapturePlan> plan,
                                             device::ReceiverClaimCounts claims) {
    co_await reconcile_gesture_sessions(state_, std::move(plan), claims);
}

bool GestureRole::dispatch(CaptureEvent event, bool io_resumed, const ClaimCountsReceiver& claims,
                           const PlanReceiver& plan) {
    return dispatch_capture_input(state_.dispatch, std::move(event), io_resumed, claims, plan);
}

std::optional<Instant> GestureRole::next_deadline() const {
    return next_gesture_deadline(state_.dispatch.sessions);
}

bool GestureRole::has_pending_restoration() const {
    // Qualified because the plain name would find this member and not the free function.
    return watchers::has_pending_restoration(state_.dispatch.sessions);
}

void GestureRole::mark_pending_restorations_due(Instant now) {
    watchers::mark_pending_restorations_due(state_.dispatch.sessions, now);
}

asio::awaitable<void> GestureRole::stop(EventReceiver& events, const ClaimCountsReceiver& claims,
                                        const PlanReceiver& plan) {
    co_await stop_gesture_sessions(state_, events, claims, plan);
}

asio::awaitable<bool> start_gesture_watcher(GestureWatcherInputs inputs, StopReceiver stop) {
    auto [event_tx, event_rx] = runtime::unbounded_channel<CaptureEvent>();
    // The subscription and the gate are taken here because inputs.env is moved into the role's
    // state below.
    InventoryChannelSignal channel_change = inputs.env.feed->subscribe_changes();
    runtime::DeviceIoGateReceiver gate = inputs.env.io_gate;
    // Refers to the clock itself and not to the pointer, so moving inputs.env does not disturb it.
    const runtime::Clock& clock = *inputs.env.clock;
    // One clock for the whole watcher: the dispatch stamps the instants the role compares.
    inputs.dispatch.clock = &clock;
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto role = std::make_unique<GestureRole>(GestureWatcherState{
        std::move(inputs.dispatch), {}, std::move(event_tx), std::move(inputs.env), std::move(executor)});
    co_return co_await run_capture_manager<CaptureEvent, CapturePlan>(
        std::move(role), std::move(inputs.plan), std::move(inputs.claims), std::move(channel_change),
        std::move(gate), std::move(event_rx), std::move(stop), clock);
}

namespace {

using HeldInputs = runtime::TakeOnce<GestureWatcherInputs>;

asio::awaitable<bool> start_held_gesture_watcher(HeldInputs held, StopReceiver stop) {
    auto inputs = held.take();
    if (!inputs) co_return true;  // a second start has nothing to run
    co_return co_await start_gesture_watcher(std::move(*inputs), std::move(stop));
}

}  // namespace

// Makes the start a callable that can be invoked more than once although the inputs can be used
// only once. Each call passes on a copy of held; the first start takes the inputs, and a later one
// finds none and returns true at once.
RoleWatcherOperation gesture_watcher_operation(GestureWatcherInputs inputs) {
    HeldInputs held(std::move(inputs));
    return [held](StopReceiver stop) { return start_held_gesture_watcher(held, std::move(stop)); };
}

}  // namespace quilmet::agent_core::watchers
