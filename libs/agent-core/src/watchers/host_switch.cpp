// The host-switch watcher's loop: synchronous bookkeeping between one select over its inputs.
// All its tasks run on the same single-threaded run time, so its state takes no lock.

#include "quilmet/agent-core/watchers/host_switch.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/select.hpp"

namespace quilmet::agent_core::watchers {

namespace {

using runtime::Instant;

// A session task that is under way. The slot stays after the stop has been sent and leaves only
// when the task's SessionFinished is handled, so its keyboard gets no second session in between.
struct Running {
    std::optional<device::HostSwitchStopSender> stop;  // taken when used
    HostSwitchLink link;
    // Matches the task's closing event to this slot; see take_slot.
    std::uint64_t session_id = 0;
};
// A keyboard whose session left a restore record behind. It keeps the id of that session, so
// RestoreFinished finds the slot again after every attempt.
struct Restoring {
    HostSwitchLink link;
    std::optional<device::HostSwitchRestore> restore;  // none while a restore task runs
    // Earliest time of the next attempt; restore_now pulls it forward when the inventory changes.
    Instant due;
    std::uint64_t session_id = 0;
    // A host press that has to wait until the restore is done. It is forgotten if the link leaves
    // the targets meanwhile, while the restore itself goes on.
    std::optional<std::uint8_t> requested_host;
};
// No task runs for this slot. It only occupies the keyboard, so that start_sessions passes it over
// until pass_backoffs removes it.
struct Backoff {
    HostSwitchLink link;
    Instant retry_at;
};
using HostSwitchSlot = std::variant<Running, Restoring, Backoff>;

// A press that waits until no Running or Restoring slot is left; start_transition then turns it
// into InFlight.
struct Requested {
    HostSwitchLink link;
    std::uint8_t host = 0;
};
// A transition task is running. Only TransitionFinished ends this state, even if the link is
// edited or a stop arrives.
struct InFlight {};
using PendingTransition = std::variant<std::monostate, Requested, InFlight>;

const HostSwitchLink& slot_link(const HostSwitchSlot& slot) {
    return std::visit([](const auto& s) -> const HostSwitchLink& { return s.link; }, slot);
}

class HostSwitchWatcher {
public:
    // Members are initialised in the order of their declaration, so in_ must stay declared ahead
    // of clock_ and inventory_changes_. Both read from in_, because inputs has already been moved
    // from.
    explicit HostSwitchWatcher(HostSwitchWatcherInputs inputs)
        : in_(std::move(inputs)), clock_(*in_.clock), inventory_changes_(in_.inventory_feed->subscribe_changes()) {
        auto [tx, rx] = runtime::unbounded_channel<HostSwitchEvent>();
        events_tx_.emplace(std::move(tx));
        events_.emplace(std::move(rx));
    }

    // Returns true if a watched input closed or if some task panicked or was cancelled, and false
    // after a plain stop. The executor is stored first because the passes spawn their tasks on it.
    asio::awaitable<bool> run(StopReceiver stop) {
        executor_ = co_await asio::this_coro::executor;
        for (;;) {
            // One reading of the claims serves the whole round, so the pass and the deadline below
            // agree on it.
            const bool claimed = in_.claims.borrow_and_update()->any();
            {
                // The value's read lock is held for the pass only; the transition's receiver is
                // made after it (copying a receiver takes the watch's other lock).
                auto snapshot = in_.links.borrow_and_update();
                pass(*snapshot, claimed);
            }
            // A stop starts no new transition, but one in flight is waited for, as are sessions
            // and restores. Backoff slots do not hold up the exit, since they have no task behind
            // them.
            if (!stopping_) {
                start_transition();
            } else if (!any_running_or_restoring() && no_pending()) {
                co_return failed_;
            }
            // Computed after the pass and start_transition, since both change what there is to
            // wait for.
            const std::optional<Instant> deadline = retry_deadline(claimed);
            if (deadline && *deadline <= clock_.now()) continue;
            if (auto done = co_await select(stop, deadline)) co_return *done;
        }
    }

private:
    bool no_pending() const { return std::holds_alternative<std::monostate>(pending_); }
    bool any_running_or_restoring() const {
        return std::any_of(slots_.begin(), slots_.end(),
                           [](const HostSwitchSlot& s) { return !std::holds_alternative<Backoff>(s); });
    }
    // Compares the keyboard route alone, not the whole link. An edited link for the same keyboard
    // therefore has to wait until the slot of its older form is gone.
    bool has_slot(const core::hid::DeviceRoute& keyboard) const {
        return std::any_of(slots_.begin(), slots_.end(),
                           [&](const HostSwitchSlot& s) { return slot_link(s).keyboard == keyboard; });
    }
    // Read afresh, not the pass's snapshot.
    bool still_desired(const HostSwitchLink& link) const { return !stopping_ && holds(*in_.links.borrow(), link); }

