/*
 * Feeds synthetic input events to a HookHandler and checks two results for each: the returned Drop
 * or Pass, and what landed in the button lifecycle, scroll, action or monitor queue. The fixture
 * builds the real queues with no thread draining them, so each test plays the consumer and reads
 * the events itself. Bindings and preferences sit in shared cells that tests rewrite between
 * events, and time moves only through a manual clock. Two rules recur: an input the handler cannot
 * hand on is passed to the system, and a release is dropped only while its press is still
 * remembered as held.
 */
#include "quilmet/agent-core/runtime/hook_handler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <limits>
#include <stdexcept>
#include <thread>
#include <utility>

#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::agent_core::input_runtime {
namespace {

using core::binding::Action;
using core::binding::ActionKind;
using core::binding::Binding;
using core::binding::Button;
using core::binding::ButtonKind;
using core::binding::GestureDirection;
using core::binding::GestureTable;
using core::binding::LongPressBinding;
using hook::HookEvent;
using hook::TapDecision;
using namespace std::chrono_literals;

// Must match the logged warning character for character, dash included, because the capture is
// searched for this text.
constexpr std::string_view QUEUE_FULL = "action queue full — dropping bound action to keep the input hook live";
// The log test also expects this code as the text "96", so the two have to change together.
constexpr std::uint16_t F5 = 96;

// Default source for the event builders below. Its vendor id is one the device classifier accepts,
// so a test that leaves the source out gets past the device check and exercises the binding logic.
hook::EventSourceDevice logitech_mouse() { return {std::string("MX Master 3S"), 0x046D, 0xB034}; }

// Control and option stay false here. Tests that need them build the Key event directly.
HookEvent key(std::uint16_t code, bool down, bool shift = false, bool command = false) {
    return hook::hook_event::Key{code, down, shift, false, false, command};
}
// Pass std::nullopt as the source to imitate a device the system could not identify.
HookEvent button(Button b, bool pressed, std::optional<hook::EventSourceDevice> source = logitech_mouse()) {
    return hook::hook_event::Button{std::move(source), b, pressed};
}
HookEvent line_scroll(double dx, double dy, std::optional<hook::EventSourceDevice> source = logitech_mouse(),
                      bool trackpad = false, bool phased = false) {
    return hook::hook_event::Scroll{{hook::ScrollUnit::Line, dx, dy}, std::move(source), trackpad, phased};
}
HookEvent motion(std::int32_t dx, std::int32_t dy) { return hook::hook_event::Motion{dx, dy}; }

// Runs `body` while a helper thread holds what `hold` returns: try-locking a std::shared_mutex the
// calling thread already holds is undefined.
template <class Hold, class Body>
void while_held_elsewhere(Hold hold, Body body) {
    // Two latches, one for each direction: `held` keeps the body from starting before the guard
    // exists, and `release` keeps the guard alive until the body is done.
    std::latch held(1);
    std::latch release(1);
    std::thread holder([&] {
        // The guard is created and destroyed inside the helper's lambda, because a mutex has to be
        // unlocked by the thread that locked it.
        auto guard = hold();
        held.count_down();
        release.wait();
    });
    held.wait();
    try {
        body();
    } catch (...) {
        // The helper has to be let go and joined before the rethrow. Destroying a std::thread that
        // is still joinable calls std::terminate, which would hide the real failure.
        release.count_down();
        holder.join();
        throw;
    }
    release.count_down();
    holder.join();
}

// The chord is default-built. Tests compare a plan only with another call of this helper, so the
// chord's content does not matter.
Action hold_cmd_k() { return Action::hold_shortcut(core::binding::KeyChord{}); }

// Fills the slot HookContext requires. The second end of the ring channel dies when this returns,
// so no test can observe anything sent through it.
ActionContext unused_action_context() {
    auto ring = runtime::unbounded_channel<std::optional<std::string>>();
    return ActionContext{std::make_shared<DpiCycleCell>(), hardware::HardwareContext{}, ring.first, nullptr};
}

// Member order matters: the handler's initializer reads the members above it, the lifecycle needs
// the clock, and the scroll worker needs the preferences. Destruction runs in reverse, so the
// handler goes before everything it refers to.
struct HookHandlerTest : ::testing::Test {
    testing::ManualClock clock;
    // Built on the manual clock, which lets tests compare event timestamps with clock.now() for
    // equality.
    ButtonLifecycleQueue lifecycle = make_button_lifecycle(clock);
    // Smoothing off and sensitivity 14 is the neutral setting: a plain wheel event passes
    // untouched, so tests about other inputs see no scroll output.
    std::shared_ptr<orchestrator::ScrollPreferences> preferences =
        std::make_shared<orchestrator::ScrollPreferences>(orchestrator::ScrollPreferences::encode(false, 14));
    std::pair<ScrollWorker, ScrollWorkerInputs> scroll = make_scroll_worker(preferences);
    ActionQueue actions = make_action_queue();
    std::shared_ptr<EventMonitor> monitor = std::make_shared<EventMonitor>();
    std::shared_ptr<orchestrator::HookMapsCell> maps = std::make_shared<orchestrator::HookMapsCell>();
    std::shared_ptr<orchestrator::KeyboardBindingsCell> keys = std::make_shared<orchestrator::KeyboardBindingsCell>();
    // The context shares state with the fixture rather than taking a snapshot. Tests flip the
    // `alive` flags and edit the maps after this point and expect the next event to see the
    // change.
    HookHandler handler{HookContext{lifecycle.handle, unused_action_context(), scroll.first, actions.sender, monitor, maps, keys}};

    TapDecision on(HookEvent event) { return handle_hook_event(handler, std::move(event)); }

    // The write guard is a temporary that ends with the statement. It must not outlive it, since
    // the handler tries the same lock from this thread on the next event.
    void bind_key(KeyTrigger trigger, Action action) { (*keys->write())[trigger] = std::move(action); }
    void bind(Button b, Binding binding) { maps->write()->bindings[b] = std::move(binding); }
    // A gesture button needs both entries, the binding and the direction table, and both are
    // written under one guard. The table is copied into the binding first and moved last, because
    // the move empties it.
    void bind_gestures(Button b, GestureTable table) {
        auto m = maps->write();
        m->bindings[b] = Binding::gestures(table);
        m->gesture_buttons[b] = std::move(table);
    }

