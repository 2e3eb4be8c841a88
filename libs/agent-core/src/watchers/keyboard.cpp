// The keyboard watcher: the keyboard role's steps, run by the capture manager's loop on the
// watcher's own single-threaded run time, so the role's state takes no lock.

#include "quilmet/agent-core/watchers/keyboard.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <string>
#include <utility>
#include <vector>

#include "quilmet/agent-core/runtime/session_reset.hpp"
#include "quilmet/agent-core/watchers/capture_manager.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/task.hpp"

namespace quilmet::agent_core::watchers {

namespace {

using Slot = KeyboardSessionSlot;

// The pointer leads into the slot's variant, so it is dead once the slot is given another state;
// code that may have changed the slot asks again.
Slot::Ended* ended_slot(KeyboardRoleState& role) {
    return std::get_if<Slot::Ended>(&role.dispatch.slot.state);
}
const Slot::Ended* ended_slot(const KeyboardRoleState& role) {
    return std::get_if<Slot::Ended>(&role.dispatch.slot.state);
}

// True while a finished session has left controls diverted. This holds back arming and keeps the
// stop sequence waiting.
bool pending_restoration(const KeyboardRoleState& role) {
    const auto* ended = ended_slot(role);
    return ended != nullptr && ended->pending.has_value();
}

// Ended keeps only what is still to be done.
void settle_ended(KeyboardRoleState& role) {
    const auto* ended = ended_slot(role);
    if (ended != nullptr && !ended->pending && !ended->rearm_at) role.dispatch.slot.state = Slot::Idle{};
}

// Live and Stopping slots fail here because they are neither idle nor ended. An ended slot must
// have no restoration pending and its delay must be over: with rearm_at at 12 s, arming is refused
// at 11 s and allowed at exactly 12 s.
bool may_arm(const KeyboardRoleState& role, runtime::Instant now) {
    if (role.dispatch.slot.is_idle()) return true;
    const auto* ended = ended_slot(role);
    return ended != nullptr && !ended->pending && (!ended->rearm_at || *ended->rearm_at <= now);
}

// Starts two tasks: the session, which writes keys into a private channel, and a forwarder, which
// tags them with the session key and passes them to the watcher's queue. The session task gets the
// forwarder's handle so that it can wait for it, and the lease so that receiver access lasts as
// long as the session. The slot keeps the stop sender and copies of the settings, against which
// later plans are compared.
void arm_session(KeyboardRoleState& role, const KeyboardDispatchSettings& target,
                 device::ReceiverAccessLease lease) {
    // A new epoch for each session lets dispatch tell late messages of an earlier session from
    // those of the current one, even when the keyboard is the same.
    const std::uint64_t epoch = next_capture_session_epoch();
    auto [keys_tx, keys_rx] = runtime::unbounded_channel<device::CaptureInput>();
    auto [stop_tx, stop_rx] = runtime::oneshot<std::monostate>();
    const SessionKey session{std::make_shared<const std::string>(target.key), epoch};
    auto forwarder =
        runtime::spawn_task(role.executor, forward_keyboard_inputs(std::move(keys_rx), role.inputs, session));
    device::CaptureResources resources{role.keyboard_channel, role.feed, role.device_io, std::move(stop_rx)};
    KeyboardSessionTask task{target.route,         target.controls, std::move(keys_tx),
                             std::move(resources), role.steps,      std::move(forwarder),
                             role.inputs,          session,         std::move(lease)};
    // Detached: the session reports its own end.
    (void)runtime::spawn_task(role.executor, run_keyboard_capture_session(std::move(task)));
    role.dispatch.slot.state =
        Slot::Live{std::move(stop_tx), target.key, target.bindings, target.route, target.controls, session};
}

// The control ids a record still holds diverted, for the log.
std::string diverted_keys_text(const device::CaptureRestore& record) {
    std::string text;
    // A record without a list gives an empty text. Ids are padded to four hex digits, so 0xc7 and
    // 0x1a2 come out as "0x00c7, 0x01a2".
    for (const auto& control : record.records.value_or(std::vector<device::CaptureRestoreRecord>{})) {
        if (!text.empty()) text += ", ";
        text += fmt::format("0x{:04x}", control.cid);
    }
    return text;
}

class KeyboardRole final : public CaptureRole<KeyboardInput, KeyboardPlan> {
  public:
    explicit KeyboardRole(KeyboardRoleState state) : state_(std::move(state)) {}

