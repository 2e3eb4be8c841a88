// The keyboard dispatch on a hand-built slot with the real lifecycle queue, published key plan
// and claim counts, and the manual clock; and the session task with a scripted session.

#include "quilmet/agent-core/watchers/keyboard_dispatch.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <vector>

#include "keyboard_fixtures.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "safari_frontmost.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using device::CaptureInput;
using input_runtime::ButtonLifecycleEvent;
namespace ev = input_runtime::lifecycle_event;
using Slot = KeyboardSessionSlot;

const DeviceRoute kKeyboard = DeviceRoute::Bolt{"QMBOLT01", 3};

// Hides the shared fixture of the same name, which has no default route, so a test here can give
// just the plan's key. The qualified call in the body matters: an unqualified one would find this
// function again and recurse.
orchestrator::KeyboardCapturePlan plan_for(std::string key, DeviceRoute route = kKeyboard,
                                           ActionKind action = ActionKind::Copy) {
    return testing::plan_for(std::move(key), std::move(route), action);
}

// Calls the dispatch directly, with no event loop, so what one input did can be read as soon as
// the call returns. The members depend on their order: the queue takes the clock, the dispatch
// takes the queue's handle and the clock's address, and both receivers subscribe to members
// declared before them.
class KeyboardDispatchTest : public ::testing::Test {
  protected:
    // A Live slot of epoch 7 that follows the published plan.
    void go_live() {
        // The slot is filled from the plan that is published right now, so the next refresh finds
        // no difference and a test sees just the effect of what it publishes afterwards. A plan
        // must be present, since the optional is dereferenced unchecked.
        const auto& published = **plan.borrow();
        auto [tx, rx] = runtime::oneshot<std::monostate>();
        // The slot keeps the sending half and the fixture the receiving half, which is how
        // stop_sent() can tell that the dispatch asked the session to stop. A second go_live()
        // replaces both halves.
        stop.emplace(std::move(rx));
        dispatch.slot.state = Slot::Live{std::move(tx),   published.key,  published.bindings,
                                         published.route, published.keys, session_key(published.key, 7)};
    }
    // Runs one input through the dispatch as if the session of that epoch had captured it. The
    // result is false for an ordinary input; true is kept for the end of the current session, as
    // end() shows.
    bool send(CaptureInput event, std::uint64_t epoch = 7, bool io = true) {
        return dispatch_keyboard_input(
            dispatch, KeyboardInput{KeyboardInput::Capture{event, session_key("kbd", epoch)}}, io, claims,
            plan_rx);
    }
    // Reports that the session of the given epoch is over. With pending set, the report carries a
    // record saying that the bound key of kKeyboard is still diverted, which the slot then has to
    // keep for a restoration.
    bool end(std::uint64_t epoch, bool pending, bool io = true) {
        std::optional<device::CaptureRestore> record;
        if (pending) record = record_for(kKeyboard);
        return dispatch_keyboard_input(
            dispatch,
            KeyboardInput{KeyboardInput::SessionEnded{std::move(record), session_key("kbd", epoch)}}, io,
            claims, plan_rx);
    }
    // Empties the queue as it reads, so each call returns just what was submitted since the last
    // one. Tests also call it for that effect alone, to drop events they don't look at.
    std::vector<ButtonLifecycleEvent> events() {
        std::vector<ButtonLifecycleEvent> out;
        while (auto e = queue.events.try_recv()) out.push_back(std::move(e).value());
        return out;
    }
    bool stop_sent() { return stop && stop->is_ready(); }
    // Null as soon as the slot leaves Live. The pointer goes into the slot's own state, so it must
    // be fetched again after any input that may change that state.
    const Slot::Live* live() const { return std::get_if<Slot::Live>(&dispatch.slot.state); }

    quilmet::testing::LogCapture logs{"debug"};
    quilmet::testing::ManualClock clock;
    input_runtime::ButtonLifecycleQueue queue = input_runtime::make_button_lifecycle(clock);
    KeyboardDispatch dispatch{queue.handle, {}, &clock};
    runtime::WatchSender<KeyboardPlan> plan{KeyboardPlan{plan_for("kbd")}};
    KeyboardPlanReceiver plan_rx = plan.subscribe();
    device::ReceiverAccess access;
    KeyboardClaimReceiver claims = access.subscribe_claims();
    std::optional<device::CaptureStopReceiver> stop;
};

const SessionKey& source_key(const input_runtime::InputSource& source) {
    return std::get<SessionKey>(source.value);
}