    // Drops a stale request, then the stop, backoff, restore and session passes.
    void pass(const HostSwitchTargets& snapshot, bool claimed) {
        const bool io = runtime::device_io_resumed_now(in_.device_io);
        // Only a request that is still waiting can be dropped here. This comes before desired is
        // chosen, so dropping it lets sessions start again in the same pass.
        if (const auto* requested = std::get_if<Requested>(&pending_)) {
            if (stopping_ || !holds(snapshot, requested->link)) pending_ = std::monostate{};
        }
        // Stands for "nothing is wanted". A pending transition, an exclusive claim or a stop makes
        // every running session undesired, which gets their shared leases released. Both arms of
        // the conditional are const lvalues of one type, so the reference binds without copying
        // the targets.
        static const HostSwitchTargets kNone;
        const HostSwitchTargets& desired = no_pending() && !claimed && !stopping_ ? snapshot : kNone;

        // A stop goes out to the sessions even while device I/O is suspended; the other steps need
        // I/O.
        if (stopping_ || io) {
            stop_undesired(desired);
            if (io) {
                const Instant now = clock_.now();
                // Backoffs go first: a slot removed here frees its keyboard for start_sessions
                // further down in the same pass.
                pass_backoffs(snapshot, claimed, now);
                // Runs during a stop too, because run does not return while a Restoring slot
                // exists.
                pass_restores(snapshot, claimed, now);
                if (!stopping_ && no_pending()) start_sessions(desired);
            }
        }
    }

    void stop_undesired(const HostSwitchTargets& desired) {
        for (auto& slot : slots_) {
            auto* running = std::get_if<Running>(&slot);
            // An empty stop means this session has already been told. The whole link is compared,
            // so a link that no longer equals its target ends the session as well.
            if (running == nullptr || !running->stop || holds(desired, running->link)) continue;
            (void)std::move(*running->stop).send(0);
            // Moving from an optional's value leaves the optional engaged; the reset is what marks
            // the sender as used.
            running->stop.reset();
        }
    }

    // Keeps a backoff while its link is still wanted and either its time has not come or a claim
    // is held. If retry_at passes during a claim, the slot stays and goes in the first pass after
    // the claim ends. A stop removes them all.
    void pass_backoffs(const HostSwitchTargets& snapshot, bool claimed, Instant now) {
        std::erase_if(slots_, [&](const HostSwitchSlot& slot) {
            const auto* backoff = std::get_if<Backoff>(&slot);
            if (backoff == nullptr) return false;
            if (stopping_) return true;
            return !(holds(snapshot, backoff->link) && (claimed || backoff->retry_at > now));
        });
    }

    void pass_restores(const HostSwitchTargets& snapshot, bool claimed, Instant now) {
        for (auto& slot : slots_) {
            auto* restoring = std::get_if<Restoring>(&slot);
            if (restoring == nullptr) continue;
            if (!holds(snapshot, restoring->link)) restoring->requested_host.reset();
            // Skips a slot whose record is with a running task, one that is not yet due, and every
            // slot during a claim.
            if (!restoring->restore || restoring->due > now || claimed) continue;
            auto lease = device::try_acquire_receiver_access_shared(in_.receiver_access);
            // The slots share one receiver access, so a refused lease ends the round. The record
            // has not been moved yet and stays ready for a later pass.
            if (!lease) return;
            HostSwitchRestoreInputs inputs{std::move(*restoring->restore), std::move(*lease), in_.device_io,
                                           in_.inventory_feed, in_.steps};
            // The moved-from optional would still count as holding a record; empty tells the other
            // methods that a restore task is running.
            restoring->restore.reset();
            (void)runtime::spawn_task(executor_, spawn_host_switch_restore(std::move(inputs), *events_tx_,
                                                                           restoring->session_id));
        }
    }

