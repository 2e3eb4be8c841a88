/*
 * Drives captured device input and session ends through dispatch_capture_input and checks the
 * lifecycle events, log lines and session slots that result. An event names a device key and a
 * session; it counts when the slot under that key runs the same session, and otherwise the named
 * session's input state is reset. Before dispatching, the session is compared with the published
 * plan and the receiver claims, which can refresh its settings or stop it. Tests edit entry,
 * publish it, send an input and then drain the queues. One suite calls reset_gesture_input_state
 * directly, without a plan or a running session.
 */
#include "quilmet/agent-core/watchers/gesture_dispatch.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "gesture_dispatch_fixture.hpp"
#include "quilmet/agent-core/runtime/button_worker.hpp"
#include "quilmet/agent-core/runtime/lifecycle_dispatcher.hpp"
#include "quilmet/agent-core/watchers/gesture.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using namespace std::chrono_literals;
using core::binding::Action;
using core::binding::ActionKind;
using core::binding::Binding;
using core::binding::Button;
using core::binding::ButtonKind;
using core::binding::GestureDirection;
using device::CaptureInput;
using input_runtime::ActionTarget;
using input_runtime::ActionTargetMode;
using input_runtime::InputSource;
using input_runtime::LifecycleControl;
using input_runtime::PressHandle;
namespace event = input_runtime::lifecycle_event;

// Allocates a new string on each call, so two keys made from equal text hold different pointers.
// Tests use this to show that sessions are matched by text and epoch, not by address.
SessionKey key(std::string text, std::uint64_t epoch) {
    return SessionKey{std::make_shared<const std::string>(std::move(text)), epoch};
}

class GestureInputReset : public testing_support::GestureDispatchTest {};

// Resetting one session must leave a newer session of the same device alone: epochs 3 and 4 share
// the text, and the epoch 4 entries have to survive.
TEST_F(GestureInputReset, DropsOnlyTheSessionsOwnEntriesWhateverCopyOfTheTextNamesIt) {
    const auto old = key("bolt:1:1", 3);
    const auto current = key("bolt:1:1", 4);
    const LifecycleControl gesture{9, 0};
    for (const auto& session : {old, current}) {
        dispatch.thumbwheel_states[session] = ThumbwheelStates{};
        // Both sessions track the same control, so the session part of the key is the one thing
        // that tells the two presses apart.
        dispatch.active_presses[ActivePressKey{session, gesture}] =
            PressHandle{1, 0, InputSource{session}, gesture};
    }

    reset_gesture_input_state(dispatch, key("bolt:1:1", 3));  // another shared copy of the text

    EXPECT_EQ(dispatch.thumbwheel_states.size(), 1u);
    EXPECT_TRUE(dispatch.thumbwheel_states.contains(current));
    EXPECT_EQ(dispatch.active_presses.size(), 1u);
    EXPECT_TRUE(dispatch.active_presses.contains(ActivePressKey{current, gesture}));
    // The reset also tells both workers: one cancel goes to the lifecycle queue and one Forget to
    // the scroll queue, each naming the old session as its source.
    const auto events = lifecycle_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<event::CancelSource>(events[0]).source, InputSource{old});
    const auto items = scroll_items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<input_runtime::ScrollOutput::Forget>(items[0].item).source, InputSource{old});
}

const Button kGesture(ButtonKind::GestureButton);
const Button kBack(ButtonKind::Back);
const Button kForward(ButtonKind::Forward);
// Appears in no binding and no gesture table of the entry, so it takes the paths for input without
// a binding.
const Button kUnbound = Button::control(0x0123);

// One device in the plan with a running session (epoch 5): Back bound to Copy; the gesture button
// bound too but gesture-capable (Up: NextTab; its secondary table, never consulted, has Down);
// Forward only in the secondary tables (Left: Redo).
class CaptureDispatch : public testing_support::GestureDispatchTest {
  protected:
    CaptureDispatch() {
        entry.key = "mouse-1";
        entry.route = core::hid::DeviceRoute::Bolt{"ab12", 2};
        entry.device_key = "serial:mouse0001";
        entry.generation = 1;
        entry.bindings[kBack] = Binding::single(ActionKind::Copy);
        entry.bindings[kGesture] = Binding::single(ActionKind::Paste);
        entry.gesture_tables[kGesture] = {{GestureDirection::Up, Action(ActionKind::NextTab)}};
        entry.native_gesture_tables[kGesture] = {{GestureDirection::Down, Action(ActionKind::Undo)}};
        entry.native_gesture_tables[kForward] = {{GestureDirection::Left, Action(ActionKind::Redo)}};
        entry.thumbwheel_sensitivity = 14;
        // The plan and the running slot are made from the same entry, so the first input of a test
        // finds nothing to refresh or stop unless the test publishes a change first.
        publish(entry);
        session = start(entry, 5);
    }

