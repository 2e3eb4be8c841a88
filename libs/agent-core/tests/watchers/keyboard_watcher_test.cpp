// The keyboard watcher with scripted key capture sessions and restorations, the real receiver
// access, lifecycle queue and published key plan, and the manual clock (advanced only once the
// watcher's context has run dry).

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

#include "keyboard_fixtures.hpp"
#include "quilmet/agent-core/hardware/context.hpp"
#include "quilmet/agent-core/watchers/capture_manager.hpp"
#include "quilmet/agent-core/watchers/keyboard.hpp"
#include "quilmet/runtime/select.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using device::CaptureInput;
using input_runtime::ButtonLifecycleEvent;
namespace ev = input_runtime::lifecycle_event;

// The two routes differ in receiver kind, receiver and slot, so a switch from one to the other
// can't pass for a change of bindings.
const DeviceRoute kFirst = DeviceRoute::Bolt{"QMBOLT01", 3};
const DeviceRoute kSecond = DeviceRoute::Unifying{"A1B2C3D4", 1};
const Button kKey = kBound;

// Sessions that end when the test says, or at once on their stop signal; restorations that hand
// their record back while the script says so.
struct FakeKeyboardSteps {
    // Shared between the coroutine and the list, so a test can still read it after the coroutine
    // has ended or thrown.
    struct Session {
        DeviceRoute route;
        device::KeyboardKeyMap keys;
        std::shared_ptr<device::ActiveCapture> published;  // the cell it was handed
        // Filled while the session runs and emptied at its end. key() dereferences it unchecked,
        // so it may be called just for a session that is still running.
        std::optional<device::CaptureInputSender> captures;
        std::optional<runtime::OneshotSender<std::optional<device::CaptureRestore>>> finish;
        bool stop_seen = false;
        bool finished = false;
    };
    // In the order of arming, so the size counts every attempt, including those that throw at
    // their start.
    std::vector<std::shared_ptr<Session>> sessions;
    // Applies to stopped sessions alone. A session ended through end() leaves the record given in
    // that call.
    std::optional<device::CaptureRestore> stop_outcome;  // what a stopped session leaves
    // One entry is used up per restoration, from the front; once the list is empty, restorations
    // succeed. With {true, true} the first two attempts hand the record back and the third clears
    // it.
    std::deque<bool> restore_hands_back;
    std::vector<runtime::Instant> restored_at;
    const runtime::Clock* clock = nullptr;
    int panics_at_start = 0;  // so many sessions throw as they start
    bool panics_on_stop = false;

    // Both callbacks hold a raw pointer to this object, so it has to outlive the watcher that runs
    // them.
    std::shared_ptr<const KeyboardSessionSteps> steps() {
        // The callbacks are plain lambdas that pass their arguments on by move. The member
        // coroutines take them by value, so each frame owns what it uses after its first
        // suspension.
        return std::make_shared<const KeyboardSessionSteps>(KeyboardSessionSteps{
            [this](DeviceRoute route, device::CaptureInputSender captures, device::CaptureResources resources,
                   device::KeyboardKeyMap keys) {
                return session(std::move(route), std::move(captures), std::move(resources), std::move(keys));
            },
            [this](device::CaptureRestore record, const device::ChannelRouteTable&) {
                return restore(std::move(record));
            },
        });
    }
    void key(std::size_t i, CaptureInput input) {
        device::send_capture_input(*sessions.at(i)->captures, input);
    }
    void end(std::size_t i, std::optional<device::CaptureRestore> left = std::nullopt) {
        (void)std::move(*sessions.at(i)->finish).send(std::move(left));
    }
    std::size_t live() const {
        std::size_t n = 0;
        for (const auto& s : sessions) n += s->finished ? 0 : 1;
        return n;
    }