    // Starts a session for each wanted keyboard without a slot. If two links name the same
    // keyboard, the first wins, because its slot is in place before the second is looked at.
    void start_sessions(const HostSwitchTargets& desired) {
        for (const HostSwitchLink& link : desired) {
            if (has_slot(link.keyboard)) continue;
            auto lease = device::try_acquire_receiver_access_shared(in_.receiver_access);
            if (!lease) return;
            // Taken only once the lease is held, so a refused lease uses up no id. The first
            // session gets 1.
            const std::uint64_t id = ++session_counter_;
            auto [stop_tx, stop_rx] = runtime::oneshot<std::uint8_t>();
            HostSwitchSessionInputs inputs{link.keyboard,  std::move(*lease),  in_.inventory_feed,
                                           in_.device_io, std::move(stop_rx), in_.steps};
            (void)runtime::spawn_task(executor_, spawn_host_switch_session(std::move(inputs), *events_tx_, id));
            // Adding the slot after the spawn is fine: events are handled only in select, which
            // runs after this pass has finished.
            slots_.emplace_back(Running{std::move(stop_tx), link, id});
        }
    }

    // Waits for every session and restore to finish, so the transition's exclusive claim does not
    // queue behind a lease of this watcher's own tasks.
    void start_transition() {
        if (any_running_or_restoring()) return;
        auto* requested = std::get_if<Requested>(&pending_);
        if (requested == nullptr) return;
        HostTransitionInputs inputs{std::move(requested->link), requested->host, in_.links,
                                    in_.channel_pool,           in_.receiver_access, in_.device_io,
                                    &clock_,                    in_.steps};
        // Assigning here destroys the Requested that requested points to, so the inputs must have
        // taken the link and host before.
        pending_ = InFlight{};
        (void)runtime::spawn_task(executor_, spawn_host_transition(std::move(inputs), *events_tx_));
    }

    // Gives no deadline during a claim or while I/O is suspended: a pass could do nothing with it,
    // and the watches on claims and device_io wake the loop when that changes. A Restoring slot
    // without a record is left out, since its task reports through an event.
    std::optional<Instant> retry_deadline(bool claimed) const {
        if (claimed || !runtime::device_io_resumed_now(in_.device_io)) return std::nullopt;
        std::optional<Instant> earliest;
        const auto consider = [&](Instant at) {
            if (!earliest || at < *earliest) earliest = at;
        };
        for (const auto& slot : slots_) {
            if (const auto* backoff = std::get_if<Backoff>(&slot)) consider(backoff->retry_at);
            if (const auto* restoring = std::get_if<Restoring>(&slot); restoring != nullptr && restoring->restore) {
                consider(restoring->due);
            }
        }
        return earliest;
    }

    // The one wait, its branches in a fixed order; a value ends the watcher.
    asio::awaitable<std::optional<bool>> select(StopReceiver& stop, std::optional<Instant> deadline) {
        std::optional<HostSwitchEvent> event;
        bool closed = false;
        bool inventory_changed = false;
        // A false value means the sending side is gone, which ends the watcher.
        const auto watch = [&](bool changed) { closed = closed || !changed; };
        runtime::Select select;
        // Once stopping, the stop receiver is left out; it has served its purpose and would only
        // wake the loop again.
        if (!stopping_) select.recv(stop, [&](std::optional<StopRequest>) { stopping_ = true; });
        select.recv(*events_, [&](std::optional<HostSwitchEvent> e) { event = std::move(e); });
        select.changed(in_.links, watch);
        select.changed(in_.claims, watch);
        select.changed(in_.device_io, watch);
        select.changed(inventory_changes_, [&](bool changed) {
            closed = !changed;
            inventory_changed = changed;
        });
        // The handler is empty because waking is enough: the next pass compares the due times
        // itself.
        if (deadline) select.timer(clock_, *deadline, [] {});
        co_await select.async_wait(runtime::SelectOrder::Biased, asio::use_awaitable);
        if (closed) co_return true;
        if (event) handle(std::move(*event));
        if (inventory_changed) restore_now();
        co_return std::nullopt;
    }

    // Lets waiting restores run in the next pass instead of sitting out the retry delay, as a
    // changed inventory may have brought the device back.
    void restore_now() {
        const Instant now = clock_.now();
        for (auto& slot : slots_) {
            if (auto* restoring = std::get_if<Restoring>(&slot); restoring != nullptr && restoring->restore) {
                restoring->due = now;
            }
        }
    }

    template <class State>
    std::optional<State> take_slot(std::uint64_t session_id) {
        auto it = std::find_if(slots_.begin(), slots_.end(), [&](const HostSwitchSlot& slot) {
            const auto* s = std::get_if<State>(&slot);
            return s != nullptr && s->session_id == session_id;
        });
        // No match means the event belongs to no slot of this kind; the handlers then ignore it.
        if (it == slots_.end()) return std::nullopt;
        // The state is moved out before the erase, which destroys the element.
        State state = std::get<State>(std::move(*it));
        slots_.erase(it);
        return state;
    }