    // Drains the queue, so each call returns only what arrived since the previous one. Tests also
    // call it just to discard events from their setup.
    std::vector<ButtonLifecycleEvent> lifecycle_events() {
        std::vector<ButtonLifecycleEvent> out;
        while (auto e = lifecycle.events.try_recv()) out.push_back(std::move(e).value());
        return out;
    }
    std::vector<ScrollOutput> scroll_outputs() {
        std::vector<ScrollOutput> out;
        while (auto e = scroll.second.queue.try_recv()) out.push_back(std::move(e).value());
        return out;
    }
    // Counting removes the jobs, so a second call starts from zero.
    std::size_t queued_jobs() {
        std::size_t n = 0;
        while (actions.receiver.try_recv()) ++n;
        return n;
    }
    // value() throws if the handler has no origin, so a missing one ends the test instead of
    // comparing equal to something empty.
    InputSource origin() const { return handler.origin().value(); }
};

// The one event queued, by value (the vector is a temporary).
template <class T>
T only(const std::vector<ButtonLifecycleEvent>& events) {
    EXPECT_EQ(events.size(), 1u);
    if (events.size() != 1u || !std::holds_alternative<T>(events[0])) throw std::runtime_error("unexpected events");
    return std::get<T>(events[0]);
}

// --- keys ---------------------------------------------------------------------------------------

TEST_F(HookHandlerTest, BoundKeyFiresOnKeyDownOnlyThroughTheActionQueue) {
    // KeyTrigger lists the four modifiers first and the key code last, while the Key event starts
    // with the code.
    bind_key({false, false, false, false, F5}, Action(ActionKind::MissionControl));
    testing::LogCapture logs;
    EXPECT_EQ(on(key(F5, true)), TapDecision::Drop);
    EXPECT_EQ(on(key(F5, false)), TapDecision::Pass);  // never held: the system sees the key-up
    auto job = actions.receiver.try_recv();
    ASSERT_TRUE(job);
    EXPECT_EQ(job.value().action, Action(ActionKind::MissionControl));
    EXPECT_EQ(job.value().target.mode, ActionTargetMode::Generic);
    // The queue is empty after one job, so the key-up added nothing.
    EXPECT_FALSE(actions.receiver.try_recv());
    // The record is the action thread's to write, from the job.
    EXPECT_TRUE(logs.records().empty());
    // Stands in for the action thread: the note taken from the job must carry enough to write the
    // full record later.
    write_hook_note(job.value().note, job.value().action);
    auto info = logs.find("key → executing bound action", kHookTarget);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(*info[0].field("keycode"), "96");
    EXPECT_EQ(*info[0].field("action"), core::binding::action_label(Action(ActionKind::MissionControl)));
    EXPECT_TRUE(lifecycle_events().empty());
}

TEST_F(HookHandlerTest, KeyMatchesOnlyWithAllFourModifiersEqual) {
    // Lone modifiers and a pair: two modifiers crossed over in the lookup miss one of the drops.
    bind_key({true, false, false, false, F5}, Action(ActionKind::Copy));   // shift+F5
    // Bound without modifiers, so this covers the opposite case from F5: shift plus 97 has to pass
    // although the bare key is bound.
    bind_key({false, false, false, false, 97}, Action(ActionKind::Paste));  // F6
    bind_key({false, true, true, false, 99}, Action(ActionKind::Copy));    // control+option
    bind_key({false, false, false, true, 100}, Action(ActionKind::Copy));  // command
    bind_key({false, true, false, false, 101}, Action(ActionKind::Copy));  // control
    using Key = hook::hook_event::Key;  // code, down, shift, control, option, command
    struct Case {
        Key event;
        TapDecision expected;
    };
    // Each bound trigger has one row that matches exactly, and the rest differ in at least one
    // modifier or in the code. Key 99 is bound to control+option: control alone passes,
    // control+option+command passes, and only the exact pair is dropped.
    const Case cases[] = {
        {Key{F5, true, false, false, false, false}, TapDecision::Pass},
        {Key{F5, true, true, true, false, false}, TapDecision::Pass},
        {Key{F5, true, true, false, true, false}, TapDecision::Pass},
        {Key{F5, true, true, false, false, true}, TapDecision::Pass},
        {Key{F5, true, false, true, false, false}, TapDecision::Pass},
        {Key{F5, true, true, false, false, false}, TapDecision::Drop},
        {Key{97, true, true, false, false, false}, TapDecision::Pass},
        {Key{97, true, false, false, false, false}, TapDecision::Drop},
        {Key{98, true, false, false, false, false}, TapDecision::Pass},
        {Key{99, true, false, true, true, false}, TapDecision::Drop},
        {Key{99, true, false, true, false, true}, TapDecision::Pass},
        {Key{99, true, false, false, true, true}, TapDecision::Pass},
        {Key{99, true, true, true, false, false}, TapDecision::Pass},
        {Key{99, true, false, true, false, false}, TapDecision::Pass},
        {Key{99, true, false, true, true, true}, TapDecision::Pass},
        {Key{100, true, false, false, false, true}, TapDecision::Drop},
        {Key{100, true, false, true, false, false}, TapDecision::Pass},
        {Key{100, true, false, false, true, false}, TapDecision::Pass},
        {Key{100, true, true, false, false, false}, TapDecision::Pass},
        {Key{101, true, false, true, false, false}, TapDecision::Drop},
        {Key{101, true, false, false, true, false}, TapDecision::Pass},
        {Key{101, true, false, false, false, true}, TapDecision::Pass},
    };
    std::size_t drops = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(on(c.event), c.expected) << c.event.key_code << " shift " << c.event.shift << " control "
                                           << c.event.control << " option " << c.event.option << " command "
                                           << c.event.command;
        if (c.expected == TapDecision::Drop) ++drops;
    }
    // Five rows expect a drop, so five jobs must be queued. Equality also proves that no passed
    // key slipped a job into the queue.
    EXPECT_EQ(queued_jobs(), drops);
}