  private:
    asio::awaitable<device::CaptureSessionResult> session(DeviceRoute route,
                                                          device::CaptureInputSender captures,
                                                          device::CaptureResources resources,
                                                          device::KeyboardKeyMap keys) {
        auto state = std::make_shared<Session>();
        state->route = std::move(route);
        state->keys = std::move(keys);
        state->published = resources.active_capture;
        // Counted down per session, so with a count of 1 the first arming fails and the second
        // runs normally. The session is listed before the throw so that the attempt can be
        // counted.
        if (panics_at_start > 0) {
            --panics_at_start;
            state->finished = true;
            sessions.push_back(state);
            throw std::runtime_error("session broke at its start");
        }
        state->captures.emplace(std::move(captures));
        auto [tx, rx] = runtime::oneshot<std::optional<device::CaptureRestore>>();
        state->finish.emplace(std::move(tx));
        sessions.push_back(state);
        std::optional<device::CaptureRestore> left;
        bool stopped = false;
        runtime::Select select;
        // Registered first and awaited in biased order, so the stop wins when both channels are
        // ready. The value is ignored, which means that a stop sender that was dropped also counts
        // as a stop.
        select.recv(resources.stop, [&](std::optional<std::monostate>) { stopped = true; });
        // An empty r means that the finish sender went away unused; the session then ends without
        // a record.
        select.recv(rx, [&](std::optional<std::optional<device::CaptureRestore>> r) {
            if (r) left = std::move(*r);
        });
        co_await select.async_wait(runtime::SelectOrder::Biased, asio::use_awaitable);
        if (stopped) {
            state->stop_seen = true;
            left = stop_outcome;
        }
        // Releases the capture sender before the result is returned, so that the queue can close
        // and the keys still in it can be forwarded ahead of the end.
        state->captures.reset();
        state->finished = true;
        // Thrown after the flags are set, so a test can still see that the stop arrived. The
        // record in left is lost with the exception.
        if (stopped && panics_on_stop) throw std::runtime_error("session broke on its stop");
        co_return device::CaptureSessionResult(std::move(left));
    }
    asio::awaitable<std::optional<device::CaptureRestore>> restore(device::CaptureRestore record) {
        // The attempt is stamped before its outcome is chosen, so handed-back attempts are listed
        // too.
        restored_at.push_back(clock->now());
        bool hand_back = false;
        if (!restore_hands_back.empty()) {
            hand_back = restore_hands_back.front();
            restore_hands_back.pop_front();
        }
        if (hand_back) co_return std::move(record);
        co_return std::nullopt;
    }
};

// The watcher runs on the test's own thread and makes progress just inside settle(). Each helper
// changes one input and then settles, so the checks after it see a watcher at rest. The context is
// declared after the fakes and channels and is destroyed before them, which ends suspended
// coroutines while what they refer to still exists.
class KeyboardWatcher : public ::testing::Test {
  protected:
    void start(KeyboardPlan published) {
        // Published before the watcher subscribes, so its first look at the plan already finds
        // this value.
        plan->send_replace(std::move(published));
        // Must be set before the watcher runs, as a restoration reads the time through this
        // pointer.
        fake.clock = &clock;
        KeyboardWatcherInputs inputs{queue.handle, plan->subscribe(), feed,
                                     access,       gate.second,       access.subscribe_claims(),
                                     &clock,       fake.steps(),      hardware.keyboard_channel};
        auto [tx, rx] = runtime::oneshot<StopRequest>();
        stop.emplace(std::move(tx));
        done = quilmet::testing::spawn(ctx, run_keyboard_watcher(std::move(inputs), std::move(rx)));
        settle(ctx);
    }
    void publish(KeyboardPlan published) {
        plan->send_replace(std::move(published));
        settle(ctx);
    }
    void advance(runtime::Duration by) {
        clock.advance(by);
        settle(ctx);
    }
    // The sender is used up by the send, so a test can ask for a stop once.
    void request_stop() {
        (void)std::move(*stop).send(StopRequest{});
        settle(ctx);
    }
    void suspend(bool suspended) {
        runtime::set_device_io_suspended(gate.first, suspended);
        settle(ctx);
    }
    std::vector<ButtonLifecycleEvent> events() {
        std::vector<ButtonLifecycleEvent> out;
        while (auto e = queue.events.try_recv()) out.push_back(std::move(e).value());
        return out;
    }
    static std::size_t count_cancels(const std::vector<ButtonLifecycleEvent>& out) {
        std::size_t n = 0;
        for (const auto& e : out) n += std::holds_alternative<ev::CancelSource>(e) ? 1 : 0;
        return n;
    }
    std::size_t sessions() const { return fake.sessions.size(); }
    const FakeKeyboardSteps::Session& session(std::size_t i) const { return *fake.sessions.at(i); }