TEST_F(KeyboardDispatchTest, KeysReachTheLifecycleWithOneRecordForAPressOnly) {
    struct Case {
        CaptureInput input;
        bool press_plan;  // a Press event (else a Pulse or a Release)
        bool bound;
        // Expected numbers of log records: infos counts the line for a handled binding, debugs the
        // line for a key with no binding. A full press and release of the bound key therefore
        // gives 1 + 0 info lines.
        std::size_t infos, debugs;
    };
    const std::vector<Case> cases{
        {CaptureInput::press(kBound), true, true, 1, 0},
        {CaptureInput::press(kUnbound), true, false, 0, 1},
        {CaptureInput::pulse(kBound), false, true, 0, 0},
        {CaptureInput::pulse(kUnbound), false, false, 0, 0},
        {CaptureInput::release(kBound), false, true, 0, 0},
        {CaptureInput::release(kUnbound), false, false, 0, 0},
    };
    // One live slot serves all six cases. The dispatch doesn't pair releases with presses itself,
    // so the order of the cases doesn't matter and a release is submitted whether or not its key
    // is bound.
    go_live();
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{:?} kind {}", c.input.button(), static_cast<int>(c.input.kind())));
        logs.clear();
        EXPECT_FALSE(send(c.input));
        auto out = events();
        ASSERT_EQ(out.size(), 1u);
        const input_runtime::PressPlan click = input_runtime::press_plan::Click{Action(ActionKind::Copy)};
        const input_runtime::PressPlan none = input_runtime::press_plan::None{};
        // The three branches cover the expected kinds of event. Anything else, such as a cancel,
        // reaches the last branch, where std::get throws and fails the test.
        if (const auto* press = std::get_if<ev::Press>(&out[0])) {
            EXPECT_TRUE(c.press_plan);
            // An unbound key is submitted too, with an empty plan, so the lifecycle still learns
            // that it went down.
            EXPECT_EQ(press->plan, c.bound ? click : none);
            EXPECT_EQ(press->target.mode, input_runtime::ActionTargetMode::Generic);
            EXPECT_EQ(source_key(press->source), live()->session);
        } else if (const auto* pulse = std::get_if<ev::Pulse>(&out[0])) {
            EXPECT_EQ(c.input.kind(), device::CaptureInputKind::Pulse);
            EXPECT_EQ(pulse->plan, c.bound ? click : none);
        } else {
            const auto& release = std::get<ev::Release>(out[0]);
            EXPECT_EQ(c.input.kind(), device::CaptureInputKind::Release);
            EXPECT_EQ(release.control, input_runtime::LifecycleControl::from_button(c.input.button()));
        }
        const auto handled = logs.find("keyboard key → handling binding", kKeyboardWatcherTarget);
        EXPECT_EQ(handled.size(), c.infos);
        if (!handled.empty()) {
            // 224 is 0x00E0 in decimal, the control id of the bound key.
            EXPECT_EQ(*handled[0].field("button"), "Control(Cid(224))");
            EXPECT_EQ(*handled[0].field("action"), core::binding::action_label(Action(ActionKind::Copy)));
        }
        EXPECT_EQ(logs.count("keyboard key with no binding — ignored", kKeyboardWatcherTarget), c.debugs);
    }
    {
        // With Safari frontmost a key's press targets it.
        testing_support::SafariFrontmost safari(412);
        EXPECT_FALSE(send(CaptureInput::press(kBound)));
        auto out = events();
        ASSERT_EQ(out.size(), 1u);
        // The target is worked out when the key goes down: the same key gave Generic in the loop
        // above and now gives Safari with the number 412 passed to the helper.
        EXPECT_EQ(std::get<ev::Press>(out[0]).target,
                  (input_runtime::ActionTarget{input_runtime::ActionTargetMode::Safari, 412, std::nullopt}));
        EXPECT_FALSE(send(CaptureInput::release(kBound)));
        (void)events();
    }
    // Gesture, thumb-wheel and kind-3 inputs submit nothing.
    EXPECT_FALSE(send(CaptureInput::gesture(core::binding::GestureDirection::Up, kBound)));
    EXPECT_FALSE(send(CaptureInput::thumb_wheel(3, 18, 120)));
    EXPECT_FALSE(send(CaptureInput::thumb_wheel_direction(true)));
    EXPECT_TRUE(events().empty());
}

