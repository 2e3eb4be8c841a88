// The gesture watcher with scripted capture sessions and restores, the real receiver access, a
// published capture plan and the manual clock: one session per planned device, stepping aside for
// claims, re-arming after ends and restorations, and its stop.

#include "quilmet/agent-core/watchers/gesture_watcher.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "gesture_dispatch_fixture.hpp"
#include "quilmet/agent-core/watchers/gesture.hpp"
#include "quilmet/runtime/select.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using namespace std::chrono_literals;
using core::hid::DeviceRoute;
using device::CaptureRestore;
using orchestrator::CapturePlan;
using orchestrator::CapturePlanEntry;

// Both routes name the same receiver and differ only in the slot, so their sessions share one
// lease. The permit counts in the tests below rely on that.
const DeviceRoute kMouse = DeviceRoute::Bolt{"QMBOLT01", 1};
const DeviceRoute kPad = DeviceRoute::Bolt{"QMBOLT01", 2};

// Tests change the result in two ways: a change inside capture forces a new session, while one to
// the sensitivity or the bindings leaves the running session alone.
CapturePlanEntry entry_for(const std::string& key, const DeviceRoute& route) {
    CapturePlanEntry entry;
    entry.key = key;
    entry.route = route;
    entry.capture.diverted_controls = {{0x0053, core::binding::ButtonKind::Back}};
    entry.thumbwheel_sensitivity = 14;
    return entry;
}

// Only the route is filled in, because the scripted restore decides by route whether it succeeds.
CaptureRestore record_for(const DeviceRoute& route) {
    CaptureRestore record;
    record.route = route;
    return record;
}

// Capture sessions that run until stopped or ended by the test, and restores that hand back the
// records of the routes in `failing`.
class FakeGestureDevices {
  public:
    // Shared by the session's coroutine and the test, so a test can still read the flags after the
    // coroutine has ended.
    struct Session {
        DeviceRoute route;
        std::optional<device::CaptureInputSender> inputs;
        // Sending an empty optional ends the session with nothing left to restore; sending a
        // record ends it with controls still diverted.
        std::optional<runtime::OneshotSender<std::optional<CaptureRestore>>> end;
        bool stop_seen = false;
        bool done = false;
    };

    // The steps hold a plain pointer to this object, so it must outlive the watcher that calls
    // them. The fixture declares it before the context for that reason's sake.
    std::shared_ptr<const GestureCaptureSteps> steps() {
        auto steps = std::make_shared<GestureCaptureSteps>();
        steps->run_session = [this](GestureSessionInputs inputs) { return run_session(std::move(inputs)); };
        steps->restore = [this](CaptureRestore record, const device::ChannelRouteTable&) {
            return restore(std::move(record));
        };
        return steps;
    }

    std::vector<std::shared_ptr<Session>> sessions;
    bool ends_on_stop = true;           // else it waits for the test's end after the stop
    bool stop_leaves_diverted = false;  // a session that ends on its stop leaves its record
    std::set<std::string> failing;
    std::vector<std::string> restored;  // route texts, in order
    int panics_at_start = 0;            // so many sessions throw as they start
    bool panics_on_stop = false;

