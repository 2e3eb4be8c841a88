// The host-switch watcher with scripted sessions, restores and device steps, the real receiver
// access and the manual clock: one session per keyboard, the road from a press to a transition,
// stepping aside for claims, and its stop.

#include <gtest/gtest.h>

#include <chrono>

#include "host_switch_fakes.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using namespace std::chrono_literals;
using testing::DeviceRoute;
using testing::HostSwitchError;
using testing::HostSwitchOutcome;

// The two keyboards sit on different receivers, while the mouse shares the first keyboard's.
const DeviceRoute kFirst = DeviceRoute::Bolt{"QMBOLT01", 1};
const DeviceRoute kSecond = DeviceRoute::Unifying{"A1B2C3D4", 2};
const DeviceRoute kMouse = DeviceRoute::Bolt{"QMBOLT01", 2};

// Runs the whole watcher on one thread. Each helper that changes an input settles the context
// before it returns, so a test can check the effect on its next line; time moves only through
// advance().
class HostSwitchWatcher : public ::testing::Test {
protected:
    // Publishes before it subscribes, so the watcher finds the links on its first look. The pool
    // has no backend, since openings go through the scripted steps.
    void start(HostSwitchTargets published) {
        publish(std::move(published));
        HostSwitchWatcherInputs inputs{links->subscribe(), device::ChannelPool(nullptr), feed,
                                       access,             access.subscribe_claims(),    gate.second,
                                       &clock,             fake.steps()};
        auto [tx, rx] = runtime::oneshot<StopRequest>();
        stop.emplace(std::move(tx));
        done = quilmet::testing::spawn(ctx, run_host_switch_watcher(std::move(inputs), std::move(rx)));
        settle();
    }
    void settle() { testing::settle(ctx); }
    void publish(HostSwitchTargets list) {
        links->send_replace(std::move(list));
        settle();
    }
    // The stop is a one-shot: sending uses the sender up, so it works once per start().
    void request_stop() {
        (void)std::move(*stop).send(StopRequest{});
        settle();
    }
    // Ends a session with the given outcome; without one the fake session throws. Sessions are
    // numbered in the order they started, counting restarts.
    void end(std::size_t session, std::optional<HostSwitchOutcome> outcome) {
        fake.end_session(session, std::move(outcome));
        settle();
    }
    // Timers on the manual clock become due with the advance, but their handlers run only in the
    // settle after it.
    void advance(runtime::Duration by) {
        clock.advance(by);
        settle();
    }
    std::size_t sessions() const { return fake.sessions.size(); }
    const DeviceRoute& session_route(std::size_t i) const { return fake.sessions.at(i)->route; }
    bool stop_sent(std::size_t i) const { return fake.sessions.at(i)->stop_seen; }
    // Nonzero while a transition waits for the access or runs, and also while a test holds a claim
    // of this kind itself.
    std::uint64_t transition_claims() const { return access.claim_counts()[device::ReceiverClaimKind::HostSwitch]; }

    quilmet::testing::LogCapture logs{"debug"};
    quilmet::testing::ManualClock clock;
    testing::FakeHostSwitchSteps fake;
    // Optional so that a test can destroy the sender and close the links under a running watcher.
    std::optional<HostSwitchTargetsSender> links{std::in_place, HostSwitchTargets{}};
    device::ReceiverAccess access;
    std::shared_ptr<device::ChannelRouteTable> feed = std::make_shared<device::ChannelRouteTable>();
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate = runtime::make_device_io_gate();
    std::optional<runtime::OneshotSender<StopRequest>> stop;
    asio::io_context ctx;
    quilmet::testing::Spawned<bool> done;
};

TEST_F(HostSwitchWatcher, OneSessionPerKeyboardAndAnEditedLinkRestartsAfterTheOldEnds) {
    // A session that is told to stop now stays alive until the test ends it, which separates the
    // stop from the report.
    fake.end_on_stop = false;
    // The first keyboard is listed twice and gets a single session, for the entry that comes
    // first. That is why publishing it with the mouse linked counts as an edit below.
    start({{kFirst, {}}, {kFirst, {kMouse}}, {kSecond, {}}});
    ASSERT_EQ(sessions(), 2u);
    EXPECT_EQ(session_route(0), kFirst);
    EXPECT_EQ(session_route(1), kSecond);

    publish({{kFirst, {kMouse}}, {kSecond, {}}});
    EXPECT_TRUE(stop_sent(0));
    // This keyboard's entry did not change, so its session is left alone.
    EXPECT_FALSE(stop_sent(1));
    EXPECT_EQ(sessions(), 2u);  // not before the old session has reported
    end(0, testing::ended());
    ASSERT_EQ(sessions(), 3u);
    EXPECT_EQ(session_route(2), kFirst);
    EXPECT_FALSE(done.ready());
}

