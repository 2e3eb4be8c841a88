#pragma once
// The capture manager: the driver shared by the watchers that keep HID++ capture sessions alive
// (gesture, keyboard). It knows nothing of gestures or keys. A role keeps the bookkeeping of its
// sessions; the manager decides when the role brings them in line with what is published (the
// plan, the pending receiver claims, the device I/O gate), hands it every message its sessions
// send, wakes it when one of its deferred steps falls due, and runs its stop on request.
//
// The manager never polls: it sleeps in one wait whose branches are tried in a fixed order, the
// stop request first, so a stream of session messages cannot hold a stop back. No deadline is
// armed while a claim is pending or device I/O is suspended, and the channel-change branch only
// while the role has a restoration pending, so neither can turn into a busy loop.

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "quilmet/agent-core/watchers/threads.hpp"
#include "quilmet/device/channel/route_table.hpp"
#include "quilmet/device/receiver_access.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/device_io.hpp"
#include "quilmet/runtime/select.hpp"
#include "quilmet/runtime/watch.hpp"

namespace quilmet::agent_core::watchers {

using ClaimCountsReceiver = runtime::WatchReceiver<device::ReceiverClaimCounts>;
// Raised each time the inventory opens, replaces or retires a HID++ channel.
using InventoryChannelSignal = device::ChannelRouteTable::ChangeReceiver;

// The process-wide numbering of capture sessions, gesture and keyboard alike: no two sessions of
// the process share an epoch. The first session gets 1.
inline std::atomic<std::uint64_t> capture_session_epoch{1};
inline std::uint64_t next_capture_session_epoch() {
    return capture_session_epoch.fetch_add(1, std::memory_order_relaxed);
}

// The delay of every capture-session retry, gesture and keyboard alike: a re-arm after an
// unexpected end, a restoration handed back or first tried, a start that found no lease.
inline constexpr std::chrono::seconds kCaptureRetryDelay{1};

// The one shared receiver lease that a role's running sessions and its restoration hold
// together; the cache alone never keeps it.
using SharedReceiverLease = std::shared_ptr<device::ReceiverAccessLease>;
using ReceiverLeaseCache = std::weak_ptr<device::ReceiverAccessLease>;

// The lease somebody still holds, else a new one taken without waiting (then cached); nothing
// while a claim is pending or no permit is free, the cache left as it was.
std::optional<SharedReceiverLease> take_receiver_lease(const device::ReceiverAccess& access,
                                                       ReceiverLeaseCache& cache);

// What a role supplies to the manager. `Event` is the message type of the role's event channel,
// `Plan` the value of the watch the role follows. The manager owns the role and calls one
// operation at a time, all on its own task.
template <class Event, class Plan>
class CaptureRole {
  public:
    using PlanReceiver = runtime::WatchReceiver<Plan>;
    using EventReceiver = runtime::Receiver<Event>;

    virtual ~CaptureRole() = default;