  private:
    // Plays one session: it registers itself, then waits for the watcher's stop or the test's end.
    // What it returns is the record of controls still diverted, if there is one.
    asio::awaitable<std::optional<CaptureRestore>> run_session(GestureSessionInputs in) {
        auto session = std::make_shared<Session>();
        session->route = in.route;
        session->inputs.emplace(std::move(in.inputs));
        auto [end_tx, end_rx] = runtime::oneshot<std::optional<CaptureRestore>>();
        session->end.emplace(std::move(end_tx));
        // Registered before the scripted throw, so a session that breaks at its start still counts
        // in the tests' session totals.
        sessions.push_back(session);
        if (panics_at_start > 0) {
            --panics_at_start;
            // The test's list keeps this state alive after the coroutine, so the sender has to be
            // dropped by hand to close the input channel.
            session->inputs.reset();
            session->done = true;
            throw std::runtime_error("session broke at its start");
        }

        // The outer optional says whether the test ended the session, the inner one whether a
        // record was left. An end without a record therefore still stops the loop.
        std::optional<std::optional<CaptureRestore>> ended;
        // With ends_on_stop false, the loop goes round again after the stop and waits for the
        // test's end. That separates the request to stop from the reported end.
        while (!ended && !(session->stop_seen && ends_on_stop)) {
            runtime::Select select;
            // The stop is a oneshot and arrives once, so after it only the test's end is awaited.
            if (!session->stop_seen) {
                select.recv(in.resources.stop,
                            [&](std::optional<std::monostate>) { session->stop_seen = true; });
            }
            select.recv(end_rx, [&](std::optional<std::optional<CaptureRestore>> left) {
                ended = left ? std::move(*left) : std::nullopt;
            });
            co_await select.async_wait(runtime::SelectOrder::Biased, asio::use_awaitable);
        }
        session->inputs.reset();
        session->done = true;
        if (!ended && panics_on_stop) throw std::runtime_error("session broke on its stop");
        // Reached only through a stop, since an end sent by the test brings its own record.
        if (!ended) co_return stop_leaves_diverted ? std::optional(record_for(session->route)) : std::nullopt;
        co_return std::move(*ended);
    }

    // Notes each attempt, also one that fails. Handing the record back means the device is still
    // diverted and must be tried again; an empty result means it is restored.
    asio::awaitable<std::optional<CaptureRestore>> restore(CaptureRestore record) {
        const std::string route = core::hid::fmt_device_route(record.route);
        restored.push_back(route);
        if (failing.contains(route)) co_return record;
        co_return std::nullopt;
    }
};

// Drives the watcher in steps: a helper changes one input and then settles the context, so the
// assertions that follow see the finished reaction. The clock, the dispatch and lifecycle_events
// come from the base class.
class GestureWatcher : public testing_support::GestureDispatchTest {
  protected:
    // Publishes the plan before the watcher subscribes, so its first look already finds these
    // devices. The dispatch is moved away, so a test may call this once.
    void start(CapturePlan published) {
        plan_tx.send_replace(std::move(published));
        CaptureSessionEnv env{feed,         access, gate.second, std::make_shared<device::ActiveCapture>(),
                              fake.steps(), &clock};
        GestureWatcherInputs inputs{std::move(dispatch), plan_tx.subscribe(), std::move(env),
                                    access.subscribe_claims()};
        auto [tx, rx] = runtime::oneshot<StopRequest>();
        stop.emplace(std::move(tx));
        done = quilmet::testing::spawn(ctx, start_gesture_watcher(std::move(inputs), std::move(rx)));
        settle();
    }
    void settle() { quilmet::testing::settle(ctx); }
    void publish(CapturePlan plan) {
        plan_tx.send_replace(std::move(plan));
        settle();
    }
    // Uses up the session's sender, so a session can be ended this way only once.
    void end(std::size_t session, std::optional<CaptureRestore> left = std::nullopt) {
        (void)std::move(*fake.sessions.at(session)->end).send(std::move(left));
        settle();
    }
    // Jumps the clock in one step and then runs what became due. Retries that start a new delay
    // need separate calls to be seen one by one.
    void advance(runtime::Duration by) {
        clock.advance(by);
        settle();
    }
    void suspend(bool suspended) {
        runtime::set_device_io_suspended(gate.first, suspended);
        settle();
    }
    void request_stop() {
        (void)std::move(*stop).send(StopRequest{});
        settle();
    }
    std::size_t sessions() const { return fake.sessions.size(); }
    const FakeGestureDevices::Session& session(std::size_t i) const { return *fake.sessions.at(i); }
    // The epochs of the lifecycle cancels the watcher sent, in order.
    std::vector<std::uint64_t> cancelled_epochs() {
        // The events are drained by each read, so the result holds just the cancels since the last
        // read. Tests read once beforehand to discard earlier events.
        std::vector<std::uint64_t> epochs;
        for (const auto& event : lifecycle_events()) {
            if (const auto* cancel = std::get_if<input_runtime::lifecycle_event::CancelSource>(&event)) {
                epochs.push_back(std::get<SessionKey>(cancel->source.value).epoch);
            }
        }
        return epochs;
    }