    void handle(HostSwitchEvent event) {
        std::visit([&](auto& e) { on(e); }, event);
    }

    // A task that panicked or was cancelled: warned about and remembered for the completion.
    template <class T>
    bool join_failed(const runtime::TaskOutcome<T>& result, std::string_view message, const HostSwitchLink& link) {
        auto failure = runtime::join_failure_text(result);
        if (!failure) return false;
        log::warn(kHostSwitchWatcherTarget, message,
                  {{"error", *failure}, {"route", core::hid::fmt_device_route(link.keyboard)}});
        // Stays set for the rest of the watcher's life and becomes the result of run.
        failed_ = true;
        return true;
    }

    // The slot is taken out first, whatever the outcome. A restore record comes before all else
    // and carries the requested host along; without one, a press becomes the pending request, and
    // a failure without a press becomes a backoff. After a plain end no slot remains, so the next
    // pass may start a new session.
    void on(SessionFinished& finished) {
        auto slot = take_slot<Running>(finished.session_id);
        if (!slot) return;
        if (join_failed(finished.result, "host switch session task failed", slot->link)) return;
        // Valid only because join_failed returned false, which leaves TaskCompleted as the
        // alternative held.
        auto& outcome = std::get<runtime::TaskCompleted<HostSwitchSessionOutcome>>(finished.result).value;
        if (outcome.failed) {
            log::debug(kHostSwitchWatcherTarget, "host switch session ended",
                       {{"route", core::hid::fmt_device_route(slot->link.keyboard)}});
        }
        const bool desired = still_desired(slot->link);
        const Instant later = clock_.now() + kHostSwitchRetryDelay;
        if (outcome.restore) {
            // The record is kept even for a link no longer wanted, but the press is not.
            std::optional<std::uint8_t> host = desired ? outcome.requested_host : std::nullopt;
            slots_.emplace_back(
                Restoring{std::move(slot->link), std::move(outcome.restore), later, finished.session_id, host});
        } else if (outcome.requested_host && desired) {
            pending_ = Requested{std::move(slot->link), *outcome.requested_host};
        } else if (outcome.failed && desired) {
            slots_.emplace_back(Backoff{std::move(slot->link), later});
        }
    }

    // A returned record means the restore is not done: the slot goes back with the same id and
    // requested host and a new due time. Otherwise the press that was held back becomes the
    // pending request.
    void on(RestoreFinished& finished) {
        auto slot = take_slot<Restoring>(finished.session_id);
        if (!slot) return;
        if (join_failed(finished.result, "host switch restore task failed", slot->link)) return;
        auto& left = std::get<runtime::TaskCompleted<std::optional<device::HostSwitchRestore>>>(finished.result).value;
        if (left) {
            slot->restore = std::move(left);
            slot->due = clock_.now() + kHostSwitchRetryDelay;
            slots_.emplace_back(std::move(*slot));
        } else if (slot->requested_host && still_desired(slot->link)) {
            pending_ = Requested{std::move(slot->link), *slot->requested_host};
        }
    }

    void on(TransitionFinished& finished) {
        if (auto failure = runtime::join_failure_text(finished.result)) {
            log::warn(kHostSwitchWatcherTarget, "host transition task failed", {{"error", *failure}});
            failed_ = true;
        }
        // Cleared after a failure as well; otherwise no session would ever start again.
        pending_ = std::monostate{};
    }

    HostSwitchWatcherInputs in_;
    const runtime::Clock& clock_;
    device::ChannelRouteTable::ChangeReceiver inventory_changes_;
    // Tasks get copies of this sender, while the watcher keeps its own.
    std::optional<HostSwitchEventSender> events_tx_;
    std::optional<runtime::Receiver<HostSwitchEvent>> events_;
    asio::any_io_executor executor_;
    // Holds at most one slot per keyboard: start_sessions checks for one, and the event handlers
    // take a slot out before putting one back.
    std::vector<HostSwitchSlot> slots_;
    PendingTransition pending_;
    std::uint64_t session_counter_ = 0;
    bool failed_ = false;
    bool stopping_ = false;
};

}  // namespace

asio::awaitable<bool> run_host_switch_watcher(HostSwitchWatcherInputs inputs, StopReceiver stop) {
    // The watcher lives in this coroutine's frame, so it stays alive across every wait inside run.
    HostSwitchWatcher watcher(std::move(inputs));
    co_return co_await watcher.run(std::move(stop));
}

}  // namespace quilmet::agent_core::watchers