    // Brings the sessions in line with the plan and the claims (both read and marked seen by the
    // manager just before). Runs only while device I/O is not suspended.
    virtual asio::awaitable<void> reconcile(std::shared_ptr<const Plan> plan,
                                            device::ReceiverClaimCounts claims) = 0;
    // One message of a session. `io_resumed` is the gate as the manager reads it now; the two
    // receivers are only borrowed, nothing marked seen. True: the role wants a reconcile.
    virtual bool dispatch(Event event, bool io_resumed, const ClaimCountsReceiver& claims,
                          const PlanReceiver& plan) = 0;
    // The earliest instant at which a deferred step (re-arm, restoration) falls due.
    virtual std::optional<runtime::Instant> next_deadline() const = 0;
    // True while an ended session still has firmware state to give back.
    virtual bool has_pending_restoration() const = 0;
    // Makes every pending restoration due at `now`.
    virtual void mark_pending_restorations_due(runtime::Instant now) = 0;
    // Stops every session and gives back what they left diverted; the role keeps reading its
    // events meanwhile.
    virtual asio::awaitable<void> stop(EventReceiver& events, const ClaimCountsReceiver& claims,
                                       const PlanReceiver& plan) = 0;
};

// Adds a wait for the receiver's next change (marked seen when it fires) to `select`, or, when
// not enabled, nothing: a branch that never completes and registers no wake-up.
template <class T, class F>
void wait_watch_change_or_pend(runtime::Select& select, runtime::WatchReceiver<T>& receiver, bool enabled,
                               F on) {
    if (enabled) select.changed(receiver, std::move(on));
}

// Runs the role until the stop request (its message, or its sender gone): the role's stop runs,
// then false. True at once, without the role's stop, when the publisher of the plan, the claims,
// the gate or the channel-change signal is gone. Either way the stop receiver and then the role
// are dropped before it returns; dropping the role drops its sessions' stop signals.
template <class Event, class Plan>
asio::awaitable<bool> run_capture_manager(std::unique_ptr<CaptureRole<Event, Plan>> role,
                                          runtime::WatchReceiver<Plan> plan, ClaimCountsReceiver claims,
                                          InventoryChannelSignal channel_change,
                                          runtime::DeviceIoGateReceiver gate, runtime::Receiver<Event> events,
                                          StopReceiver stop, const runtime::Clock& clock) {
    enum class Wake { Stop, Message, PlanChange, ClaimsChange, Gate, ChannelChange, Deadline };
    const auto finish = [&](bool ended_on_its_own) {
        { [[maybe_unused]] auto closed = std::move(stop); }
        role.reset();
        return ended_on_its_own;
    };

    bool reconcile = true;
    bool events_open = true;
    for (;;) {
        if (reconcile) {
            reconcile = false;
            if (runtime::device_io_resumed_now(gate)) {
                const device::ReceiverClaimCounts counts = *claims.borrow_and_update();
                std::shared_ptr<const Plan> current;
                {
                    auto value = plan.borrow_and_update();
                    current = std::make_shared<const Plan>(*value);
                }
                co_await role->reconcile(std::move(current), counts);
            }
        }

        // The counts are only looked at here: a change since the last reconcile still wakes the
        // claims branch.
        std::optional<runtime::Instant> deadline;
        if (!claims.borrow()->any() && runtime::device_io_resumed_now(gate)) {
            deadline = role->next_deadline();
            if (deadline && *deadline <= clock.now()) {
                reconcile = true;
                continue;
            }
        }
        const bool pending = role->has_pending_restoration();

        Wake woke = Wake::Deadline;
        bool open = true;
        std::optional<Event> event;
        runtime::Select select;
        select.recv(stop, [&](std::optional<StopRequest>) { woke = Wake::Stop; });
        if (events_open) {
            select.recv(events, [&](std::optional<Event> e) {
                woke = Wake::Message;
                event = std::move(e);
            });
        }
        const auto watched = [&](Wake branch) {
            return [&woke, &open, branch](bool changed) {
                woke = branch;
                open = changed;
            };
        };
        select.changed(plan, watched(Wake::PlanChange));
        select.changed(claims, watched(Wake::ClaimsChange));
        select.changed(gate, watched(Wake::Gate));
        wait_watch_change_or_pend(select, channel_change, pending, watched(Wake::ChannelChange));
        if (deadline) select.timer(clock, *deadline, [&] { woke = Wake::Deadline; });
        co_await select.async_wait(runtime::SelectOrder::Biased, asio::use_awaitable);

        switch (woke) {
            case Wake::Stop:
                co_await role->stop(events, claims, plan);
                co_return finish(false);
            case Wake::Message:
                if (!event) {
                    events_open = false;  // no sender can come back
                } else if (role->dispatch(std::move(*event), runtime::device_io_resumed_now(gate), claims,
                                          plan)) {
                    reconcile = true;
                }
                break;
            case Wake::PlanChange:
            case Wake::ClaimsChange:
                if (!open) co_return finish(true);
                reconcile = true;
                break;
            case Wake::Gate:
                if (!open) co_return finish(true);
                if (runtime::device_io_resumed_now(gate)) reconcile = true;
                break;
            case Wake::ChannelChange:
                if (!open) co_return finish(true);
                if (runtime::device_io_resumed_now(gate)) {
                    role->mark_pending_restorations_due(clock.now());
                    reconcile = true;
                }
                break;
            case Wake::Deadline:
                reconcile = true;
                break;
        }
    }
}

}  // namespace quilmet::agent_core::watchers
