// The capture manager with a role that records every call: when it reconciles, what it hands the
// role, the order of its wake-ups and its two ways to end.

#include "quilmet/agent-core/watchers/capture_manager.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using namespace std::chrono_literals;
using Calls = std::vector<std::string>;

// Events and plans are plain numbers; every call is written down as text.
class RecordingRole final : public CaptureRole<int, int> {
  public:
    // Kept outside the role, which the manager owns and destroys, so a test can steer the role
    // while it runs and still read the calls after it has gone.
    struct Script {
        const runtime::Clock* clock = nullptr;
        Calls calls;
        std::optional<runtime::Instant> deadline;  // a reconcile without a claim takes it once passed
        bool pending = false;
        // The answer that dispatch gives, by which the manager decides whether an event leads to a
        // reconcile.
        bool dispatch_reconciles = false;
    };
    explicit RecordingRole(Script& script) : script_(script) {}

    asio::awaitable<void> reconcile(std::shared_ptr<const int> plan,
                                    device::ReceiverClaimCounts claims) override {
        // Both kinds of claim are added up, so the text shows how many are held but not which
        // kind.
        script_.calls.push_back(
            fmt::format("reconcile plan={} claims={}", *plan, claims.counts[0] + claims.counts[1]));
        // A passed deadline has to be cleared here, or the manager would find it due again on its
        // next turn and reconcile over and over. While a claim is held it stays, so that the
        // reconcile after the release can take it.
        if (!claims.any() && script_.deadline && *script_.deadline <= script_.clock->now())
            script_.deadline.reset();
        co_return;
    }
    bool dispatch(int event, bool io_resumed, const ClaimCountsReceiver&, const PlanReceiver&) override {
        script_.calls.push_back(fmt::format("dispatch {} io={}", event, io_resumed));
        return script_.dispatch_reconciles;
    }
    std::optional<runtime::Instant> next_deadline() const override { return script_.deadline; }
    bool has_pending_restoration() const override { return script_.pending; }
    void mark_pending_restorations_due(runtime::Instant) override { script_.calls.push_back("mark due"); }
    // Empties the queue into one line with a space before each event: events 1 and 2 give "stop
    // with 1 2", an empty queue gives "stop with".
    asio::awaitable<void> stop(EventReceiver& events, const ClaimCountsReceiver&,
                               const PlanReceiver&) override {
        std::string drained;
        while (auto event = events.try_recv()) drained += fmt::format(" {}", *event);
        script_.calls.push_back("stop with" + drained);
        co_return;
    }

  private:
    Script& script_;
};

class CaptureManager : public ::testing::Test {
  protected:
    // Needs a live plan, gate and feed, since it subscribes to each. The stop and event channels
    // are made anew on every call, so a test can start several managers in turn. It returns after
    // the first pass, so a first reconcile is already recorded.
    void start() {
        script.clock = &clock;
        auto [stop_tx, stop_rx] = runtime::oneshot<StopRequest>();
        stop.emplace(std::move(stop_tx));
        auto [event_tx, event_rx] = runtime::unbounded_channel<int>();
        events.emplace(std::move(event_tx));
        // The result tells the two endings apart: false after a stop, true when a publisher has
        // gone.
        done = quilmet::testing::spawn(
            ctx,
            run_capture_manager<int, int>(std::make_unique<RecordingRole>(script), plan->subscribe(),
                                          access.subscribe_claims(), feed->subscribe_changes(),
                                          gate->subscribe(), std::move(event_rx), std::move(stop_rx), clock));
        settle();
    }
    // The manager gets to run only when the context is run, so everything a test sends before one
    // settle is waiting for it together.
    void settle() { quilmet::testing::settle(ctx); }
    void suspend(bool suspended) {
        runtime::set_device_io_suspended(*gate, suspended);
        settle();
    }
    void raise_channel_change() {
        // A new product number each time makes the stored route differ from the last one, so that
        // the table really changes.
        ++product;
        feed->upsert_channel_routes("node", {core::hid::DeviceRoute::Direct{0x046D, product}}, nullptr);
        settle();
    }
    // Hands over the calls and leaves an empty list, so the next check sees only what came after
    // this one.
    Calls take_calls() { return std::exchange(script.calls, {}); }