    quilmet::testing::LogCapture logs{"debug"};
    quilmet::testing::ManualClock clock;
    hardware::HardwareContext hardware;
    FakeKeyboardSteps fake;
    input_runtime::ButtonLifecycleQueue queue = input_runtime::make_button_lifecycle(clock);
    // Optional so that a test can destroy the publisher while the watcher is running.
    std::optional<runtime::WatchSender<KeyboardPlan>> plan{std::in_place, KeyboardPlan{}};
    device::ReceiverAccess access;
    std::shared_ptr<device::ChannelRouteTable> feed = std::make_shared<device::ChannelRouteTable>();
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate =
        runtime::make_device_io_gate();
    std::optional<runtime::OneshotSender<StopRequest>> stop;
    asio::io_context ctx;
    quilmet::testing::Spawned<bool> done;
};

TEST_F(KeyboardWatcher, ArmsOnlyOncePublishedAndOnlyAfterEveryClaimIsOver) {
    start(std::nullopt);
    EXPECT_EQ(sessions(), 0u);
    publish(plan_for("kbd", kFirst));
    ASSERT_EQ(sessions(), 1u);
    EXPECT_EQ(session(0).route, kFirst);
    EXPECT_EQ(session(0).keys, plan_for("kbd", kFirst).keys);
    // The counter holds the next epoch to hand out, so the session just armed has the value one
    // below it. The counter isn't reset by the fixture, so tests compare epochs with each other
    // and not with fixed numbers.
    const std::uint64_t first_epoch = capture_session_epoch.load() - 1;

    // A claim stops the session at once, with its lifecycles cancelled.
    std::optional<device::ReceiverClaim> pairing =
        device::increment_receiver_claim_count(access.claims(), device::ReceiverClaimKind::Pairing);
    settle(ctx);
    EXPECT_TRUE(session(0).stop_seen);
    EXPECT_EQ(count_cancels(events()), 2u);  // on the stop, and on the end it reported
    // Raised before the pairing claim is dropped, so there is no moment without a claim in which
    // the watcher could arm.
    std::optional<device::ReceiverClaim> switching =
        device::increment_receiver_claim_count(access.claims(), device::ReceiverClaimKind::HostSwitch);
    pairing.reset();
    settle(ctx);
    // Five seconds is well past the one-second re-arm delay, so it is the remaining claim that
    // holds the session back and not a timer.
    advance(5s);
    EXPECT_EQ(sessions(), 1u);  // one counter is still up
    switching.reset();
    settle(ctx);
    ASSERT_EQ(sessions(), 2u);
    EXPECT_GT(capture_session_epoch.load() - 1, first_epoch);
    EXPECT_FALSE(done.ready());
}