TEST_F(HookHandlerTest, HeldShortcutIsOneLifecyclePressUntilItsKeyUp) {
    bind_key({false, false, false, false, F5}, hold_cmd_k());
    // This pid is a global shared by the tests in the process, so it is set here rather than
    // assumed. Zero gives the press a Generic target.
    inject::FRONTMOST_SAFARI_PID.store(0);
    EXPECT_EQ(on(key(F5, true)), TapDecision::Drop);
    const auto press = only<lifecycle_event::Press>(lifecycle_events());
    EXPECT_EQ(press.plan, PressPlan(press_plan::Click{hold_cmd_k()}));
    // The release below must carry the same control value and source, which is what ties it to
    // this press.
    EXPECT_EQ(press.control, LifecycleControl::key(F5));
    EXPECT_EQ(press.control.value, F5);
    EXPECT_EQ(press.source, origin());
    EXPECT_TRUE(press.source.is_hook());
    EXPECT_EQ(press.target.mode, ActionTargetMode::Generic);

    // Repeats are dropped without a lookup: even with the table held by a writer and other modifiers.
    while_held_elsewhere([&] { return keys->write(); }, [&] {
        // Shift is down now, and F5 with shift has no binding. The drop therefore comes from the
        // remembered key code, not from a new match.
        EXPECT_EQ(on(key(F5, true, true)), TapDecision::Drop);
        EXPECT_EQ(on(key(F5, true)), TapDecision::Drop);
    });
    EXPECT_TRUE(lifecycle_events().empty());
    EXPECT_EQ(handler.held_keys(), std::vector<std::uint16_t>{F5});

    // Moves time between press and release, so the released_at check proves that the stamp is
    // taken at the key-up and not copied from the press.
    clock.advance(40ms);
    EXPECT_EQ(on(key(F5, false)), TapDecision::Drop);
    const auto release = only<lifecycle_event::Release>(lifecycle_events());
    EXPECT_EQ(release.control, LifecycleControl::key(F5));
    EXPECT_EQ(release.source, origin());
    EXPECT_EQ(release.released_at, clock.now());
    EXPECT_TRUE(handler.held_keys().empty());
    // The first key-up removed F5 from the held keys, so a second one belongs to nobody and
    // reaches the system.
    EXPECT_EQ(on(key(F5, false)), TapDecision::Pass);
    // A held shortcut travels through the lifecycle queue alone. A job here as well would run it
    // twice.
    EXPECT_EQ(queued_jobs(), 0u);
}

TEST_F(HookHandlerTest, HeldShortcutWithSafariFrontmostTargetsSafari) {
    bind_key({false, false, false, false, F5}, hold_cmd_k());
    inject::FRONTMOST_SAFARI_PID.store(321);
    EXPECT_EQ(on(key(F5, true)), TapDecision::Drop);
    // Reset before the press is read, for two reasons: later tests do not inherit the pid, and the
    // 321 checked below must have been captured during the key-down.
    inject::FRONTMOST_SAFARI_PID.store(0);
    const auto press = only<lifecycle_event::Press>(lifecycle_events());
    EXPECT_EQ(press.target.mode, ActionTargetMode::Safari);
    EXPECT_EQ(press.target.safari_pid, 321);
}

TEST_F(HookHandlerTest, RefusedHeldShortcutPassesItsDownAndItsUp) {
    bind_key({false, false, false, false, F5}, hold_cmd_k());
    // Round 0 refuses because the lifecycle is not alive, round 1 because its queue is full. The
    // handler has to react to both in the same way.
    for (int refusal = 0; refusal < 2; ++refusal) {
        SCOPED_TRACE(refusal);
        if (refusal == 0) {
            lifecycle.handle.alive->store(false);
        } else {
            lifecycle.handle.alive->store(true);
            // Fills the queue with harmless wake events up to its capacity, so the press that
            // follows has no room.
            for (std::size_t i = 0; i < BUTTON_LIFECYCLE_CAPACITY; ++i)
                ASSERT_TRUE(submit_button_event(lifecycle.handle, lifecycle_event::Wake{}));
        }
        EXPECT_EQ(on(key(F5, true)), TapDecision::Pass);
        // The system saw the key go down, so it must also see it come up. Dropping this one would
        // leave the key stuck for the application.
        EXPECT_EQ(on(key(F5, false)), TapDecision::Pass);
        EXPECT_TRUE(handler.held_keys().empty());
        lifecycle_events();
    }
}

TEST_F(HookHandlerTest, KeyUpWhileTheLifecycleIsGonePasses) {
    bind_key({false, false, false, false, F5}, hold_cmd_k());
    EXPECT_EQ(on(key(F5, true)), TapDecision::Drop);
    lifecycle.handle.alive->store(false);
    // The release cannot be submitted, so the event passes. The held entry is cleared all the
    // same, otherwise the next key-down would be taken for a repeat and swallowed.
    EXPECT_EQ(on(key(F5, false)), TapDecision::Pass);
    EXPECT_TRUE(handler.held_keys().empty());
}

TEST_F(HookHandlerTest, FullOrClosedActionQueuePassesTheKeyWithOneWarning) {
    bind_key({false, false, false, false, F5}, Action(ActionKind::Copy));
    // A plain bound action is not tracked as held, so each repeated key-down queues another job.
    // That makes one key enough to fill the queue.
    for (std::size_t i = 0; i < kActionQueueCapacity; ++i) ASSERT_EQ(on(key(F5, true)), TapDecision::Drop);
    // Capture starts only after the queue is full, so the counts below cover the refused event
    // alone.
    testing::LogCapture logs;
    EXPECT_EQ(on(key(F5, true)), TapDecision::Pass);
    EXPECT_EQ(logs.count(QUEUE_FULL, kHookTarget), 1u);
    // Nobody takes a refused job: its record is written at once.
    EXPECT_EQ(logs.count("key → executing bound action", kHookTarget), 1u);
    EXPECT_EQ(queued_jobs(), kActionQueueCapacity);

    { auto gone = std::move(actions.receiver); }
    EXPECT_EQ(on(key(F5, true)), TapDecision::Pass);
    EXPECT_EQ(logs.count(QUEUE_FULL, kHookTarget), 2u);
}