    // The clock and the script are declared first and so destroyed last, after the context and the
    // spawned manager that refer to them.
    quilmet::testing::ManualClock clock;
    RecordingRole::Script script;
    std::uint16_t product = 0xB000;
    // Held in an optional, like the gate, so that a test can destroy the publisher while the
    // manager is running.
    std::optional<runtime::WatchSender<int>> plan{std::in_place, 7};
    device::ReceiverAccess access;
    std::shared_ptr<device::ChannelRouteTable> feed = std::make_shared<device::ChannelRouteTable>();
    std::optional<runtime::DeviceIoGateSender> gate{std::in_place, runtime::make_device_io_gate().first};
    std::optional<runtime::OneshotSender<StopRequest>> stop;
    std::optional<runtime::UnboundedSender<int>> events;
    asio::io_context ctx;
    quilmet::testing::Spawned<bool> done;
};

TEST_F(CaptureManager, ReconcilesOnlyWhileDeviceIoRuns) {
    // The gate is closed before the start, so even the first reconcile is held back. The plan
    // change to 8 is held back as well, and resuming makes one reconcile with the newest plan
    // instead of one for each missed cause.
    suspend(true);
    start();
    EXPECT_TRUE(take_calls().empty());
    plan->send_replace(8);
    settle();
    EXPECT_TRUE(take_calls().empty());

    suspend(false);
    EXPECT_EQ(take_calls(), Calls{"reconcile plan=8 claims=0"});
    suspend(true);
    EXPECT_TRUE(take_calls().empty());
    EXPECT_FALSE(done.ready());
}

TEST_F(CaptureManager, EveryChangeOfPlanOrClaimsReconcilesWithTheCurrentValues) {
    start();
    EXPECT_EQ(take_calls(), Calls{"reconcile plan=7 claims=0"});
    plan->send_replace(8);
    // Both sends come before the manager runs again, so it sees 9 only and reconciles once.
    plan->send_replace(9);
    settle();
    EXPECT_EQ(take_calls(), Calls{"reconcile plan=9 claims=0"});

    // While a claim is pending there is no deadline, however early.
    script.deadline = clock.now() - 1s;
    // The claim counts for as long as this object lives; resetting it below lowers the count and
    // wakes the manager.
    std::optional<device::ReceiverClaim> claim =
        device::increment_receiver_claim_count(access.claims(), device::ReceiverClaimKind::Pairing);
    settle();
    EXPECT_EQ(take_calls(), Calls{"reconcile plan=9 claims=1"});
    claim.reset();
    settle();
    EXPECT_EQ(take_calls(), Calls{"reconcile plan=9 claims=0"});
    // With the claim gone, the reconcile took the deadline that had passed long before.
    EXPECT_FALSE(script.deadline);
}

TEST_F(CaptureManager, ADeadlineWakesItAndAPassedOneReconcilesWithoutWaiting) {
    script.deadline = clock.now() + 1s;
    start();
    EXPECT_EQ(take_calls(), Calls{"reconcile plan=7 claims=0"});
    // One millisecond short of the deadline, so the timer must not fire yet.
    clock.advance(999ms);
    settle();
    EXPECT_TRUE(take_calls().empty());
    script.deadline = clock.now() + 2s;  // the role moved its step meanwhile: the old timer still wakes
    clock.advance(1ms);
    settle();
    EXPECT_EQ(take_calls(), Calls{"reconcile plan=7 claims=0"});

    // Past at the loop head: straight to a reconcile, no timer.
    script.deadline = clock.now();
    (void)events->send(1);
    settle();
    // dispatch answers false here, so the reconcile comes from the deadline that is already due
    // when the loop comes round after the event.
    EXPECT_EQ(take_calls(), (Calls{"dispatch 1 io=true", "reconcile plan=7 claims=0"}));
}