TEST_F(KeyboardWatcher, KeysReachTheirBindingsAndAnUnexpectedEndDelaysTheReArm) {
    start(plan_for("kbd", kFirst));
    // Both keys are queued before the watcher runs again, so this also checks that they come out
    // in the order they went in.
    fake.key(0, CaptureInput::press(kKey));
    fake.key(0, CaptureInput::release(kKey));
    settle(ctx);
    auto out = events();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(std::get<ev::Press>(out[0]).plan,
              input_runtime::PressPlan(input_runtime::press_plan::Click{Action(ActionKind::Copy)}));
    EXPECT_TRUE(std::holds_alternative<ev::Release>(out[1]));
    EXPECT_EQ(logs.count("keyboard key → handling binding", kKeyboardWatcherTarget), 1u);

    // Ends the session without a stop having been asked for, which is what makes the end
    // unexpected and delays the next arming.
    fake.end(0);
    settle(ctx);
    EXPECT_EQ(
        logs.count("keyboard capture session ended unexpectedly, delaying re-arm", kKeyboardWatcherTarget),
        1u);
    EXPECT_EQ(count_cancels(events()), 1u);
    // Checks both sides of the limit: nothing at 999 ms, and a new session at exactly 1000 ms, so
    // the due time itself counts as reached.
    advance(999ms);
    EXPECT_EQ(sessions(), 1u);
    advance(1ms);
    EXPECT_EQ(sessions(), 2u);
}

TEST_F(KeyboardWatcher, ASessionThatPanicsIsRearmedASecondLaterAndAStopThenRestoresAsUsual) {
    fake.panics_at_start = 1;
    fake.stop_outcome = record_for(kFirst);
    start(plan_for("kbd", kFirst));
    ASSERT_EQ(sessions(), 1u);
    // The exception is caught and logged, then handled like any unexpected end, with the same
    // warning and delay.
    EXPECT_EQ(logs.count("agent panicked: panicked at an unknown location:\nsession broke at its start"), 1u);
    EXPECT_EQ(
        logs.count("keyboard capture session ended unexpectedly, delaying re-arm", kKeyboardWatcherTarget),
        1u);
    advance(999ms);
    EXPECT_EQ(sessions(), 1u);
    advance(1ms);
    ASSERT_EQ(sessions(), 2u);

    request_stop();
    EXPECT_TRUE(session(1).stop_seen);
    // On a stop the record is restored at once, at the unchanged clock time, instead of a second
    // later as when the watcher goes on running.
    EXPECT_EQ(fake.restored_at, std::vector<runtime::Instant>{clock.now()});
    ASSERT_TRUE(done.ready());
    // False means that the watcher ended because it was asked to; true is its answer when the
    // plan's publisher is gone.
    EXPECT_FALSE(done.get());
}

TEST_F(KeyboardWatcher, ASessionThatPanicsOnItsStopStillLetsTheStopCompleteAndGivesItsLeaseBack) {
    fake.panics_on_stop = true;
    fake.stop_outcome = record_for(kFirst);
    // Taken before the start, as the running session holds one permit. The last check then shows
    // that the throw didn't keep it.
    const auto permits = access.lock()->available_permits();
    start(plan_for("kbd", kFirst));
    EXPECT_EQ(access.lock()->available_permits(), permits - 1);
    request_stop();
    EXPECT_EQ(logs.count("agent panicked: panicked at an unknown location:\nsession broke on its stop"), 1u);
    ASSERT_TRUE(done.ready());
    EXPECT_FALSE(done.get());
    EXPECT_TRUE(fake.restored_at.empty());  // a panicked session leaves no record
    EXPECT_EQ(access.lock()->available_permits(), permits);
}

TEST_F(KeyboardWatcher, EverySessionPublishesItsChannelWhereTheFnLockPathLooks) {
    start(plan_for("kbd", kFirst));
    fake.end(0);
    settle(ctx);
    advance(1s);
    ASSERT_EQ(sessions(), 2u);
    // Asks for the cell the way the Fn lock path does and compares the pointers. Both sessions
    // must get this same cell, or that path would look at one that no key session fills.
    const auto fn_lock_cell = hardware::hardware_target_for_fn_lock(hardware, kFirst).handles.channel_cell;
    EXPECT_EQ(session(0).published, fn_lock_cell);
    EXPECT_EQ(session(1).published, fn_lock_cell);
    EXPECT_NE(session(0).published, hardware.capture_channel);
}