    // Replaces the whole plan with this one entry. Editing entry has no effect on the dispatch
    // until it is published.
    void publish(const orchestrator::CapturePlanEntry& e) { plan.send_replace(orchestrator::CapturePlan{e}); }
    // Puts a running slot under the entry's key, replacing any earlier one, and keeps the
    // receiving end of its stop signal. It does not touch the session member: a caller that goes
    // on sending input must store the new key there, or its input counts as stale.
    SessionKey start(const orchestrator::CapturePlanEntry& e, std::uint64_t epoch) {
        auto [stop_tx, stop_rx] = runtime::oneshot<std::monostate>();
        stop = std::move(stop_rx);
        auto started = key(core::hid::fmt_device_route(e.route), epoch);
        dispatch.sessions.insert_or_assign(
            e.key, GestureSessionSlot{GestureSessionSlot::Running{std::move(stop_tx), capture_part(e),
                                                                  dispatch_settings(e), started}});
        return started;
    }
    GestureSessionSlot& slot() { return dispatch.sessions.at(entry.key); }
    // Looks at the signal of the session started last, since start() overwrites the receiver.
    bool stop_fired() { return stop.has_value() && stop->try_recv().has_value(); }

    // Sends one input as the current session, or as the session given in from. Passing io_resumed
    // as false plays the input while device I/O is suspended. The result is true when the caller
    // should reconcile its sessions, which the tests here see for ends of the current session.
    bool capture(CaptureInput input, bool io_resumed = true, std::optional<SessionKey> from = std::nullopt) {
        return dispatch_capture_input(
            dispatch, CaptureEvent{CaptureEvent::Capture{entry.key, input, from.value_or(session)}},
            io_resumed, claims_rx, plan_rx);
    }
    // Reports the end of a session; pending carries the record of controls it left diverted, or
    // nothing when there is none to restore.
    bool ended(std::optional<device::CaptureRestore> pending, bool io_resumed = true,
               std::optional<SessionKey> from = std::nullopt) {
        return dispatch_capture_input(
            dispatch,
            CaptureEvent{CaptureEvent::SessionEnded{entry.key, std::move(pending), from.value_or(session)}},
            io_resumed, claims_rx, plan_rx);
    }
    // Drains the entire queue and keeps one kind, so events of other kinds are lost. To check two
    // kinds from the same input, call lifecycle_events() once and sort them out from there.
    template <class E>
    std::vector<E> lifecycle_events_of() {
        std::vector<E> out;
        for (auto& e : lifecycle_events()) {
            if (auto* wanted = std::get_if<E>(&e)) out.push_back(std::move(*wanted));
        }
        return out;
    }

    orchestrator::CapturePlanEntry entry;
    runtime::WatchSender<orchestrator::CapturePlan> plan{orchestrator::CapturePlan{}};
    CapturePlanReceiver plan_rx = plan.subscribe();
    runtime::WatchSender<device::ReceiverClaimCounts> claims{device::ReceiverClaimCounts{}};
    ClaimCountsReceiver claims_rx = claims.subscribe();
    std::optional<device::CaptureStopReceiver> stop;
    SessionKey session;
    quilmet::testing::LogCapture logs;
};