TEST_F(HookHandlerTest, CellHeldByAWriterOrPoisonedReadsAsEmpty) {
    bind_key({false, false, false, false, F5}, Action(ActionKind::Copy));
    bind(ButtonKind::Back, Binding::single(Action(ActionKind::BrowserBack)));
    // Both cells are locked at once. The handler must give up on the lookup and pass the input,
    // because waiting for a writer would stall the input hook.
    while_held_elsewhere([&] { return std::pair(keys->write(), maps->write()); }, [&] {
        EXPECT_EQ(on(key(F5, true)), TapDecision::Pass);
        EXPECT_EQ(on(button(ButtonKind::Back, true)), TapDecision::Pass);
    });
    try {
        // The exception leaves while the write guard is alive, which poisons the cell. F5 is still
        // bound in the map, yet the key has to pass from now on.
        auto writer = keys->write();
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(on(key(F5, true)), TapDecision::Pass);
    EXPECT_EQ(queued_jobs(), 0u);
    EXPECT_TRUE(lifecycle_events().empty());
    EXPECT_EQ(on(button(ButtonKind::Back, true)), TapDecision::Drop);  // the other cell is fine
}

// --- buttons ------------------------------------------------------------------------------------

TEST_F(HookHandlerTest, ButtonTable) {
    // Left and right click get an action that is clearly not their own, to show that they pass
    // even when a binding exists.
    bind(ButtonKind::LeftClick, Binding::single(Action(ActionKind::Copy)));
    bind(ButtonKind::RightClick, Binding::single(Action(ActionKind::Copy)));
    // Middle and forward are bound to what the button does natively. There is nothing to replace,
    // so the original event goes through.
    bind(ButtonKind::MiddleClick, Binding::single(Action(ActionKind::MiddleClick)));
    bind(ButtonKind::Forward, Binding::single(Action(ActionKind::MouseForward)));
    bind(ButtonKind::Back, Binding::single(Action(ActionKind::BrowserBack)));
    struct Case {
        std::string_view name;
        HookEvent event;
        TapDecision expected;
    };
    // The rows about devices use Back, whose binding would be dropped for the default mouse, so
    // only the source decides them. The trackpad row keeps the accepted vendor id to show that the
    // name overrules it.
    const Case cases[] = {
        {"bound left click", button(ButtonKind::LeftClick, true), TapDecision::Pass},
        {"bound right click", button(ButtonKind::RightClick, true), TapDecision::Pass},
        {"middle bound to itself", button(ButtonKind::MiddleClick, true), TapDecision::Pass},
        {"forward bound to itself", button(ButtonKind::Forward, true), TapDecision::Pass},
        {"unknown device", button(ButtonKind::Back, true, std::nullopt), TapDecision::Pass},
        {"trackpad of any vendor", button(ButtonKind::Back, true, hook::EventSourceDevice{"Magic TrackPad", 0x046D, {}}),
         TapDecision::Pass},
        {"another vendor", button(ButtonKind::Back, true, hook::EventSourceDevice{"Generic Mouse", 0x1234, {}}),
         TapDecision::Pass},
        {"unmatched release", button(ButtonKind::Forward, false), TapDecision::Pass},
    };
    for (const auto& c : cases) EXPECT_EQ(on(c.event), c.expected) << c.name;
    EXPECT_TRUE(lifecycle_events().empty());
    EXPECT_TRUE(handler.held_buttons().empty());
}

TEST_F(HookHandlerTest, BoundButtonBecomesAPressAndItsReleaseIsDropped) {
    bind(ButtonKind::Back, Binding::single(Action(ActionKind::BrowserBack)));
    // Gives the press an owner to carry: with a pointer context present, the target mode is Check
    // and the owner is a copy of that context.
    maps->write()->pointer_context = inject::PointerTarget{inject::pointer::Desktop{}};
    testing::LogCapture logs;
    EXPECT_EQ(on(button(ButtonKind::Back, true)), TapDecision::Drop);
    const auto press = only<lifecycle_event::Press>(lifecycle_events());
    EXPECT_EQ(press.plan, PressPlan(press_plan::Click{Action(ActionKind::BrowserBack)}));
    EXPECT_EQ(press.control, LifecycleControl::from_button(ButtonKind::Back));
    EXPECT_EQ(press.target.mode, ActionTargetMode::Check);
    EXPECT_EQ(press.target.owner, maps->read()->pointer_context);
    EXPECT_EQ(handler.held_buttons(), std::vector<Button>{ButtonKind::Back});
    EXPECT_TRUE(logs.records().empty());  // the worker writes it when it takes the press
    write_lifecycle_note(press);
    auto info = logs.find("button → handling binding", kHookTarget);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(*info[0].field("button"), "Back");
    EXPECT_EQ(*info[0].field("action"), core::binding::action_label(Action(ActionKind::BrowserBack)));

    // The press was dropped, so the release must be too. Otherwise the system would see a button
    // come up that never went down.
    EXPECT_EQ(on(button(ButtonKind::Back, false)), TapDecision::Drop);
    const auto release = only<lifecycle_event::Release>(lifecycle_events());
    EXPECT_EQ(release.control, LifecycleControl::from_button(ButtonKind::Back));
    EXPECT_EQ(release.source, origin());
    EXPECT_TRUE(handler.held_buttons().empty());
    EXPECT_EQ(on(button(ButtonKind::Back, false)), TapDecision::Pass);
}

TEST_F(HookHandlerTest, LongPressBindingIsSubmittedEvenWhenItsShortActionIsNative) {
    // MouseBack is the button's own action, and as a single binding it would simply pass. With a
    // long-press action beside it the press has to be taken, since how long the button stays down
    // decides which of the two runs.
    bind(ButtonKind::Back, Binding::long_press(LongPressBinding{Action(ActionKind::MouseBack), Action(ActionKind::Copy)}));
    EXPECT_EQ(on(button(ButtonKind::Back, true)), TapDecision::Drop);
    const auto press = only<lifecycle_event::Press>(lifecycle_events());
    EXPECT_TRUE(std::holds_alternative<press_plan::LongPress>(press.plan));
}

TEST_F(HookHandlerTest, RefusedOrUnboundPressForgetsTheHeldButton) {
    bind(ButtonKind::Back, Binding::single(Action(ActionKind::BrowserBack)));
    ASSERT_EQ(on(button(ButtonKind::Back, true)), TapDecision::Drop);  // its release is never seen
    lifecycle.handle.alive->store(false);
    // Back is still marked as held from the press above. The refused press has to erase that mark,
    // or the release after it would be dropped although the system saw the press.
    EXPECT_EQ(on(button(ButtonKind::Back, true)), TapDecision::Pass);
    EXPECT_TRUE(handler.held_buttons().empty());
    EXPECT_EQ(on(button(ButtonKind::Back, false)), TapDecision::Pass);

    lifecycle.handle.alive->store(true);
    ASSERT_EQ(on(button(ButtonKind::Back, true)), TapDecision::Drop);
    // Same rule by another route: the binding disappears while Back is held, so the next press
    // passes and the old mark must go with it.
    maps->write()->bindings.clear();
    EXPECT_EQ(on(button(ButtonKind::Back, true)), TapDecision::Pass);
    EXPECT_TRUE(handler.held_buttons().empty());
}

// Touch terms are tested first and win over both vendor and name. After that the vendor id 0x046D,
// "logitech" anywhere in the name, or a name starting with "logi " is enough. Case is ignored.
// "LOGI M650" matches, while "Logix mouse" lacks the space and "my logi mouse" does not start with
// the term.
TEST(ClassifyPointerDeviceName, Table) {
    struct Case {
        std::optional<std::string> name;
        std::optional<std::uint32_t> vendor;
        bool expected;
    };
    const Case cases[] = {
        {"MX Master 3S", 0x046D, true},
        {std::nullopt, 0x046D, true},
        {"Magic TRACKPAD", 0x046D, false},
        {"Logitech Touchpad T650", 0x046D, false},
        {"Some Touch Pad", std::nullopt, false},
        {"TOUCHPAD", 0x046D, false},
        {"Test tool Trackpad", 0x046D, false},  // earlier t's that start nothing
        {"MX trackpa", 0x046D, true},           // a term cut off at the end
        {"LOGITECH G502", std::nullopt, true},
        {"Mouse by Logitech", 0x1234, true},
        {"LOGI M650", std::nullopt, true},
        {"logi ", std::nullopt, true},
        {"logi", std::nullopt, false},
        {"Logix mouse", std::nullopt, false},
        {"my logi mouse", std::nullopt, false},
        {std::nullopt, std::nullopt, false},
        {std::nullopt, 0x05AC, false},
        {"Generic Mouse", 0x1234, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_pointer_device_name(hook::EventSourceDevice{c.name, c.vendor, std::nullopt}), c.expected)
            << c.name.value_or("<none>") << " " << c.vendor.value_or(0);
    }
}

// Back has a Click entry and yields Copy. Forward has a table too, but only with Up in it, so it
// falls back to MouseForward just like a button with no table. A raw control id has no action of
// its own and yields None.
TEST(DefaultClickAction, ClickEntryElseTheButtonsOwnAction) {
    orchestrator::GestureButtonMap tables;
    tables[ButtonKind::Back] = GestureTable{{GestureDirection::Click, Action(ActionKind::Copy)}};
    tables[ButtonKind::Forward] = GestureTable{{GestureDirection::Up, Action(ActionKind::Paste)}};
    const std::pair<Button, ActionKind> cases[] = {
        {ButtonKind::Back, ActionKind::Copy},
        {ButtonKind::Forward, ActionKind::MouseForward},
        {ButtonKind::MiddleClick, ActionKind::MiddleClick},
        {ButtonKind::DpiToggle, ActionKind::CycleDpiPresets},
        {ButtonKind::Thumbwheel, ActionKind::None},
        {ButtonKind::ThumbwheelScrollUp, ActionKind::HorizontalScrollLeft},
        {ButtonKind::GestureButton, ActionKind::MissionControl},
        {ButtonKind::HapticPanel, ActionKind::ShowActionsRing},
        {ButtonKind::WheelTiltRight, ActionKind::HorizontalScrollRight},
        {Button::control(0x00C4), ActionKind::None},
    };
    for (const auto& [b, expected] : cases) EXPECT_EQ(default_click_action(tables, b), Action(expected)) << core::binding::button_label(b);
}

// --- gestures -----------------------------------------------------------------------------------

TEST_F(HookHandlerTest, GestureClickHandsTheClickActionToThePressThenReleases) {
    // The second round leaves out the Click entry, so the click falls back to the button's own
    // MouseBack.
    for (bool with_click : {true, false}) {
        SCOPED_TRACE(with_click);
        GestureTable table{{GestureDirection::Up, Action(ActionKind::Paste)}};
        if (with_click) table[GestureDirection::Click] = Action(ActionKind::Copy);
        bind_gestures(ButtonKind::Back, table);
        EXPECT_EQ(on(button(ButtonKind::Back, true)), TapDecision::Drop);
        const auto press = only<lifecycle_event::Press>(lifecycle_events());
        // The press is submitted with an empty plan, because which action applies is known only
        // after a swipe or a release.
        EXPECT_EQ(press.plan, PressPlan(press_plan::None{}));
        ASSERT_TRUE(handler.gesture());
        // A gesture lives in its own slot and not among the held buttons, so its release takes the
        // gesture path.
        EXPECT_TRUE(handler.held_buttons().empty());

        clock.advance(300ms);
        EXPECT_EQ(on(button(ButtonKind::Back, false)), TapDecision::Drop);
        auto events = lifecycle_events();
        ASSERT_EQ(events.size(), 2u);
        // The completion has to come before the release and names the press by id, so the action
        // is attached while that press is still open.
        const auto& done = std::get<lifecycle_event::GestureCompletion>(events[0]);
        EXPECT_EQ(done.press.id, press.id);
        EXPECT_EQ(done.action, Action(with_click ? ActionKind::Copy : ActionKind::MouseBack));
        EXPECT_EQ(std::get<lifecycle_event::Release>(events[1]).control, LifecycleControl::from_button(ButtonKind::Back));
        EXPECT_FALSE(handler.gesture());
    }
}

TEST_F(HookHandlerTest, LongSwipeRightGivesExactlyOneSwipeAndNoClick) {
    bind_gestures(ButtonKind::Forward, {{GestureDirection::Right, Action(ActionKind::Copy)},
                                        {GestureDirection::Click, Action(ActionKind::Paste)}});
    ASSERT_EQ(on(button(ButtonKind::Forward, true)), TapDecision::Drop);
    lifecycle_events();
    testing::LogCapture logs;
    clock.advance(200ms);
    // The moves add up to 800 to the right and 40 in the other axis, far more than one swipe
    // needs. Only the first crossing may fire, and every motion still passes so that the pointer
    // keeps moving.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(on(motion(40, 2)), TapDecision::Pass);
    auto events = lifecycle_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<lifecycle_event::GestureCompletion>(events[0]).action, Action(ActionKind::Copy));
    EXPECT_TRUE(logs.records().empty());
    write_lifecycle_note(events[0]);
    auto info = logs.find("gesture swipe → executing bound action", kHookTarget);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(*info[0].field("dir"), "Right");
    EXPECT_EQ(*info[0].field("button"), "Forward");

    EXPECT_EQ(on(button(ButtonKind::Forward, false)), TapDecision::Drop);
    // The release stands alone. A click completion beside it would make two events and fail here.
    only<lifecycle_event::Release>(lifecycle_events());
}