// Three ways for an input to miss the current session: there is none, it has ended, or the slot
// has moved on to a later epoch. Each is answered with one cancel addressed to the input's own
// session key, so a newer session's presses are not disturbed.
TEST_F(KeyboardDispatchTest, AStaleInputCancelsOnlyItsOwnSessionAndLeavesTheSlot) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::uint64_t epoch;
    };
    const std::vector<Case> cases{
        {"idle", [&] { dispatch.slot.state = Slot::Idle{}; }, 7},
        {"ended",
         [&] {
             dispatch.slot.state = Slot::Ended{std::nullopt, clock.now()};
         },
         7},
        {"older epoch", [&] { go_live(); }, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        // The variant's index is enough to show that the slot stayed in the same state, without
        // comparing what the state holds.
        const auto before = dispatch.slot.state.index();
        logs.clear();
        EXPECT_FALSE(send(CaptureInput::press(kBound), c.epoch));
        auto out = events();
        ASSERT_EQ(out.size(), 1u);
        const auto& cancel = std::get<ev::CancelSource>(out[0]);
        EXPECT_EQ(source_key(cancel.source), session_key("kbd", c.epoch));
        const auto stale = logs.find("input from a stale keyboard session — ignored", kKeyboardWatcherTarget);
        ASSERT_EQ(stale.size(), 1u);
        EXPECT_EQ(*stale[0].field("epoch"), std::to_string(c.epoch));
        EXPECT_EQ(dispatch.slot.state.index(), before);
        // Just the last case has a stop channel, because go_live() creates it; there this shows
        // that an input of epoch 6 doesn't stop the session of epoch 7.
        EXPECT_FALSE(stop_sent());
    }
}

TEST_F(KeyboardDispatchTest, SuspendedIOSkipsTheRefreshAndAPendingClaimStopsOnce) {
    go_live();
    // Moving the route from slot 3 to slot 4 makes the published plan differ from the running
    // session. With I/O suspended the dispatch must leave that for later and still deliver the
    // key.
    plan.send_replace(KeyboardPlan{plan_for("kbd", DeviceRoute::Bolt{"QMBOLT01", 4})});
    EXPECT_FALSE(send(CaptureInput::press(kBound), 7, /*io=*/false));
    EXPECT_NE(live(), nullptr);  // not refreshed, still dispatched
    EXPECT_EQ(events().size(), 1u);

    // Puts the original plan back first, so that the claim is the one remaining reason for the
    // session to stop.
    plan.send_replace(KeyboardPlan{plan_for("kbd")});
    // The returned claim has to stay in a variable: the count goes down again when it is
    // destroyed.
    auto claim = device::increment_receiver_claim_count(access.claims(), device::ReceiverClaimKind::Pairing);
    EXPECT_FALSE(send(CaptureInput::press(kBound)));
    ASSERT_TRUE(std::holds_alternative<Slot::Stopping>(dispatch.slot.state));
    EXPECT_TRUE(stop_sent());
    // The refresh runs before the triggering input is dispatched. That is why the cancel comes
    // first; the other way round it would cancel the press just submitted.
    auto out = events();
    ASSERT_EQ(out.size(), 2u);  // the cancel, then the press of the stopping session
    EXPECT_TRUE(std::holds_alternative<ev::CancelSource>(out[0]));
    EXPECT_TRUE(std::holds_alternative<ev::Press>(out[1]));

    // The session runs on: its keys are still dispatched, nothing more is cancelled.
    EXPECT_FALSE(send(CaptureInput::release(kBound)));
    out = events();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ev::Release>(out[0]));
}