// The slot runs epoch 5 while the press claims epoch 4. It must not reach the binding, but it
// still cancels whatever epoch 4 had open, and the running session keeps its wheel state.
TEST_F(CaptureDispatch, InputOfAnOlderOrUnknownSessionIsIgnoredAndResetsOnlyThatSession) {
    const auto old = key(*session.device, 4);
    dispatch.thumbwheel_states[old] = ThumbwheelStates{};
    dispatch.thumbwheel_states[session] = ThumbwheelStates{};

    EXPECT_FALSE(capture(CaptureInput::press(kBack), true, old));

    const auto stale =
        logs.find("input from a stale capture session — ignored", agent_core::kGestureWatcherTarget);
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(*stale[0].field("key"), "mouse-1");
    EXPECT_EQ(*stale[0].field("epoch"), "4");
    const auto events = lifecycle_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<event::CancelSource>(events[0]).source, InputSource{old});
    EXPECT_FALSE(dispatch.thumbwheel_states.contains(old));
    EXPECT_TRUE(dispatch.thumbwheel_states.contains(session));
    EXPECT_TRUE(std::holds_alternative<GestureSessionSlot::Running>(slot().state));
    EXPECT_FALSE(stop_fired());

    // An end of the older session changes nothing and asks for no reconcile.
    EXPECT_FALSE(ended(std::nullopt, true, old));
    EXPECT_TRUE(std::holds_alternative<GestureSessionSlot::Running>(slot().state));
    EXPECT_TRUE(lifecycle_events().empty());

    // With no slot left, even the current session's key matches nothing. The log count is 2, one
    // for each refused press, because the older session's end in between did not write that line.
    dispatch.sessions.clear();
    EXPECT_FALSE(capture(CaptureInput::press(kBack)));
    EXPECT_EQ(logs.count("input from a stale capture session — ignored"), 2u);
    EXPECT_FALSE(ended(std::nullopt));
}

// An end that nobody asked for, while I/O is running, is warned about and retried one second
// later. A requested end or one during suspension gets no retry. A slot stays while it has a retry
// or a pending restoration to wait for, so a requested stop that left controls diverted is kept
// without a retry time, and with neither the slot is removed.
TEST_F(CaptureDispatch, ASessionEndSetsTheRetryAndRestorationTimesByHowItEnded) {
    struct Row {
        const char* name;
        bool stop_requested;
        bool io_resumed;
        bool pending;
        bool removed;
        bool retry;
        bool warned;
    };
    const Row rows[] = {
        {"ended by itself", false, true, false, false, true, true},
        {"ended by itself, left controls diverted", false, true, true, false, true, true},
        {"told to stop", true, true, false, true, false, false},
        {"told to stop, left controls diverted", true, true, true, false, false, false},
        {"ended while device I/O is suspended", false, false, false, true, false, false},
    };
    for (const auto& row : rows) {
        // Earlier rows end or remove the slot, so each row starts a session with the next epoch, 6
        // to 10, and its cancel event can be told from the others.
        session = start(entry, session.epoch + 1);
        if (row.stop_requested) slot().request_stop();
        logs.clear();
        (void)lifecycle_events();
        // Taken before the end is reported. The manual clock stands still during the call, so the
        // stored times can be compared exactly.
        const auto due = clock.now() + 1s;

        std::optional<device::CaptureRestore> pending;
        if (row.pending) pending = device::CaptureRestore{};
        EXPECT_TRUE(ended(pending, row.io_resumed)) << row.name;

        EXPECT_EQ(logs.count("capture session ended unexpectedly, delaying re-arm",
                             agent_core::kGestureWatcherTarget),
                  row.warned ? 1u : 0u)
            << row.name;
        const auto cancels = lifecycle_events_of<event::CancelSource>();
        ASSERT_EQ(cancels.size(), 1u) << row.name;
        EXPECT_EQ(cancels[0].source, InputSource{session});
        if (row.removed) {
            EXPECT_FALSE(dispatch.sessions.contains(entry.key)) << row.name;
            continue;
        }
        const auto& end = std::get<GestureSessionSlot::Ended>(slot().state);
        EXPECT_EQ(end.retry_at, row.retry ? std::optional(due) : std::nullopt) << row.name;
        // Must be an ASSERT, since the lines below dereference the optional.
        ASSERT_EQ(end.pending_restore.has_value(), row.pending) << row.name;
        if (row.pending) {
            EXPECT_EQ(end.pending_restore->restore_due, due) << row.name;
        }
        // Moves the next row's due time, so a time left over from this row would not match. The
        // second row, for example, expects instants 10 ms later than the first.
        clock.advance(10ms);
    }
}