TEST_F(KeyboardWatcher, ABindingsChangeKeepsTheSessionAndAnotherKeyboardReplacesIt) {
    start(plan_for("kbd", kFirst));
    const std::uint64_t epoch = capture_session_epoch.load() - 1;
    publish(plan_for("kbd", kFirst, ActionKind::Paste));
    EXPECT_EQ(sessions(), 1u);
    EXPECT_FALSE(session(0).stop_seen);
    // The single cancel releases what was held under the old bindings. Had the session been
    // replaced, there would be a second one for its end.
    EXPECT_EQ(count_cancels(events()), 1u);
    fake.key(0, CaptureInput::press(kKey));
    settle(ctx);
    auto out = events();
    ASSERT_EQ(out.size(), 1u);
    const auto& press = std::get<ev::Press>(out[0]);
    // The same epoch shows that the key came through the session that was already running, now
    // with the Paste binding.
    EXPECT_EQ(std::get<SessionKey>(press.source.value).epoch, epoch);
    EXPECT_EQ(press.plan,
              input_runtime::PressPlan(input_runtime::press_plan::Click{Action(ActionKind::Paste)}));

    // Another keyboard: the old session is stopped and the new one armed once it has reported.
    fake.stop_outcome = record_for(kFirst);
    // The first attempt hands the record back and the second clears it. With the stop at time t,
    // the attempts fall at t + 1 s and t + 2 s, and the new keyboard is armed right after the
    // second.
    fake.restore_hands_back = {true};
    publish(plan_for("other", kSecond));
    EXPECT_TRUE(session(0).stop_seen);
    EXPECT_EQ(sessions(), 1u);  // the record left behind is restored first, a second later
    advance(1s);
    EXPECT_EQ(fake.restored_at.size(), 1u);  // handed back
    // A record handed back still blocks the arming, though the new plan is for another keyboard.
    EXPECT_EQ(sessions(), 1u);
    advance(1s);
    EXPECT_EQ(fake.restored_at.size(), 2u);
    ASSERT_EQ(sessions(), 2u);
    EXPECT_EQ(session(1).route, kSecond);
}

TEST_F(KeyboardWatcher, AStopWinsOverAQueuedKeyAndTheKeyIsStillDispatched) {
    start(plan_for("kbd", kFirst));
    events();
    // No settle between the key and the stop, so the watcher finds both ready at once and has to
    // choose.
    fake.key(0, CaptureInput::press(kKey));
    (void)std::move(*stop).send(StopRequest{});
    settle(ctx);
    ASSERT_TRUE(done.ready());
    EXPECT_FALSE(done.get());
    EXPECT_TRUE(session(0).stop_seen);
    auto out = events();
    ASSERT_EQ(out.size(), 3u);  // the stop's cancel, the key, the end's cancel
    EXPECT_TRUE(std::holds_alternative<ev::CancelSource>(out[0]));
    // The key was captured before the session ended, so it is dispatched although the stop was
    // handled first. The end's cancel after it makes sure that its press isn't left held.
    EXPECT_TRUE(std::holds_alternative<ev::Press>(out[1]));
    EXPECT_TRUE(std::holds_alternative<ev::CancelSource>(out[2]));
}

TEST_F(KeyboardWatcher, AStopWithAPendingRestorationWaitsForResumeAndRetriesEverySecond) {
    fake.stop_outcome = record_for(kFirst);
    // Two failures give three attempts in all: on resume, one second later and two seconds later.
    fake.restore_hands_back = {true, true};
    start(plan_for("kbd", kFirst));
    suspend(true);
    request_stop();
    EXPECT_TRUE(session(0).stop_seen);
    EXPECT_EQ(logs.count("keyboard watcher is waiting for pending firmware restoration before stopping",
                         kKeyboardWatcherTarget),
              1u);
    advance(5s);
    EXPECT_TRUE(fake.restored_at.empty());  // nothing while suspended
    suspend(false);
    // The due time passed during the suspension, so the first attempt comes with the resume itself
    // and the next is counted from there.
    ASSERT_EQ(fake.restored_at.size(), 1u);
    advance(999ms);
    EXPECT_EQ(fake.restored_at.size(), 1u);
    advance(1ms);
    EXPECT_EQ(fake.restored_at.size(), 2u);
    // The watcher may not answer the stop while a record is left, or the keys would stay diverted
    // with nobody to restore them.
    EXPECT_FALSE(done.ready());
    advance(1s);
    EXPECT_EQ(fake.restored_at.size(), 3u);
    ASSERT_TRUE(done.ready());
    EXPECT_FALSE(done.get());
    // Still one line after three attempts: the wait is announced once and not on each retry.
    EXPECT_EQ(logs.count("keyboard watcher is waiting for pending firmware restoration before stopping",
                         kKeyboardWatcherTarget),
              1u);
}