    quilmet::testing::LogCapture logs{"debug"};
    FakeGestureDevices fake;
    runtime::WatchSender<CapturePlan> plan_tx{CapturePlan{}};
    device::ReceiverAccess access;
    std::shared_ptr<device::ChannelRouteTable> feed = std::make_shared<device::ChannelRouteTable>();
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate =
        runtime::make_device_io_gate();
    std::optional<runtime::OneshotSender<StopRequest>> stop;
    asio::io_context ctx;
    // Yields false after a requested stop and true when a publisher the watcher depends on has
    // gone away.
    quilmet::testing::Spawned<bool> done;
};

TEST_F(GestureWatcher, EveryPlannedDeviceGetsOneSessionAndAClaimStopsThemUntilBothCountersAreZero) {
    start({entry_for("mouse", kMouse), entry_for("pad", kPad)});
    ASSERT_EQ(sessions(), 2u);
    EXPECT_EQ(session(0).route, kMouse);
    EXPECT_EQ(session(1).route, kPad);
    // Counted while both sessions run, so the shared lease is already taken out of this number.
    const auto permits = access.lock()->available_permits();

    std::optional<device::ReceiverClaim> pairing =
        device::increment_receiver_claim_count(access.claims(), device::ReceiverClaimKind::Pairing);
    settle();
    EXPECT_TRUE(session(0).stop_seen);
    EXPECT_TRUE(session(1).stop_seen);
    EXPECT_EQ(access.lock()->available_permits(), permits + 1);  // the one shared lease is back

    // Claimed before the pairing claim is released, so the claims overlap and there is no moment
    // without one.
    std::optional<device::ReceiverClaim> host =
        device::increment_receiver_claim_count(access.claims(), device::ReceiverClaimKind::HostSwitch);
    pairing.reset();
    settle();
    // Longer than the one-second re-arm delay, which shows that the remaining claim holds the
    // sessions back and not a timer.
    advance(5s);
    EXPECT_EQ(sessions(), 2u);
    host.reset();
    settle();
    ASSERT_EQ(sessions(), 4u);
    EXPECT_EQ(session(2).route, kMouse);
    EXPECT_FALSE(done.ready());
}

TEST_F(GestureWatcher, WithoutALeaseASlotWaitsASecondBeforeTheNextAttempt) {
    // Takes every permit without raising a claim, so the watcher sees no reason to step aside and
    // fails only when it tries for the lease.
    auto held = access.lock()->try_acquire(device::RECEIVER_ACCESS_PERMITS);  // taken without a claim
    ASSERT_TRUE(held);
    start({entry_for("mouse", kMouse)});
    EXPECT_EQ(sessions(), 0u);
    held.reset();
    // The lease is free again and this reconcile comes at once, but the mouse keeps the delay from
    // its failed attempt. The pad has no delay and starts: 999 ms later nothing has changed, and
    // at 1000 ms the mouse follows.
    publish({entry_for("mouse", kMouse),
             entry_for("pad", kPad)});  // a reconcile: the pad starts, the mouse waits
    ASSERT_EQ(sessions(), 1u);
    EXPECT_EQ(session(0).route, kPad);
    advance(999ms);
    EXPECT_EQ(sessions(), 1u);
    advance(1ms);
    ASSERT_EQ(sessions(), 2u);
    EXPECT_EQ(session(1).route, kMouse);
    EXPECT_TRUE(logs.find("capture session ended unexpectedly, delaying re-arm").empty());
}