    asio::awaitable<void> reconcile(std::shared_ptr<const KeyboardPlan> plan,
                                    device::ReceiverClaimCounts claims) override {
        const auto target = snapshot_keyboard_dispatch_settings(claims, *plan);
        // Whether a plan is published is passed on its own, because the target is also empty when
        // a receiver is claimed. A claim alone must not wipe the re-arm delay.
        co_await restore_keyboard_captures(state_, target, claims, plan->has_value());
    }
    bool dispatch(KeyboardInput event, bool io_resumed, const ClaimCountsReceiver& claims,
                  const PlanReceiver& plan) override {
        return dispatch_keyboard_input(state_.dispatch, std::move(event), io_resumed, claims, plan);
    }
    // A pending restoration decides the deadline even if rearm_at is earlier, since may_arm
    // refuses until the restoration is done. Without an ended slot there is nothing to wake for.
    std::optional<runtime::Instant> next_deadline() const override {
        const auto* ended = ended_slot(state_);
        if (ended == nullptr) return std::nullopt;
        if (ended->pending) return ended->pending->restore_due;
        return ended->rearm_at;
    }
    bool has_pending_restoration() const override { return pending_restoration(state_); }
    // Only the restoration is brought forward; a re-arm delay keeps its time.
    void mark_pending_restorations_due(runtime::Instant now) override {
        if (auto* ended = ended_slot(state_); ended != nullptr && ended->pending)
            ended->pending->restore_due = now;
    }
    asio::awaitable<void> stop(EventReceiver& events, const ClaimCountsReceiver& claims,
                               const PlanReceiver& plan) override {
        co_await stop_keyboard_sessions(state_, events, claims, plan);
    }