TEST_F(HookHandlerTest, SwipeWithoutItsDirectionFallsBackToTheClickAction) {
    for (bool with_click : {true, false}) {
        SCOPED_TRACE(with_click);
        // Only Up is bound, and the motion below goes left, so the swipe finds no entry of its
        // own.
        GestureTable table{{GestureDirection::Up, Action(ActionKind::Paste)}};
        if (with_click) table[GestureDirection::Click] = Action(ActionKind::Copy);
        bind_gestures(ButtonKind::Back, table);
        ASSERT_EQ(on(button(ButtonKind::Back, true)), TapDecision::Drop);
        clock.advance(200ms);
        on(motion(-100, 0));
        on(button(ButtonKind::Back, false));
        auto events = lifecycle_events();
        // Press, one completion, release. The fallback action is used once for the swipe and not
        // again when the button comes up.
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(std::get<lifecycle_event::GestureCompletion>(events[1]).action,
                  Action(with_click ? ActionKind::Copy : ActionKind::MouseBack));
        EXPECT_TRUE(std::holds_alternative<lifecycle_event::Release>(events[2]));
    }
}

TEST_F(HookHandlerTest, SwipeWhileTheMapsAreHeldIsLostAndTheReleaseDoesNotClick) {
    bind_gestures(ButtonKind::Back, {{GestureDirection::Right, Action(ActionKind::Copy)}});
    ASSERT_EQ(on(button(ButtonKind::Back, true)), TapDecision::Drop);
    clock.advance(200ms);
    // The swipe is recognised, but its table cannot be read at that moment. It counts as used up
    // all the same, so the release must not turn into a click: only the press and the release are
    // queued.
    while_held_elsewhere([&] { return maps->write(); }, [&] { EXPECT_EQ(on(motion(100, 0)), TapDecision::Pass); });
    EXPECT_EQ(on(button(ButtonKind::Back, false)), TapDecision::Drop);
    auto events = lifecycle_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<lifecycle_event::Release>(events[1]));
}