TEST_F(GestureWatcher, ACapturePartChangeRestartsAfterTheOldEndWhileADispatchChangeKeepsTheEpoch) {
    // Keeps a stopped session open until the test ends it, so the gap between stop and end can be
    // observed.
    fake.ends_on_stop = false;
    auto mouse = entry_for("mouse", kMouse);
    start({mouse});
    ASSERT_EQ(sessions(), 1u);
    lifecycle_events();

    // Dispatch settings only: the session runs on, its input state reset under its own epoch.
    mouse.thumbwheel_sensitivity = 30;
    publish({mouse});
    mouse.bindings[core::binding::Button(core::binding::ButtonKind::Back)] =
        core::binding::Binding::single(core::binding::ActionKind::Copy);
    publish({mouse});
    EXPECT_FALSE(session(0).stop_seen);
    const auto first = cancelled_epochs();
    // One cancel for the sensitivity and one for the binding, both under the epoch of the session
    // that keeps running.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], first[1]);

    mouse.capture.divert_thumbwheel = true;
    publish({mouse});
    EXPECT_TRUE(session(0).stop_seen);
    advance(5s);
    EXPECT_EQ(sessions(), 1u);  // not before the old session has reported its end
    end(0);
    ASSERT_EQ(sessions(), 2u);
    EXPECT_EQ(cancelled_epochs(), std::vector<std::uint64_t>{first[0]});  // the end's reset

    mouse.thumbwheel_sensitivity = 40;
    publish({mouse});
    const auto second = cancelled_epochs();
    ASSERT_EQ(second.size(), 1u);
    // The restarted session has a later epoch, so events of the old session can be told from those
    // of the new one.
    EXPECT_GT(second[0], first[0]);
}

TEST_F(GestureWatcher, EveryInputOfASessionReachesTheLifecycleBeforeItsEnd) {
    start({entry_for("mouse", kMouse)});
    lifecycle_events();
    const core::binding::Button back(core::binding::ButtonKind::Back);
    auto& inputs = *fake.sessions.at(0)->inputs;
    (void)inputs.send(device::CaptureInput::press(back));
    (void)inputs.send(device::CaptureInput::release(back));
    // Nothing is settled between the sends and the end, so the watcher finds the inputs and the
    // end together and has to keep their order.
    end(0);  // queued behind the two inputs

    namespace event = input_runtime::lifecycle_event;
    const auto events = lifecycle_events();
    ASSERT_EQ(events.size(), 3u);
    const auto& press = std::get<event::Press>(events[0]);
    const auto& source = std::get<SessionKey>(press.source.value);
    EXPECT_EQ(*source.device, core::hid::fmt_device_route(kMouse));
    EXPECT_TRUE(std::holds_alternative<event::Release>(events[1]));
    EXPECT_EQ(std::get<event::CancelSource>(events[2]).source, press.source);
}

TEST_F(GestureWatcher, ASessionThatEndsOnItsOwnIsRearmedASecondLater) {
    start({entry_for("mouse", kMouse)});
    end(0);
    EXPECT_EQ(
        logs.count("capture session ended unexpectedly, delaying re-arm", agent_core::kGestureWatcherTarget),
        1u);
    advance(999ms);
    EXPECT_EQ(sessions(), 1u);
    advance(1ms);
    EXPECT_EQ(sessions(), 2u);

    // Ended while suspended: armed at the first reconcile after the resume.
    suspend(true);
    end(1);
    EXPECT_EQ(sessions(), 2u);
    suspend(false);
    EXPECT_EQ(sessions(), 3u);
    EXPECT_EQ(logs.count("capture session ended unexpectedly, delaying re-arm"), 1u);
}

TEST_F(GestureWatcher, ASessionThatPanicsIsRearmedASecondLaterAndAStopThenRestoresAsUsual) {
    fake.panics_at_start = 1;
    fake.stop_leaves_diverted = true;
    start({entry_for("mouse", kMouse)});
    ASSERT_EQ(sessions(), 1u);
    EXPECT_EQ(logs.count("agent panicked: panicked at an unknown location:\nsession broke at its start"), 1u);
    EXPECT_EQ(
        logs.count("capture session ended unexpectedly, delaying re-arm", agent_core::kGestureWatcherTarget),
        1u);
    advance(999ms);
    EXPECT_EQ(sessions(), 1u);
    advance(1ms);
    ASSERT_EQ(sessions(), 2u);
    EXPECT_EQ(session(1).route, kMouse);

    // The first session threw and left no record, so the single restore belongs to the second. It
    // runs without any advance of the clock, as a stop does not wait out the retry delay.
    request_stop();
    EXPECT_TRUE(session(1).stop_seen);
    EXPECT_EQ(fake.restored, std::vector<std::string>{core::hid::fmt_device_route(kMouse)});
    ASSERT_TRUE(done.ready());
    EXPECT_FALSE(done.get());
}