// Follows one press through its life: it is submitted and tracked, gestures complete it by its id,
// and after the release a further gesture finds no press to complete.
TEST_F(CaptureDispatch, AGestureCapablePressIsTrackedUntilItsReleaseAndCompletedByItsGestures) {
    EXPECT_FALSE(capture(CaptureInput::press(kGesture)));
    EXPECT_TRUE(logs.contains("HID++ button with no binding — ignored", kGestureDispatchTarget));
    auto presses = lifecycle_events_of<event::Press>();
    ASSERT_EQ(presses.size(), 1u);
    // The button is bound to Paste, yet the press carries no action, because its gesture table
    // takes precedence. That is also why the log calls it unbound.
    EXPECT_TRUE(std::holds_alternative<input_runtime::press_plan::None>(presses[0].plan));
    EXPECT_EQ(presses[0].source, InputSource{session});
    ASSERT_EQ(dispatch.active_presses.size(), 1u);

    capture(CaptureInput::gesture(GestureDirection::Up, kGesture));
    const auto fired = logs.find("gesture → action", kGestureDispatchTarget);
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(*fired[0].field("direction"), "Up");
    EXPECT_EQ(*fired[0].field("button"), "GestureButton");
    EXPECT_EQ(*fired[0].field("key"), *session.device);
    auto completions = lifecycle_events_of<event::GestureCompletion>();
    ASSERT_EQ(completions.size(), 1u);
    // The completion refers to the press by id; this is how the lifecycle worker joins a later
    // gesture to the press that started it.
    EXPECT_EQ(completions[0].press.id, presses[0].id);
    EXPECT_EQ(completions[0].action, Action(ActionKind::NextTab));

    // Down is missing from the first table; the secondary one is not consulted for it.
    capture(CaptureInput::gesture(GestureDirection::Down, kGesture));
    EXPECT_TRUE(logs.contains("gesture with no binding — ignored", kGestureDispatchTarget));
    EXPECT_TRUE(lifecycle_events().empty());

    // The release takes the press out of active_presses, so the same Up gesture that fired NextTab
    // above is now refused and queues nothing.
    capture(CaptureInput::release(kGesture));
    EXPECT_EQ(lifecycle_events_of<event::Release>().size(), 1u);
    EXPECT_TRUE(dispatch.active_presses.empty());
    capture(CaptureInput::gesture(GestureDirection::Up, kGesture));
    EXPECT_TRUE(logs.contains("gesture from a canceled button lifecycle — ignored", kGestureDispatchTarget));
    EXPECT_TRUE(lifecycle_events().empty());

    // A control with only a secondary table uses it.
    capture(CaptureInput::press(kForward));
    capture(CaptureInput::gesture(GestureDirection::Left, kForward));
    completions = lifecycle_events_of<event::GestureCompletion>();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].action, Action(ActionKind::Redo));

    // A press the lifecycle worker no longer knows refuses its gestures.
    lifecycle.handle.generation->fetch_add(1);
    capture(CaptureInput::gesture(GestureDirection::Left, kForward));
    EXPECT_TRUE(logs.contains("gesture press no longer active — ignored", kGestureDispatchTarget));
}

// Input without a binding is logged as ignored but still submitted, with an empty plan for the
// press, so the lifecycle worker sees both buttons.
TEST_F(CaptureDispatch, PlainPressesAndPulsesAreSubmittedBoundOrNot) {
    capture(CaptureInput::press(kBack));
    const auto bound = logs.find("HID++ button → binding", kGestureDispatchTarget);
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(*bound[0].field("action"), core::binding::action_label(Action(ActionKind::Copy)));
    capture(CaptureInput::press(kUnbound));
    EXPECT_TRUE(logs.contains("HID++ button with no binding — ignored", kGestureDispatchTarget));
    const auto presses = lifecycle_events_of<event::Press>();
    ASSERT_EQ(presses.size(), 2u);
    EXPECT_EQ(std::get<input_runtime::press_plan::Click>(presses[0].plan).action, Action(ActionKind::Copy));
    EXPECT_TRUE(std::holds_alternative<input_runtime::press_plan::None>(presses[1].plan));
    // Neither button has a gesture table, so there is nothing to complete later and no press is
    // tracked.
    EXPECT_TRUE(dispatch.active_presses.empty());

    capture(CaptureInput::pulse(kBack));
    capture(CaptureInput::pulse(kUnbound));
    EXPECT_TRUE(logs.contains("HID++ button pulse → binding", kGestureDispatchTarget));
    EXPECT_TRUE(logs.contains("HID++ button pulse with no binding — ignored", kGestureDispatchTarget));
    EXPECT_EQ(lifecycle_events_of<event::Pulse>().size(), 2u);
}