TEST_F(HookHandlerTest, SecondGestureButtonIsAPlainPressUntilTheFirstIsTenSecondsOld) {
    bind_gestures(ButtonKind::Back, {{GestureDirection::Click, Action(ActionKind::Copy)}});
    bind_gestures(ButtonKind::Forward, {{GestureDirection::Click, Action(ActionKind::Paste)}});
    ASSERT_EQ(on(button(ButtonKind::Back, true)), TapDecision::Drop);
    const auto first = only<lifecycle_event::Press>(lifecycle_events());

    // One millisecond short of the limit, so Back still owns the gesture slot. Forward is then
    // handled as a plain press with its Click action and is tracked among the held buttons.
    clock.advance(9999ms);
    EXPECT_EQ(on(button(ButtonKind::Forward, true)), TapDecision::Drop);
    const auto plain = only<lifecycle_event::Press>(lifecycle_events());
    EXPECT_EQ(plain.plan, PressPlan(press_plan::Click{Action(ActionKind::Paste)}));
    EXPECT_EQ(handler.held_buttons(), std::vector<Button>{ButtonKind::Forward});
    ASSERT_TRUE(handler.gesture());
    EXPECT_EQ(handler.gesture()->button, Button(ButtonKind::Back));
    EXPECT_EQ(on(button(ButtonKind::Forward, false)), TapDecision::Drop);
    only<lifecycle_event::Release>(lifecycle_events());

    clock.advance(1ms);  // 10 s since the first gesture began; its release was never seen
    EXPECT_EQ(on(button(ButtonKind::Forward, true)), TapDecision::Drop);
    auto events = lifecycle_events();
    ASSERT_EQ(events.size(), 2u);
    // The abandoned press is cancelled before the new one is submitted, so the consumer never has
    // both gestures open at once.
    EXPECT_EQ(std::get<lifecycle_event::CancelLifecycle>(events[0]).press.id, first.id);
    const auto& gesture = std::get<lifecycle_event::Press>(events[1]);
    EXPECT_EQ(gesture.plan, PressPlan(press_plan::None{}));
    ASSERT_TRUE(handler.gesture());
    EXPECT_EQ(handler.gesture()->button, Button(ButtonKind::Forward));
    EXPECT_EQ(handler.gesture()->press.id, gesture.id);
}

TEST_F(HookHandlerTest, SameGestureButtonAgainReplacesTheStateWithoutACancel) {
    bind_gestures(ButtonKind::Back, {{GestureDirection::Click, Action(ActionKind::Copy)}});
    ASSERT_EQ(on(button(ButtonKind::Back, true)), TapDecision::Drop);
    // Well past the ten seconds after which another button would have caused a cancel. For the
    // same button exactly two events are queued, both presses, and the state takes over the new id
    // and start time.
    clock.advance(20s);
    ASSERT_EQ(on(button(ButtonKind::Back, true)), TapDecision::Drop);
    auto events = lifecycle_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(handler.gesture()->press.id, std::get<lifecycle_event::Press>(events[1]).id);
    EXPECT_EQ(handler.gesture()->started_at, clock.now());
}