TEST_F(CaptureManager, DispatchGetsTheGateAndItsAnswerDecidesTheReconcile) {
    start();
    take_calls();
    (void)events->send(1);
    settle();
    EXPECT_EQ(take_calls(), Calls{"dispatch 1 io=true"});
    script.dispatch_reconciles = true;
    (void)events->send(2);
    settle();
    EXPECT_EQ(take_calls(), (Calls{"dispatch 2 io=true", "reconcile plan=7 claims=0"}));
    // Events still reach the role while device I/O is suspended. The flag it is given tells it so,
    // and its wish to reconcile is not met.
    suspend(true);
    (void)events->send(3);
    settle();
    EXPECT_EQ(take_calls(), Calls{"dispatch 3 io=false"});  // wanted, but not while suspended
}

TEST_F(CaptureManager, AChannelChangeMattersOnlyWithAPendingRestorationAndIoRunning) {
    start();
    take_calls();
    raise_channel_change();
    EXPECT_TRUE(take_calls().empty());

    script.pending = true;
    plan->send_replace(8);  // a new cycle, now with the branch enabled
    settle();
    // Drops the reconcile for plan 8, so that the next check sees the effect of the channel change
    // alone.
    take_calls();
    raise_channel_change();
    // The order matters: restorations are marked due first, so the reconcile that follows can act
    // on them.
    EXPECT_EQ(take_calls(), (Calls{"mark due", "reconcile plan=8 claims=0"}));

    suspend(true);
    raise_channel_change();
    EXPECT_TRUE(take_calls().empty());
}

TEST_F(CaptureManager, AStopReadyWithQueuedEventsComesFirstAndTheEventsGoToTheStop) {
    start();
    take_calls();
    (void)events->send(1);
    (void)events->send(2);
    (void)std::move(*stop).send(StopRequest{});
    settle();
    ASSERT_TRUE(done.ready());
    EXPECT_FALSE(done.get());
    // The exact match also shows that neither event was dispatched before the stop took over.
    EXPECT_EQ(take_calls(), Calls{"stop with 1 2"});
    EXPECT_TRUE(events->is_closed());  // the role and its receiver are gone
}

TEST_F(CaptureManager, ADroppedStopSenderIsAStop) {
    start();
    take_calls();
    // Destroying the sender without sending ends the manager just as a request does, including the
    // call to the role's stop.
    stop.reset();
    settle();
    ASSERT_TRUE(done.ready());
    EXPECT_FALSE(done.get());
    EXPECT_EQ(take_calls(), Calls{"stop with"});
}

// Each round removes one of the four publishers, so everything the previous round took away is
// built again before the next start.
TEST_F(CaptureManager, APublisherGoneEndsItAtOnceWithoutTheStop) {
    for (int gone = 0; gone < 4; ++gone) {
        SCOPED_TRACE(gone);
        plan.emplace(7);
        gate.emplace(runtime::make_device_io_gate().first);
        access = device::ReceiverAccess();
        feed = std::make_shared<device::ChannelRouteTable>();
        script = {};
        script.pending = true;  // the channel-change branch is enabled
        start();
        take_calls();
        switch (gone) {
            case 0:
                plan.reset();
                break;
            case 1:
                // Assigning a fresh object destroys the old one, and with it the publisher of the
                // claim counts the manager subscribed to.
                access = device::ReceiverAccess();
                break;
            case 2:
                gate.reset();
                break;
            case 3:
                // The manager was given only a change subscription, so this drops the table
                // itself.
                feed.reset();
                break;
        }
        settle();
        ASSERT_TRUE(done.ready());
        EXPECT_TRUE(done.get());
        // Searching backwards from position 0 matches a prefix only. Other calls may be recorded
        // on the way out, but the role's stop must not be.
        for (const auto& call : take_calls()) EXPECT_EQ(call.rfind("stop", 0), std::string::npos) << call;
        EXPECT_TRUE(stop->is_closed());
    }
}

TEST_F(CaptureManager, EpochsCountUpAcrossTheProcess) {
    // The counter is shared by the whole process and other tests may have drawn from it, so only
    // the lower bound and the step of one can be checked.
    const std::uint64_t first = next_capture_session_epoch();
    EXPECT_GE(first, 1u);
    EXPECT_EQ(next_capture_session_epoch(), first + 1);
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