TEST_F(HostSwitchWatcher, AFailedSessionRestartsAfterASecond) {
    start({{kFirst, {}}});
    end(0, HostSwitchOutcome{HostSwitchOutcome::Failed{HostSwitchError::UnsupportedKeyboard{}, std::nullopt}});
    EXPECT_EQ(logs.count("host switch session ended", kHostSwitchWatcherTarget), 2u);  // the task's and the watcher's
    EXPECT_EQ(sessions(), 1u);
    // One millisecond short of the delay: 999 ms must not restart the session, and 1000 ms must.
    advance(999ms);
    EXPECT_EQ(sessions(), 1u);
    advance(1ms);
    EXPECT_EQ(sessions(), 2u);
}

TEST_F(HostSwitchWatcher, APressStopsTheOtherSessionsAndMovesOnlyWhenNoneRuns) {
    fake.end_on_stop = false;
    // Makes the opening of this keyboard wait, which freezes the transition halfway so that it can
    // be examined.
    fake.hanging.insert(core::hid::fmt_device_route(kFirst));
    start({{kFirst, {kMouse}}, {kSecond, {}}});
    end(0, testing::ended(1));
    // A press on one keyboard stops the session of the other too. The transition claims the
    // receivers only after each session has reported its end.
    EXPECT_TRUE(stop_sent(1));
    EXPECT_TRUE(fake.calls.empty());  // the second keyboard's session still runs
    EXPECT_EQ(transition_claims(), 0u);

    end(1, testing::ended());
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"open " + core::hid::fmt_device_route(kFirst)}));
    EXPECT_EQ(transition_claims(), 1u);
    EXPECT_EQ(sessions(), 2u);  // none while the transition runs

    fake.release_opens();  // the keyboard is not connected: the transition ends
    settle();
    EXPECT_EQ(transition_claims(), 0u);
    EXPECT_EQ(*logs.find("keyboard host switch failed").at(0).field("host"), "1");
    // Two sessions from the start plus a new one for each keyboard after the transition, even
    // though the move failed.
    ASSERT_EQ(sessions(), 4u);
    EXPECT_EQ(session_route(2), kFirst);
    EXPECT_EQ(session_route(3), kSecond);
}