// Through the lifecycle worker's rules to the action: lifecycles are named by the route text, but
// the action looks its device up by the route-key text (the configuration's key), as the DPI
// cycle and the ring do.
TEST_F(CaptureDispatch, APressAPulseAndAGestureFireTheirActionsWithTheRouteKeyText) {
    // The ring action sends the device key it was given into the ring channel, which makes the key
    // visible to the test.
    const Action ring_action(ActionKind::ShowActionsRing);
    entry.bindings[kBack] = Binding::single(ring_action);
    entry.gesture_tables[kGesture] = {{GestureDirection::Up, ring_action}};
    publish(entry);
    input_runtime::LifecycleDispatcher dispatcher(dispatch.actions);
    // Lives across the calls of fired_keys, so a press handled in one call would still be known to
    // the next.
    input_runtime::ActivePressTable table;
    // Plays the worker's part on this thread: runs each queued event through the lifecycle rules,
    // then collects the keys of the ring actions that fired.
    auto fired_keys = [&] {
        for (auto& e : lifecycle_events()) input_runtime::handle_button_event(table, std::move(e), 0, dispatcher);
        std::vector<std::optional<std::string>> keys;
        while (auto key = ring.second.try_recv()) keys.push_back(std::move(*key));
        return keys;
    };
    using Keys = std::vector<std::optional<std::string>>;

    capture(CaptureInput::press(kBack));
    capture(CaptureInput::release(kBack));
    capture(CaptureInput::pulse(kBack));
    capture(CaptureInput::press(kGesture));
    capture(CaptureInput::gesture(GestureDirection::Up, kGesture));
    EXPECT_EQ(*session.device, core::hid::fmt_device_route(entry.route));
    // Three keys: one from the press and release of Back, one from its pulse and one from the Up
    // gesture. The gesture button's own press adds none, since its plan is empty.
    EXPECT_EQ(fired_keys(), (Keys(3, "serial:mouse0001")));

    // A new configuration key alone refreshes the running session's settings.
    entry.device_key = "serial:renamed01";
    publish(entry);
    capture(CaptureInput::pulse(kBack));
    EXPECT_FALSE(stop_fired());
    EXPECT_EQ(fired_keys(), (Keys{"serial:renamed01"}));
}

// The origin combines the plan's pointer target with the Safari value in force at the press. An
// Other target is checked either way and a missing one is not, while Safari being frontmost adds
// the Safari variant to both.
TEST_F(CaptureDispatch, PressesCarryTheOriginOfTheSlotsTarget) {
    struct Row {
        std::optional<inject::PointerTarget> target;
        std::int32_t safari;
        ActionTarget origin;
    };
    const inject::PointerTarget window = inject::pointer::Window{77, 3};
    const Row rows[] = {
        {inject::pointer::Other{}, 412, {ActionTargetMode::CheckSafari, 412, inject::pointer::Other{}}},
        {inject::pointer::Other{}, 0, {ActionTargetMode::Check, 0, inject::pointer::Other{}}},
        {std::nullopt, 412, {ActionTargetMode::Safari, 412, std::nullopt}},
        {std::nullopt, 0, {ActionTargetMode::Generic, 0, std::nullopt}},
        {window, 412, {ActionTargetMode::Check, 0, window}},
    };
    for (const auto& row : rows) {
        entry.pointer_context = row.target;
        publish(entry);
        // Set up before the press, because the origin is worked out while the input is dispatched.
        testing_support::SafariFrontmost safari(row.safari);
        capture(CaptureInput::press(kBack));
        const auto presses = lifecycle_events_of<event::Press>();
        ASSERT_EQ(presses.size(), 1u);
        EXPECT_EQ(presses[0].target, row.origin) << row.safari;
    }
}

// A claim stops the running session at its next input, but that input must not be lost, or a
// button could be left without its press or release.
TEST_F(CaptureDispatch, APendingClaimStopsTheSessionAndTheInputIsStillDispatched) {
    claims.send_replace(device::ReceiverClaimCounts{{0, 1}});
    // The claim is already pending here, so it is the suspended I/O that leaves the slot running.
    // The press itself is submitted all the same.
    capture(CaptureInput::press(kBack), /*io_resumed=*/false);  // no refresh while suspended
    EXPECT_TRUE(std::holds_alternative<GestureSessionSlot::Running>(slot().state));

    capture(CaptureInput::press(kBack));
    EXPECT_TRUE(std::holds_alternative<GestureSessionSlot::StopRequested>(slot().state));
    EXPECT_TRUE(stop_fired());
    // Counts the press sent during suspension and the one that triggered the stop.
    EXPECT_EQ(lifecycle_events_of<event::Press>().size(), 2u);
    // A session that was told to stop still owns its slot, so the release of a held button is
    // accepted and the press does not stay open.
    capture(CaptureInput::release(kBack));
    EXPECT_EQ(lifecycle_events_of<event::Release>().size(), 1u);
}