TEST_F(HookHandlerTest, RefusedGesturePressPasses) {
    bind_gestures(ButtonKind::Back, {{GestureDirection::Click, Action(ActionKind::Copy)}});
    lifecycle.handle.alive->store(false);
    EXPECT_EQ(on(button(ButtonKind::Back, true)), TapDecision::Pass);
    // A refused press must leave no gesture behind, or the following release would be dropped and
    // a click completed for a press the system already received.
    EXPECT_FALSE(handler.gesture());
    EXPECT_EQ(on(button(ButtonKind::Back, false)), TapDecision::Pass);
}

// --- scroll -------------------------------------------------------------------------------------

TEST_F(HookHandlerTest, ScrollTable) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string_view name;
        bool smooth;
        std::uint8_t sensitivity;
        HookEvent event;
        TapDecision expected;
        // Read only in rows that expect Drop; a passed event submits nothing to compare with.
        double dy = 0.0;  // the submitted vertical delta
    };
    // The vertical delta is multiplied by sensitivity / 14: 28 doubles -1.5 to -3.0, 7 halves 2 to
    // 1.0, and 14 leaves it alone. An event is taken over only if smoothing is on or the vertical
    // value changes. At 100 the factor is about 7.14, so 1e308 overflows a double to infinity and
    // the original event passes instead.
    const Case cases[] = {
        {"pixel deltas", false, 28,
         hook::hook_event::Scroll{{hook::ScrollUnit::Pixel, 0, 3}, logitech_mouse(), false},
         TapDecision::Pass},
        {"trackpad", true, 28, line_scroll(0, 1, logitech_mouse(), true), TapDecision::Pass},
        {"phased, from a known mouse", false, 28, line_scroll(0, 1, logitech_mouse(), false, true),
         TapDecision::Pass},
        {"phased, smooth", true, 14, line_scroll(0, 1, logitech_mouse(), false, true), TapDecision::Pass},
        {"unknown device", true, 28, line_scroll(0, 1, std::nullopt), TapDecision::Pass},
        {"touch surface", true, 28,
         line_scroll(0, 1, hook::EventSourceDevice{"Logitech Touchpad", 0x046D, {}}), TapDecision::Pass},
        {"unchanged speed", false, 14, line_scroll(0, 1), TapDecision::Pass},
        {"scaled", false, 28, line_scroll(0, -1.5), TapDecision::Drop, -3.0},
        {"smooth at unchanged speed", true, 14, line_scroll(0.5, 1), TapDecision::Drop, 1.0},
        {"smooth and scaled", true, 7, line_scroll(0, 2), TapDecision::Drop, 1.0},
        {"horizontal only, scaled", false, 28, line_scroll(2, 0), TapDecision::Pass},
        {"both zero", true, 28, line_scroll(0, 0), TapDecision::Pass},
        {"not finite", true, 28, line_scroll(std::nan(""), 1), TapDecision::Pass},
        {"infinite", false, 28, line_scroll(0, inf), TapDecision::Pass},
        {"scaled to infinity", false, 100, line_scroll(0, 1e308), TapDecision::Pass},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored anew for each row and picked up by the next event without rebuilding the handler.
        preferences->store(orchestrator::ScrollPreferences::encode(c.smooth, c.sensitivity));
        EXPECT_EQ(on(c.event), c.expected);
        auto outputs = scroll_outputs();
        if (c.expected == TapDecision::Pass) {
            // A passed event must not be submitted as well, or the page would scroll twice.
            EXPECT_TRUE(outputs.empty());
            continue;
        }
        ASSERT_EQ(outputs.size(), 1u);
        const auto& delta = std::get<ScrollOutput::Delta>(outputs[0].item);
        const auto& scroll_event = std::get<hook::hook_event::Scroll>(c.event);
        // The horizontal delta is handed on as it arrived.
        EXPECT_EQ(delta.dx, scroll_event.delta.dx);
        EXPECT_EQ(delta.dy, c.dy);
        EXPECT_EQ(delta.source, origin());
        if (c.smooth) {
            ASSERT_TRUE(std::holds_alternative<ScrollMode::Animated>(delta.mode.value));
            // Animated output carries the time of the event, which is why it can be compared with
            // the manual clock.
            EXPECT_EQ(std::get<ScrollMode::Animated>(delta.mode.value).at, clock.now());
        } else {
            EXPECT_TRUE(std::holds_alternative<ScrollMode::Direct>(delta.mode.value));
        }
    }
}

TEST_F(HookHandlerTest, ScrollPassesWhenTheWorkerIsGoneOrRefuses) {
    preferences->store(orchestrator::ScrollPreferences::encode(true, 14));
    // Two separate refusals: first the flag says the worker is gone, then the flag is good but the
    // receiving end of the queue has been destroyed. The warning is checked for the second one.
    scroll.first.alive->store(false);
    EXPECT_EQ(on(line_scroll(0, 1)), TapDecision::Pass);
    scroll.first.alive->store(true);
    { auto gone = std::move(scroll.second.queue); }
    testing::LogCapture logs;
    EXPECT_EQ(on(line_scroll(0, 1)), TapDecision::Pass);
    EXPECT_TRUE(logs.contains("scroll output worker unavailable — input rejected"));
}

// --- tap disabled -------------------------------------------------------------------------------

TEST_F(HookHandlerTest, TapDisabledEndsHoldsButKeepsHeldButtons) {
    bind_key({false, false, false, false, F5}, hold_cmd_k());
    bind(ButtonKind::Back, Binding::single(Action(ActionKind::BrowserBack)));
    bind_gestures(ButtonKind::Forward, {{GestureDirection::Click, Action(ActionKind::Copy)}});
    ASSERT_EQ(on(key(F5, true)), TapDecision::Drop);
    ASSERT_EQ(on(button(ButtonKind::Back, true)), TapDecision::Drop);
    ASSERT_EQ(on(button(ButtonKind::Forward, true)), TapDecision::Drop);
    // Discards the three presses, so the check further down sees only what the disabled tap
    // causes.
    lifecycle_events();

    // While the tap is off, releases can be missed. Held keys and the gesture are therefore ended
    // at once, with one cancel covering everything from this source.
    EXPECT_EQ(on(hook::hook_event::TapDisabled{}), TapDecision::Pass);
    EXPECT_TRUE(handler.held_keys().empty());
    EXPECT_FALSE(handler.gesture());
    // Back stays remembered because its press was dropped; if its release does arrive later, it
    // has to be dropped too.
    EXPECT_EQ(handler.held_buttons(), std::vector<Button>{ButtonKind::Back});
    EXPECT_EQ(only<lifecycle_event::CancelSource>(lifecycle_events()).source, origin());
    // The scroll worker is told in two steps: the generation changes, and a wake is queued so that
    // a waiting worker notices.
    EXPECT_EQ(scroll.first.generation->load(), 1u);
    auto outputs = scroll_outputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ScrollOutput::Wake>(outputs[0].item));

    // The hold and the gesture are already forgotten, so their releases pass, while the release of
    // Back is still swallowed.
    EXPECT_EQ(on(key(F5, false)), TapDecision::Pass);
    EXPECT_EQ(on(button(ButtonKind::Forward, false)), TapDecision::Pass);
    EXPECT_EQ(on(button(ButtonKind::Back, false)), TapDecision::Drop);
}