// The key and the action change while the route and the diverted keys stay the same, so the
// hardware session can go on. It keeps epoch 7 and its stop channel, and takes the new key as its
// device name.
TEST_F(KeyboardDispatchTest, ABindingsOnlyChangeKeepsTheSessionAndAppliesToTheTriggeringInput) {
    go_live();
    auto changed = plan_for("kbd-renamed", kKeyboard, ActionKind::Paste);
    plan.send_replace(KeyboardPlan{changed});
    EXPECT_FALSE(send(CaptureInput::press(kBound)));
    ASSERT_NE(live(), nullptr);
    EXPECT_FALSE(stop_sent());
    EXPECT_EQ(live()->session.epoch, 7u);
    EXPECT_EQ(*live()->session.device, "kbd-renamed");
    EXPECT_EQ(live()->key, "kbd-renamed");
    auto out = events();
    ASSERT_EQ(out.size(), 2u);
    // The cancel goes to the old name, under which earlier presses were submitted. The press that
    // follows uses the new name and already the Paste binding, which proves that the refresh came
    // before the lookup.
    EXPECT_EQ(source_key(std::get<ev::CancelSource>(out[0]).source), session_key("kbd", 7));
    const auto& press = std::get<ev::Press>(out[1]);
    EXPECT_EQ(press.plan,
              input_runtime::PressPlan(input_runtime::press_plan::Click{Action(ActionKind::Paste)}));
    EXPECT_EQ(source_key(press.source), session_key("kbd-renamed", 7));

    // The same settings again change nothing; other keys stop the session.
    EXPECT_FALSE(send(CaptureInput::release(kBound)));
    // A refresh that saw a change would add a cancel and make this two events.
    EXPECT_EQ(events().size(), 1u);
    // 0x00E1 is the unbound key, so the bindings are still equal and the set of diverted keys is
    // the sole difference. The session has to stop for it, as it was started with the old set.
    changed.keys.erase(0x00E1);
    plan.send_replace(KeyboardPlan{changed});
    EXPECT_FALSE(send(CaptureInput::release(kBound)));
    EXPECT_TRUE(std::holds_alternative<Slot::Stopping>(dispatch.slot.state));
    EXPECT_TRUE(stop_sent());
}