TEST_F(HostSwitchWatcher, OfTwoPressesTheLaterWins) {
    fake.end_on_stop = false;
    start({{kFirst, {}}, {kSecond, {}}});
    end(0, testing::ended(1));
    // The second keyboard's session was already told to stop, yet the press in its outcome still
    // counts and replaces the first one.
    end(1, testing::ended(2));  // pressed while being stopped
    // Neither keyboard is connected in the fake, so the transition fails at once. Its single
    // record names the press that was chosen.
    const auto failed = logs.find("keyboard host switch failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(*failed[0].field("route"), core::hid::fmt_device_route(kSecond));
    EXPECT_EQ(*failed[0].field("host"), "2");
}

TEST_F(HostSwitchWatcher, AKeyRestoreWaitsForThePressAndForEveryClaim) {
    // A press whose keys were not all given back: restored first, then the transition.
    fake.hanging.insert(core::hid::fmt_device_route(kFirst));
    start({{kFirst, {}}});
    // The press asks for host 1, but a record of keys is left over. The restore runs after one
    // second, and the transition follows in the same step once the restore has succeeded.
    end(0, testing::pending(kFirst, 1));
    EXPECT_TRUE(fake.restored.empty());
    advance(1s);
    EXPECT_EQ(fake.restored.size(), 1u);
    EXPECT_EQ(transition_claims(), 1u);
    fake.release_opens();
    settle();
    ASSERT_EQ(sessions(), 2u);

    // A claim stops the session; the record it hands back waits for both counters.
    fake.stop_outcome = testing::pending(kFirst);
    // The next restore hands its record back and later ones succeed, which forces one retry.
    fake.restore_hands_back = {true};
    std::optional<device::ReceiverClaim> pairing =
        device::increment_receiver_claim_count(access.claims(), device::ReceiverClaimKind::Pairing);
    settle();
    EXPECT_TRUE(stop_sent(1));
    advance(5s);
    // Taken before the pairing claim goes, so there is no moment without a claim. The five seconds
    // on either side far exceed the one-second delay, so the claims alone hold the restore back.
    std::optional<device::ReceiverClaim> other =
        device::increment_receiver_claim_count(access.claims(), device::ReceiverClaimKind::HostSwitch);
    pairing.reset();
    settle();
    advance(5s);
    EXPECT_EQ(fake.restored.size(), 1u);
    other.reset();
    settle();
    // The delay ran out long ago, so the restore starts as soon as the last claim is dropped,
    // without moving the clock. The new session waits until the restore that succeeds a second
    // later.
    EXPECT_EQ(fake.restored.size(), 2u);  // handed back: again a second later
    EXPECT_EQ(sessions(), 2u);
    advance(1s);
    EXPECT_EQ(fake.restored.size(), 3u);
    EXPECT_EQ(sessions(), 3u);  // only after the restore reported
}

TEST_F(HostSwitchWatcher, AnInventoryChangeRetriesARestoreAtOnce) {
    fake.stop_outcome = testing::pending(kFirst);
    start({{kFirst, {}}});
    // Removing the link stops the session, which reports a pending record; the restore then waits
    // out its delay.
    publish({});
    EXPECT_TRUE(fake.restored.empty());
    // The clock stands still in this test, so only the change in the route table can have started
    // the restore.
    feed->upsert_channel_routes("node", {kFirst}, nullptr);
    settle();
    EXPECT_EQ(fake.restored.size(), 1u);
}

TEST_F(HostSwitchWatcher, AStopCompletesAfterTheTransitionInFlight) {
    fake.hanging.insert(core::hid::fmt_device_route(kFirst));
    start({{kFirst, {}}});
    // Host 0 is a real press. It differs from an outcome without a host, which would start no
    // transition.
    end(0, testing::ended(0));
    ASSERT_EQ(transition_claims(), 1u);
    request_stop();
    // The stop does not cut the transition off: the watcher stays until the opening has answered,
    // and then starts no new session.
    EXPECT_FALSE(done.ready());
    fake.release_opens();
    settle();
    ASSERT_TRUE(done.ready());
    EXPECT_FALSE(done.get());
    EXPECT_EQ(sessions(), 1u);
}

TEST_F(HostSwitchWatcher, AStopWhileSuspendedWaitsForResumeAndTheRestore) {
    fake.stop_outcome = testing::pending(kFirst);
    start({{kFirst, {}}});
    set_device_io_suspended(gate.first, true);
    settle();
    request_stop();
    EXPECT_TRUE(stop_sent(0));
    // Well past the restore delay, so only the suspended gate keeps the watcher from finishing.
    advance(5s);
    EXPECT_FALSE(done.ready());
    EXPECT_TRUE(fake.restored.empty());
    set_device_io_suspended(gate.first, false);
    settle();
    // After the resume the restore still takes its second, and the watcher ends once the record
    // has been given back.
    advance(1s);
    EXPECT_EQ(fake.restored.size(), 1u);
    ASSERT_TRUE(done.ready());
    EXPECT_FALSE(done.get());
}

TEST_F(HostSwitchWatcher, APanickingSessionIsRestartedAndTheStopSaysSo) {
    start({{kFirst, {}}});
    end(0, std::nullopt);
    const auto warned = logs.find("host switch session task failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("error"), "task panicked: session broke");
    EXPECT_EQ(*warned[0].field("route"), core::hid::fmt_device_route(kFirst));
    // A session that threw is replaced without the one-second delay that follows a failure
    // reported as an outcome.
    EXPECT_EQ(sessions(), 2u);  // at once
    request_stop();
    ASSERT_TRUE(done.ready());
    // True: the watcher remembers that a task failed, even though the session was replaced and the
    // stop itself went well.
    EXPECT_TRUE(done.get());
}

TEST_F(HostSwitchWatcher, ALostInputEndsAtOnceWithoutRestoring) {
    struct Case {
        const char* name;
        int input;  // 0 links, 1 device I/O gate
    };
    // The gate comes last because its receiver in the fixture stays tied to the sender that this
    // round destroys; the links are made anew after each round.
    for (const Case c : {Case{"links", 0}, Case{"gate", 1}}) {
        SCOPED_TRACE(c.name);
        fake.stop_outcome = testing::pending(kFirst);
        start({{kFirst, {}}});
        if (c.input == 0) {
            links.reset();
        } else {
            // Assigning a new sender destroys the old one, which closes the gate for the watcher.
            gate.first = runtime::DeviceIoGateSender(false);
        }
        settle();
        ASSERT_TRUE(done.ready());
        EXPECT_TRUE(done.get());
        // The stopped session would hand back a pending record, but with an input lost the watcher
        // ends at once and does not try it.
        EXPECT_TRUE(fake.restored.empty());
        links.emplace(HostSwitchTargets{});
        fake.sessions.clear();
    }
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