TEST_F(HookHandlerTest, TapDisabledCancelsEvenWhenTheLifecycleIsNotAlive) {
    // Presses are refused in this state, but the cancel has to be queued regardless, because it is
    // what ends holds that are already running.
    lifecycle.handle.alive->store(false);
    EXPECT_EQ(on(hook::hook_event::TapDisabled{}), TapDecision::Pass);
    only<lifecycle_event::CancelSource>(lifecycle_events());
}

// --- monitor ------------------------------------------------------------------------------------

std::vector<ipc::MonitorEvent> ring(EventMonitor& monitor) {
    return drain_monitor_events(monitor);
}

TEST_F(HookHandlerTest, MonitorSamplesButtonsScrollsAndTapDisabledOnly) {
    on(button(ButtonKind::Back, true));
    EXPECT_TRUE(ring(*monitor).empty());  // idle

    bind_key({false, false, false, false, F5}, Action(ActionKind::Copy));
    // Sampling continues while the monitor is expiring; only the idle state checked above records
    // nothing.
    monitor->state.store(static_cast<std::uint8_t>(MonitorState::Expiring));
    // The unknown source makes the handler pass this press, yet it is sampled, so recording does
    // not depend on the device check or on a binding.
    on(button(ButtonKind::Back, true, std::nullopt));
    // The key is bound and does fire, but neither it nor the motion after it may leave a sample.
    on(key(F5, true));
    on(motion(3, 4));
    on(line_scroll(0.5, -2, std::nullopt));
    on(hook::hook_event::TapDisabled{});
    using ipc::MonitorEvent;
    const std::vector<MonitorEvent> expected{
        {MonitorEvent::Text{"Back", true}},
        {MonitorEvent::Pair{0.5f, -2.0f}},
        {MonitorEvent::Empty{}},
    };
    EXPECT_EQ(ring(*monitor), expected);
}

TEST_F(HookHandlerTest, MonitorRingEvictsTheOldestAt257) {
    monitor->state.store(static_cast<std::uint8_t>(MonitorState::Active));
    on(button(ButtonKind::Forward, true));
    // One Forward press and capacity minus one Back releases fill the ring exactly. The scroll is
    // one sample too many and pushes out the oldest, so the front is now a Back release and the
    // size is unchanged.
    for (std::size_t i = 1; i < MONITOR_QUEUE_CAPACITY; ++i) on(button(ButtonKind::Back, false));
    on(line_scroll(0, 1));
    auto samples = ring(*monitor);
    ASSERT_EQ(samples.size(), MONITOR_QUEUE_CAPACITY);
    EXPECT_EQ(samples.front(), (ipc::MonitorEvent{ipc::MonitorEvent::Text{"Back", false}}));
    EXPECT_EQ(samples.back(), (ipc::MonitorEvent{ipc::MonitorEvent::Pair{0.0f, 1.0f}}));
}

TEST_F(HookHandlerTest, ABusyMonitorKeepsTheSampleAndHandlingGoesOn) {
    bind(ButtonKind::Back, Binding::single(Action(ActionKind::BrowserBack)));
    monitor->state.store(static_cast<std::uint8_t>(MonitorState::Active));
    // Holds the lock the monitor's consumers use. The handler must neither wait for it nor lose
    // the sample: the press is still dropped, and the sample is there once the lock is free.
    while_held_elsewhere([&] { return std::unique_lock(monitor->consumers); },
                         [&] { EXPECT_EQ(on(button(ButtonKind::Back, true)), TapDecision::Drop); });
    EXPECT_EQ(ring(*monitor), (std::vector<ipc::MonitorEvent>{{ipc::MonitorEvent::Text{"Back", true}}}));
}

// --- the tap's callable -------------------------------------------------------------------------

TEST(HookEventHandlerObject, OwnsTheContextAndClosesTheActionQueueWhenDropped) {
    testing::ManualClock clock;
    auto lifecycle = make_button_lifecycle(clock);
    auto [worker, inputs] = make_scroll_worker(std::make_shared<orchestrator::ScrollPreferences>());
    auto [sender, receiver] = make_action_queue();
    auto keys = std::make_shared<orchestrator::KeyboardBindingsCell>();
    (*keys->write())[KeyTrigger{false, false, false, false, F5}] = Action(ActionKind::Copy);
    // The sender is moved in, so the test keeps none of its own that could hold the queue open
    // after the handler is gone.
    auto handler = make_hook_event_handler(HookContext{lifecycle.handle, unused_action_context(), worker, std::move(sender),
                                                       std::make_shared<EventMonitor>(),
                                                       std::make_shared<orchestrator::HookMapsCell>(), keys});
    EXPECT_EQ((*handler)(key(F5, true)), TapDecision::Drop);
    EXPECT_EQ((*handler)(key(F5, false)), TapDecision::Pass);
    // Destroying the callable releases its context and with it the sender. The job queued before
    // that can still be received, and only then does the queue report Closed. The key-up added no
    // job, so one receive is enough to empty it.
    handler.reset();
    EXPECT_TRUE(receiver.try_recv());
    EXPECT_EQ(receiver.try_recv().error(), runtime::TryRecvError::Closed);
}

}  // namespace
}  // namespace quilmet::agent_core::input_runtime