  private:
    KeyboardRoleState state_;
};

}  // namespace

// One step towards the wanted state: refresh a running session, or else restore what an ended one
// left diverted and then, if allowed, arm a new one. Both can happen in one call and then share a
// single lease. The caller must not let anything else change the slot while this is suspended.
asio::awaitable<void> restore_keyboard_captures(KeyboardRoleState& role,
                                                const std::optional<KeyboardDispatchSettings>& target,
                                                const device::ReceiverClaimCounts& claims,
                                                bool plan_published) {
    const runtime::Instant now = role.clock->now();
    // Without a published plan the re-arm delay has no purpose, so a plan published later can arm
    // at once. A pending restoration survives this.
    if (auto* ended = ended_slot(role); ended != nullptr && !plan_published) {
        ended->rearm_at.reset();
        settle_ended(role);
    }
    // A Stopping session also ends the step here: the refresh ignores it, and nothing is armed
    // until its end message has freed the slot.
    if (role.dispatch.slot.session() != nullptr) {
        refresh_keyboard_dispatch_settings(role.dispatch.slot, target, role.dispatch.lifecycle);
        co_return;
    }
    // While any receiver is claimed, neither restoring nor arming is tried; a pending record
    // simply stays in the slot.
    if (claims.any()) co_return;

    std::optional<device::ReceiverAccessLease> lease;
    if (auto* ended = ended_slot(role);
        ended != nullptr && ended->pending && ended->pending->restore_due <= now) {
        lease = device::try_acquire_receiver_access_shared(role.receiver_access);
        if (lease) {
            // The record moves into the restore call and the slot's copy is cleared first;
            // whatever could not be restored returns as a new record. The next try is timed from a
            // fresh clock reading, so the full delay follows the attempt however long it took.
            device::CaptureRestore record = std::move(ended->pending->record);
            ended->pending.reset();
            auto left = co_await role.steps->restore(std::move(record), *role.feed);
            // Nothing else touched the slot meanwhile: the manager awaits this step.
            if (left)
                ended_slot(role)->pending =
                    Slot::PendingRestore{std::move(*left), role.clock->now() + kCaptureRetryDelay};
            settle_ended(role);
        }
    }
    // If the restoration above left something behind, may_arm is false, so no session starts over
    // controls that are still diverted.
    if (target && may_arm(role, now)) {
        if (!lease) lease = device::try_acquire_receiver_access_shared(role.receiver_access);
        if (lease) {
            arm_session(role, *target, std::move(*lease));
            lease.reset();
        } else {
            // Replacing the whole state loses no record, because may_arm has already ruled out a
            // pending one.
            role.dispatch.slot.state = Slot::Ended{std::nullopt, now + kCaptureRetryDelay};
        }
    }
    // A lease taken here and not handed to a session goes back as `lease` leaves.
}

asio::awaitable<void> forward_keyboard_inputs(device::CaptureInputReceiver keys, KeyboardInputSender inputs,
                                              SessionKey session) {
    // Runs until the session's key channel is closed and empty, which is what lets the session
    // task join this one.
    while (auto key = co_await keys.async_recv(asio::use_awaitable)) {
        // A watcher that is gone loses the key; the queue is still drained.
        (void)inputs.send(KeyboardInput{KeyboardInput::Capture{*key, session}});
    }
}

// Stops in two stages: first the queue is worked until the session reports its end, since that
// message carries the record of diverted keys, then restoration is retried until nothing is
// pending or the I/O gate closes.
asio::awaitable<void> stop_keyboard_sessions(KeyboardRoleState& role, KeyboardInputReceiver& events,
                                             const KeyboardClaimReceiver& claims,
                                             const KeyboardPlanReceiver& plan) {
    // False means there was no Live session, so there is nothing new to cancel. After true the
    // slot is Stopping, which keeps session() non-null for the next line.
    if (role.dispatch.slot.request_stop()) {
        input_runtime::cancel_source_lifecycles(role.dispatch.lifecycle,
                                                input_runtime::InputSource{*role.dispatch.slot.session()});
    }
    while (role.dispatch.slot.session() != nullptr) {
        auto input = co_await events.async_recv(asio::use_awaitable);
        if (!input) break;
        (void)dispatch_keyboard_input(role.dispatch, std::move(*input),
                                      runtime::device_io_resumed_now(role.device_io), claims, plan);
    }
    if (!pending_restoration(role)) co_return;
    log::warn(kKeyboardWatcherTarget,
              "keyboard watcher is waiting for pending firmware restoration before stopping");
    while (pending_restoration(role)) {
        if (!co_await runtime::wait_device_io_resumed(role.device_io)) {
            // The gate is gone: no restoration can be made any more.
            const auto& record = ended_slot(role)->pending->record;
            log::warn(
                kKeyboardWatcherTarget,
                "device I/O gate closed while suspended — keyboard watcher stops with keys left diverted",
                {{"keys", diverted_keys_text(record)}});
            co_return;
        }
        // Marking it due now skips any delay left over. The empty target and the false flag make
        // the call restore without arming anything. The claims are copied so that no borrow is
        // held across the await.
        ended_slot(role)->pending->restore_due = role.clock->now();
        const device::ReceiverClaimCounts counts = *claims.borrow();
        co_await restore_keyboard_captures(role, std::nullopt, counts, false);
        if (pending_restoration(role))
            co_await retry_sleep(*role.clock, role.clock->now() + kCaptureRetryDelay);
    }
}

// Builds the role and hands it to the capture manager, whose result is returned unchanged. The
// change signal and the gate are taken from the inputs before the feed and gate are moved into the
// role. Sessions are spawned on this coroutine's own executor.
asio::awaitable<bool> run_keyboard_watcher(KeyboardWatcherInputs inputs, StopReceiver stop) {
    auto [events_tx, events] = runtime::unbounded_channel<KeyboardInput>();
    InventoryChannelSignal channel_change = inputs.feed->subscribe_changes();
    runtime::DeviceIoGateReceiver gate = inputs.device_io;
    const runtime::Clock& clock = *inputs.clock;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto role = std::make_unique<KeyboardRole>(KeyboardRoleState{
        KeyboardDispatch{std::move(inputs.lifecycle), {}, &clock}, std::move(inputs.feed),
        std::move(inputs.receiver_access), std::move(inputs.device_io), std::move(events_tx),
        std::move(inputs.steps), executor, &clock, std::move(inputs.keyboard_channel)});
    std::unique_ptr<CaptureRole<KeyboardInput, KeyboardPlan>> base = std::move(role);
    const bool ended_on_its_own = co_await run_capture_manager<KeyboardInput, KeyboardPlan>(
        std::move(base), std::move(inputs.plan), std::move(inputs.claims), std::move(channel_change),
        std::move(gate), std::move(events), std::move(stop), clock);
    co_return ended_on_its_own;
}

}  // namespace quilmet::agent_core::watchers