// Sensitivity belongs to the dispatch settings and not to the capture part, so changing it from 14
// to 20 takes effect without re-arming the device. Input state built under the old settings is
// reset.
TEST_F(CaptureDispatch, ADispatchOnlyChangeRefreshesTheSettingsAndKeepsTheSession) {
    dispatch.thumbwheel_states[session] = ThumbwheelStates{};
    // The session member shares this text and keeps it alive, so its address cannot be reused and
    // comparing addresses below is meaningful.
    const auto* text_before = slot().session()->device.get();
    entry.thumbwheel_sensitivity = 20;
    publish(entry);
    // An empty wheel report is enough to trigger the comparison with the plan, and it leaves no
    // wheel state behind that would hide the reset.
    capture(CaptureInput::thumb_wheel(0, 0, 0));

    const auto& running = std::get<GestureSessionSlot::Running>(slot().state);
    EXPECT_EQ(running.settings.thumbwheel_sensitivity, 20);
    EXPECT_EQ(running.session, session);
    // The refreshed slot gets its own copy of the text. The key still equals the old one, because
    // equality goes by content and epoch.
    EXPECT_NE(running.session.device.get(), text_before);
    EXPECT_FALSE(dispatch.thumbwheel_states.contains(session));
    EXPECT_EQ(lifecycle_events_of<event::CancelSource>().size(), 1u);
    EXPECT_FALSE(stop_fired());

    // Nothing changed: nothing is reset.
    capture(CaptureInput::thumb_wheel(0, 0, 0));
    EXPECT_TRUE(lifecycle_events().empty());
}

// Here the generation goes from 1 to 2 with the bindings untouched, and this alone stops the
// session, unlike a change of dispatch settings.
TEST_F(CaptureDispatch, ACaptureChangeOrALeftPlanStopsTheSession) {
    entry.generation = 2;
    publish(entry);
    capture(CaptureInput::press(kBack));
    EXPECT_TRUE(std::holds_alternative<GestureSessionSlot::StopRequested>(slot().state));
    EXPECT_TRUE(stop_fired());

    // Starts from the entry already published, so this session matches the plan and the stop below
    // can be put down to the emptied plan.
    start(entry, 6);
    // Without this the next press would carry epoch 5, count as stale against epoch 6 and never
    // reach the plan check.
    session = *slot().session();
    plan.send_replace(orchestrator::CapturePlan{});
    capture(CaptureInput::press(kBack));
    EXPECT_TRUE(std::holds_alternative<GestureSessionSlot::StopRequested>(slot().state));
}

// Directions are stored under the route text for others to read. Once a holder has failed, new
// reports are dropped and the last stored value stays readable.
TEST_F(CaptureDispatch, DirectionReportsAreSharedUnlessTheTableIsPoisoned) {
    capture(CaptureInput::thumb_wheel_direction(true));
    EXPECT_EQ(dispatch.thumbwheel_directions->read()->at(*session.device), true);
    try {
        // The guard is destroyed while the exception unwinds, and that marks the table as
        // poisoned.
        auto table = dispatch.thumbwheel_directions->write();
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    capture(CaptureInput::thumb_wheel_direction(false));
    EXPECT_EQ(dispatch.thumbwheel_directions->read()->at(*session.device), true);
}

// Covers a report that is already blocked on the lock when the holder fails: it must check for the
// poisoning after it gets the lock, not just before waiting.
TEST_F(CaptureDispatch, ADirectionReportWaitingOnAHolderThatFailsIsDropped) {
    capture(CaptureInput::thumb_wheel_direction(true));
    // Declared outside the try block so that it survives the exception. Destroying a std::thread
    // that is still joinable would terminate the program.
    std::optional<std::thread> reporter;
    try {
        auto table = dispatch.thumbwheel_directions->write();
        reporter.emplace([&] { capture(CaptureInput::thumb_wheel_direction(false)); });
        // Without the pause the report might arrive after the failure, which is the case of the
        // previous test; the expected value is the same either way.
        std::this_thread::sleep_for(20ms);  // lets the report reach the guard
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    // The report must be finished before the read, or the check could pass merely because the
    // thread had not run yet.
    reporter->join();
    EXPECT_EQ(dispatch.thumbwheel_directions->read()->at(*session.device), true);
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