TEST_F(KeyboardDispatchTest, TheEndOfTheCurrentSession) {
    struct Case {
        const char* name;
        bool stopping, io, pending;
        bool rearm;  // Ended with rearm_at = receipt + 1 s and the warning
        bool idle;
    };
    // A re-arm is scheduled when a session ends unasked while I/O is running. Otherwise the slot
    // goes idle, unless a record is left: then it stays Ended with no re-arm time until the keys
    // are restored.
    const std::vector<Case> cases{
        {"live, resumed", false, true, false, true, false},
        {"live, resumed, record", false, true, true, true, false},
        {"live, suspended", false, false, false, false, true},
        {"live, suspended, record", false, false, true, false, false},
        {"stopping", true, true, false, false, true},
        {"stopping, record", true, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        go_live();
        // A refresh with no plan turns Live into Stopping and submits a cancel, which the next
        // line drops so that the count below covers the end alone.
        if (c.stopping) refresh_keyboard_dispatch_settings(dispatch.slot, std::nullopt, dispatch.lifecycle);
        events();
        logs.clear();
        const runtime::Instant due = clock.now() + 1s;

        // Unlike a stale key, a stale end submits no cancel at all.
        EXPECT_FALSE(end(6, c.pending, c.io));  // an older epoch changes nothing
        EXPECT_NE(dispatch.slot.session(), nullptr);
        EXPECT_TRUE(events().empty());

        EXPECT_TRUE(end(7, c.pending, c.io));
        auto out = events();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(source_key(std::get<ev::CancelSource>(out[0]).source), session_key("kbd", 7));
        EXPECT_EQ(logs.count("keyboard capture session ended unexpectedly, delaying re-arm",
                             kKeyboardWatcherTarget),
                  c.rearm ? 1u : 0u);
        if (c.idle) {
            EXPECT_TRUE(dispatch.slot.is_idle());
        } else {
            const auto& ended = std::get<Slot::Ended>(dispatch.slot.state);
            EXPECT_EQ(ended.rearm_at, c.rearm ? std::optional(due) : std::nullopt);
            ASSERT_EQ(ended.pending.has_value(), c.pending);
            if (c.pending) {
                // The restoration is due one second after the report in every case with a record,
                // also while suspended or stopping, where no re-arm is set.
                EXPECT_EQ(ended.pending->restore_due, due);
            }
        }
        // The first report already took the session out of the slot, so a duplicate finds nothing
        // to end and returns false.
        EXPECT_FALSE(end(7, c.pending, c.io));  // already over
        // Gives each case its own due time, so a time left over from the case before can't match.
        clock.advance(10ms);
    }
}

// --- the session task ---

struct ScriptedSession {
    std::optional<runtime::OneshotSender<device::CaptureSessionResult>> finish;
    std::optional<device::CaptureInputSender> captures;
};

// Gives the task a result, so that the spawned handle can tell when it has finished. The task is
// taken by value and lives in this coroutine's frame for the whole run.
asio::awaitable<bool> run_to_end(KeyboardSessionTask task) {
    co_await run_keyboard_capture_session(std::move(task));
    co_return true;
}

TEST(KeyboardCaptureSessionTask, ReportsTheEndAfterEveryKeyAndThenGivesTheLeaseBack) {
    quilmet::testing::LogCapture logs{"debug"};
    asio::io_context ctx;
    ScriptedSession script;
    auto steps = std::make_shared<KeyboardSessionSteps>();
    // The lambda is itself a coroutine and reaches its captures through the closure, so steps,
    // which stores the closure, must outlive the running session.
    steps->run_session = [&](DeviceRoute, device::CaptureInputSender captures, device::CaptureResources,
                             device::KeyboardKeyMap) -> asio::awaitable<device::CaptureSessionResult> {
        auto [tx, rx] = runtime::oneshot<device::CaptureSessionResult>();
        script.finish.emplace(std::move(tx));
        script.captures.emplace(std::move(captures));
        auto result = co_await rx.async_recv(asio::use_awaitable);
        co_return std::move(*result);
    };
    device::ReceiverAccess access;
    auto [inputs_tx, inputs] = runtime::unbounded_channel<KeyboardInput>();
    auto [captures_tx, captures_rx] = runtime::unbounded_channel<CaptureInput>();
    auto gate = runtime::make_device_io_gate();
    auto [stop_tx, stop_rx] = runtime::oneshot<std::monostate>();
    // A forwarder that holds its keys back until the session's queue closes.
    auto forwarder = [](device::CaptureInputReceiver rx, KeyboardInputSender out) -> asio::awaitable<void> {
        // Holding the keys makes the order testable: a task that reported the end without waiting
        // for this forwarder would put SessionEnded ahead of the key.
        std::vector<CaptureInput> held;
        while (auto input = co_await rx.async_recv(asio::use_awaitable)) held.push_back(*input);
        for (auto input : held)
            (void)out.send(KeyboardInput{KeyboardInput::Capture{input, session_key("kbd", 3)}});
    };
    // The forwarder gets a copy of the sender, and the task is given the original below. The input
    // queue closes when both are gone.
    auto join = runtime::spawn_task(ctx.get_executor(), forwarder(std::move(captures_rx), inputs_tx));
    KeyboardSessionTask task{kKeyboard,
                             {},
                             std::move(captures_tx),
                             device::CaptureResources{nullptr, nullptr, gate.second, std::move(stop_rx)},
                             steps,
                             std::move(join),
                             std::move(inputs_tx),
                             session_key("kbd", 3),
                             *device::try_acquire_receiver_access_shared(access)};
    auto done = quilmet::testing::spawn(ctx, run_to_end(std::move(task)));
    ctx.poll();
    ASSERT_TRUE(script.finish);
    device::send_capture_input(*script.captures, CaptureInput::press(kBound));
    ctx.poll();
    // The lease is held for as long as the session runs, which takes one permit out of the pool.
    EXPECT_EQ(access.lock()->available_permits(), device::RECEIVER_ACCESS_PERMITS - 1);

    auto failure =
        device::CaptureSessionFailure{device::CaptureError::NoMatchingDevice{}, record_for(kKeyboard)};
    // Drops the session's sender, which closes the capture queue and lets the forwarder leave its
    // loop. Without this the forwarder would wait forever, and so would the task that joins it.
    script.captures.reset();
    (void)std::move(*script.finish).send(err(std::move(failure)));
    ctx.poll();
    ASSERT_TRUE(done.ready());

    auto first = inputs.try_recv();
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::holds_alternative<KeyboardInput::Capture>(first->value));
    auto second = inputs.try_recv();
    ASSERT_TRUE(second);
    const auto& ended = std::get<KeyboardInput::SessionEnded>(second->value);
    // The record inside the failure must reach the report, or nobody would know that the keys
    // still need restoring.
    ASSERT_TRUE(ended.pending);
    EXPECT_EQ(ended.pending->route, kKeyboard);
    EXPECT_EQ(ended.key, session_key("kbd", 3));
    // Closed, not merely empty: the forwarder's copy and the task's own sender have both been
    // destroyed.
    EXPECT_EQ(inputs.try_recv().error(), runtime::TryRecvError::Closed);  // the last sender went
    const auto logged = logs.find("keyboard capture session ended", kKeyboardWatcherTarget);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(*logged[0].field("error"), "NoMatchingDevice");
    // The lease went back: every permit is free again.
    EXPECT_EQ(access.lock()->available_permits(), device::RECEIVER_ACCESS_PERMITS);
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