TEST_F(KeyboardWatcher, AStopWhoseGateIsGoneGivesUpNamingTheKeys) {
    fake.stop_outcome = record_for(kFirst);
    start(plan_for("kbd", kFirst));
    suspend(true);
    request_stop();
    // The watcher is held up by the suspension alone here. Once the gate's sender is destroyed
    // below, no resume can come, so waiting on would never end.
    EXPECT_FALSE(done.ready());
    { [[maybe_unused]] auto gone = std::move(gate.first); }
    settle(ctx);
    ASSERT_TRUE(done.ready());
    EXPECT_FALSE(done.get());
    EXPECT_TRUE(fake.restored_at.empty());
    const auto left =
        logs.find("device I/O gate closed while suspended — keyboard watcher stops with keys left diverted",
                  kKeyboardWatcherTarget);
    ASSERT_EQ(left.size(), 1u);
    // The control id of the record, 0x00E0, as four lower-case hex digits, so the log names what
    // was left diverted.
    EXPECT_EQ(*left[0].field("keys"), "0x00e0");
}

TEST_F(KeyboardWatcher, EndsAtOnceWhenThePlanPublisherGoes) {
    start(plan_for("kbd", kFirst));
    // Destroys the sending side of the plan. With no further plan possible the watcher returns by
    // itself, and answers true where a stop gives false.
    plan.reset();
    settle(ctx);
    ASSERT_TRUE(done.ready());
    EXPECT_TRUE(done.get());
}

TEST_F(KeyboardWatcher, AStopWithoutASessionAnswersAtOnce) {
    start(std::nullopt);
    // No session to wait for and no record to restore, so the answer comes within this one settle,
    // without moving the clock.
    request_stop();
    ASSERT_TRUE(done.ready());
    EXPECT_FALSE(done.get());
}

TEST_F(KeyboardWatcher, OnItsThreadAStopEndsTheSessionAndIsAcknowledgedFalse) {
    plan->send_replace(KeyboardPlan{plan_for("kbd", kFirst)});
    fake.clock = &clock;
    // Built by hand because start() would run the watcher on the test's context. The operation
    // below keeps its own copy.
    const KeyboardWatcherInputs inputs{queue.handle, plan->subscribe(),         feed,   access,
                                       gate.second,  access.subscribe_claims(), &clock, fake.steps()};
    auto [stop_tx, stop_rx] = runtime::oneshot<StopRequest>();
    auto [done_tx, done_rx] = runtime::oneshot<bool>();
    RoleWatcherOperation operation = [inputs](StopReceiver stop) {
        return run_keyboard_watcher(inputs, std::move(stop));
    };
    ASSERT_TRUE(
        spawn_watcher_thread(std::string(kKeyboardWatcherThread),
                             role_watcher_body(std::move(operation), std::move(stop_rx), std::move(done_tx)))
            .has_value());
    (void)std::move(stop_tx).send(StopRequest{});
    // Blocks until the watcher's thread has answered. The fake is written on that thread, so it
    // must not be read here any earlier.
    EXPECT_EQ(done_rx.recv(), std::optional<bool>(false));
    // The first reconcile arms before the first wait; the stop then ends that session.
    ASSERT_EQ(fake.sessions.size(), 1u);
    EXPECT_TRUE(fake.sessions[0]->stop_seen);
    EXPECT_TRUE(fake.sessions[0]->finished);
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