TEST_F(GestureWatcher, ASessionThatPanicsOnItsStopStillLetsTheStopComplete) {
    fake.panics_on_stop = true;
    start({entry_for("mouse", kMouse), entry_for("pad", kPad)});
    const auto permits = access.lock()->available_permits();
    request_stop();
    // One message for each of the two sessions.
    EXPECT_EQ(logs.count("agent panicked: panicked at an unknown location:\nsession broke on its stop"), 2u);
    ASSERT_TRUE(done.ready());
    EXPECT_FALSE(done.get());
    EXPECT_TRUE(fake.restored.empty());  // a panicked session leaves no record
    // The shared lease comes back although both of its sessions ended by an exception.
    EXPECT_EQ(access.lock()->available_permits(), permits + 1);
}

TEST_F(GestureWatcher, WhatAnEndedSessionLeftDivertedIsRestoredBeforeTheRestartInOneReconcile) {
    fake.failing = {core::hid::fmt_device_route(kMouse)};
    start({entry_for("mouse", kMouse)});
    end(0, record_for(kMouse));  // unexpected: restore due and re-arm both a second later
    // At one second both the restore and the re-arm are due. The restore is handed back, and a
    // device with a pending record is not armed, so no second session starts.
    advance(1s);
    EXPECT_EQ(fake.restored.size(), 1u);  // handed back
    EXPECT_EQ(sessions(), 1u);
    // The failed attempt moved the next one to two seconds, and the clock now stands at 1.999.
    advance(999ms);
    EXPECT_EQ(fake.restored.size(), 1u);

    // An inventory change makes it due at once; it succeeds and the device is armed right after.
    fake.failing.clear();
    // The clock stays at 1.999 seconds, so the second attempt is caused by the route change and
    // not by the retry timer.
    feed->upsert_channel_routes("node", {kMouse}, nullptr);
    settle();
    EXPECT_EQ(fake.restored.size(), 2u);
    EXPECT_EQ(sessions(), 2u);

    // A device that left the plan keeps its pending slot until it is restored.
    fake.failing = {core::hid::fmt_device_route(kMouse)};
    fake.stop_leaves_diverted = true;
    // The empty plan stops the second session, which leaves a record. The third attempt fails a
    // second later, the fourth succeeds a second after that, and ten more seconds bring neither
    // another attempt nor a session.
    publish({});
    advance(1s);
    EXPECT_EQ(fake.restored.size(), 3u);
    fake.failing.clear();
    advance(1s);
    EXPECT_EQ(fake.restored.size(), 4u);
    advance(10s);
    EXPECT_EQ(fake.restored.size(), 4u);
    EXPECT_EQ(sessions(), 2u);
}

TEST_F(GestureWatcher, ARestartWaitsForTheRestorationAndFollowsItInTheSameReconcile) {
    // A stopped session's end sets no re-arm instant: only the restoration's reconcile restarts it.
    fake.stop_leaves_diverted = true;
    auto mouse = entry_for("mouse", kMouse);
    start({mouse});
    mouse.capture.divert_thumbwheel = true;
    publish({mouse});
    EXPECT_TRUE(session(0).stop_seen);
    EXPECT_EQ(sessions(), 1u);
    // The stopped session has already ended, yet neither the restore nor the restart happens
    // before a full second has passed.
    advance(999ms);
    EXPECT_TRUE(fake.restored.empty());
    EXPECT_EQ(sessions(), 1u);
    advance(1ms);
    EXPECT_EQ(fake.restored, std::vector<std::string>{core::hid::fmt_device_route(kMouse)});
    EXPECT_EQ(sessions(), 2u);
}

TEST_F(GestureWatcher, AStopWaitsForThePendingRestorationAfterTheResumeRetryingEverySecond) {
    fake.stop_leaves_diverted = true;
    fake.failing = {core::hid::fmt_device_route(kMouse)};
    fake.failing.insert(core::hid::fmt_device_route(kPad));
    start({entry_for("mouse", kMouse), entry_for("pad", kPad)});
    // Suspended before the stop, so the records the sessions leave cannot be restored yet and the
    // stop has to wait.
    suspend(true);
    request_stop();
    EXPECT_TRUE(session(0).stop_seen);
    EXPECT_EQ(logs.count("capture watcher is waiting for pending firmware restoration before stopping"), 1u);
    EXPECT_TRUE(fake.restored.empty());
    // Three retry intervals pass without an attempt, because device I/O is still suspended.
    advance(3s);
    EXPECT_TRUE(fake.restored.empty());

    suspend(false);
    // The resume is noticed without an advance of the clock, and both devices are tried at once.
    // Both fail, so a second later the total is four, and the next round succeeds.
    EXPECT_EQ(fake.restored.size(), 2u);
    advance(1s);
    EXPECT_EQ(fake.restored.size(), 4u);
    EXPECT_FALSE(done.ready());
    fake.failing.clear();
    advance(1s);
    ASSERT_TRUE(done.ready());
    EXPECT_FALSE(done.get());
    // The warning comes once for the whole wait, not once for each retry.
    EXPECT_EQ(logs.count("capture watcher is waiting for pending firmware restoration before stopping"), 1u);
}

TEST_F(GestureWatcher, AStopRetriesEverySecondUntilTheClaimClears) {
    fake.stop_leaves_diverted = true;
    start({entry_for("mouse", kMouse)});
    std::optional<device::ReceiverClaim> claim =
        device::increment_receiver_claim_count(access.claims(), device::ReceiverClaimKind::Pairing);
    settle();  // the claim stops the session; what it left waits for a lease
    request_stop();
    // Three retries come due, and none reaches the device while the claim is held.
    advance(3s);
    EXPECT_TRUE(fake.restored.empty());
    EXPECT_FALSE(done.ready());
    claim.reset();
    settle();
    EXPECT_TRUE(fake.restored.empty());  // the stop only looks again at its next second
    advance(1s);
    EXPECT_EQ(fake.restored.size(), 1u);
    ASSERT_TRUE(done.ready());
    EXPECT_FALSE(done.get());
}

TEST_F(GestureWatcher, AStopWithNothingPendingCompletesWithoutTheWarning) {
    // By default a stopped fake session leaves no record, so the stop has nothing to restore and
    // completes without an advance of the clock.
    start({entry_for("mouse", kMouse)});
    request_stop();
    ASSERT_TRUE(done.ready());
    EXPECT_FALSE(done.get());
    EXPECT_TRUE(session(0).stop_seen);
    EXPECT_FALSE(
        logs.contains("capture watcher is waiting for pending firmware restoration before stopping"));
}

TEST_F(GestureWatcher, AGateGoneWhileSuspendedGivesTheRestorationUp) {
    fake.stop_leaves_diverted = true;
    start({entry_for("mouse", kMouse)});
    suspend(true);
    request_stop();
    ASSERT_FALSE(done.ready());
    EXPECT_EQ(logs.count("capture watcher is waiting for pending firmware restoration before stopping"), 1u);

    { [[maybe_unused]] auto gone = std::move(gate.first); }
    // With the sender destroyed no resume can ever arrive. The watcher gives up the restore
    // instead of waiting forever, and its log names the device that stays diverted.
    settle();
    ASSERT_TRUE(done.ready());
    EXPECT_FALSE(done.get());
    EXPECT_TRUE(fake.restored.empty());
    const auto gave_up = logs.find(
        "device I/O gate closed while suspended — capture watcher stops with controls left diverted",
        agent_core::kGestureWatcherTarget);
    ASSERT_EQ(gave_up.size(), 1u);
    EXPECT_EQ(*gave_up[0].field("key"), "mouse");
}

TEST_F(GestureWatcher, AnInputPublisherGoneEndsItWithoutRestoringAndStopsTheSessions) {
    fake.stop_leaves_diverted = true;
    start({entry_for("mouse", kMouse)});
    // Moved into a local that dies in the next block, so the plan's sender is closed in mid-test
    // while the watcher still runs.
    runtime::WatchSender<CapturePlan> gone = std::move(plan_tx);
    { [[maybe_unused]] auto dropped = std::move(gone); }
    settle();
    ASSERT_TRUE(done.ready());
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(session(0).stop_seen);
    // The stopped session did leave a record, but on this path the watcher ends without trying to
    // restore it.
    EXPECT_TRUE(fake.restored.empty());
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
