/*
 * Tests the submitting side of the button lifecycle queue, then the helpers around it: press
 * plans, equality of controls and sources, and the order in which effects reach a sink. The queue
 * tests hold both ends of the queue on one thread, submitting through the handle and reading back
 * with try_recv, so no worker takes events in between. A refusal is judged by the returned value,
 * the generation counter and the captured log together. The effect tests hand ready-made presses
 * to a recording sink and compare the resulting strings.
 */
#include "quilmet/agent-core/runtime/lifecycle.hpp"

#include <gtest/gtest.h>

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
using core::binding::LongPressBinding;
using namespace std::chrono_literals;

constexpr std::string_view BUTTON = "quilmet_agent_core::runtime::button";
// These texts are counted in the captured log, so they have to follow the wording the submitting
// code logs.
constexpr std::string_view FULL = "button lifecycle queue full — invalidating active presses";
constexpr std::string_view GONE = "button lifecycle worker unavailable — event ignored";

const std::uint16_t BACK = static_cast<std::uint16_t>(ButtonKind::Back);

// Stops at the first empty try_recv and never blocks. Tests use it both to count what was queued
// and to empty the queue before the next step.
std::size_t drain(runtime::Receiver<ButtonLifecycleEvent>& rx) {
    std::size_t n = 0;
    while (rx.try_recv()) ++n;
    return n;
}

// The queue is built from the clock and therefore declared after it. The handle is a reference
// into the queue, so it stays usable after a test moves the events receiver out.
struct Submission : ::testing::Test {
    testing::ManualClock clock;
    ButtonLifecycleQueue queue = make_button_lifecycle(clock);
    const ButtonLifecycle& handle = queue.handle;
    InputSource device = InputSource::session("dev-1", 7);
    ActionTarget generic{ActionTargetMode::Generic, 0, std::nullopt};

    // Needs an empty queue: with even one event waiting, the last submit is refused, which fails
    // the assertion and also raises the generation. The assertion leaves only this helper, so the
    // calling test runs on.
    void fill() {
        for (std::size_t i = 0; i < BUTTON_LIFECYCLE_CAPACITY; ++i)
            ASSERT_TRUE(submit_button_event(handle, lifecycle_event::Wake{}));
    }
};

TEST_F(Submission, PressQueuesItsPlanAndReturnsTheHandle) {
    auto binding = std::optional<Binding>(Binding::single(Action(ActionKind::Copy)));
    auto first = submit_button_press(handle, device, std::nullopt, BACK, 0, binding, generic);
    // Another source and no binding, yet the number continues from the first press: ids count per
    // queue, not per source.
    auto second = submit_button_press(handle, InputSource::hook(3), std::nullopt, BACK, 0, std::nullopt, generic);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->id, 1u);
    EXPECT_EQ(second->id, 2u);
    EXPECT_EQ(first->generation, 0u);
    EXPECT_EQ(first->source, device);
    EXPECT_EQ(first->control, LifecycleControl::from_button(Button(ButtonKind::Back)));

    auto event = queue.events.try_recv();
    ASSERT_TRUE(event);
    const auto& press = std::get<lifecycle_event::Press>(event.value());
    EXPECT_EQ(press.plan, PressPlan(press_plan::Click{Action(ActionKind::Copy)}));
    // The queued event carries the same id as the returned handle, which is how a caller's later
    // completion can be matched to the press.
    EXPECT_EQ(press.id, 1u);
    // A control without a binding still opens a lifecycle.
    EXPECT_EQ(std::get<lifecycle_event::Press>(queue.events.try_recv().value()).plan, PressPlan(press_plan::None{}));
}

TEST_F(Submission, FullQueueRaisesTheGenerationOncePerRefusedEvent) {
    fill();
    testing::LogCapture logs;
    EXPECT_FALSE(submit_button_press(handle, device, std::nullopt, BACK, 0, std::nullopt, generic));
    EXPECT_EQ(handle.generation->load(), 1u);
    EXPECT_EQ(logs.count(FULL, BUTTON), 1u);
    // A cancel gets no reserved room: on a full queue it is refused like a press, and the raised
    // generation is what remains of it.
    EXPECT_FALSE(submit_button_event(handle, lifecycle_event::CancelAll{}));
    EXPECT_EQ(handle.generation->load(), 2u);
    EXPECT_EQ(logs.count(FULL, BUTTON), 2u);
    EXPECT_EQ(logs.count(GONE), 0u);
    // The count equals the capacity exactly, so the refused events neither entered the queue nor
    // pushed out older ones.
    EXPECT_EQ(drain(queue.events), BUTTON_LIFECYCLE_CAPACITY);
}

TEST_F(Submission, ClosedQueueIsLoggedAndLeavesTheGenerationAlone) {
    // Moving the receiver into the inner scope destroys it there. That closes the queue while the
    // handle lives on, a case the submit calls must tell apart from a full queue.
    auto handle_copy = queue.handle;
    { auto gone = std::move(queue.events); }
    testing::LogCapture logs;
    EXPECT_FALSE(submit_button_event(handle_copy, lifecycle_event::HookStopped{}));
    EXPECT_FALSE(submit_button_press(handle_copy, device, std::nullopt, BACK, 0, std::nullopt, generic));
    EXPECT_EQ(logs.count(GONE, BUTTON), 2u);
    EXPECT_EQ(handle_copy.generation->load(), 0u);
}

TEST_F(Submission, InvalidationRaisesTheGenerationOnceAndWakesSilently) {
    testing::LogCapture logs;
    invalidate_button_lifecycles(handle);
    EXPECT_EQ(handle.generation->load(), 1u);
    // Taking the Wake here also empties the queue again, which the fill below relies on.
    auto woken = queue.events.try_recv();
    ASSERT_TRUE(woken);
    EXPECT_TRUE(std::holds_alternative<lifecycle_event::Wake>(woken.value()));

    fill();
    invalidate_button_lifecycles(handle);  // full: the Wake is dropped, the generation still moves
    EXPECT_EQ(handle.generation->load(), 2u);
    EXPECT_EQ(drain(queue.events), BUTTON_LIFECYCLE_CAPACITY);

    { auto gone = std::move(queue.events); }
    invalidate_button_lifecycles(handle);  // closed
    EXPECT_EQ(handle.generation->load(), 3u);
    // Covers all three calls, with room, full and closed. A direct submit would have logged the
    // last two.
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(Submission, GestureCompletionOfAnOlderGenerationIsRefusedWithoutQueueing) {
    auto press = submit_button_press(handle, device, std::nullopt, BACK, 0, std::nullopt, generic);
    ASSERT_TRUE(press);
    EXPECT_TRUE(submit_gesture_completion(handle, *press, Action(ActionKind::MissionControl)));
    // Two events, the press and its completion: at generation 0 the completion is accepted, so the
    // later refusal comes from what changes in between.
    ASSERT_EQ(drain(queue.events), 2u);

    fill();
    EXPECT_FALSE(submit_button_event(handle, lifecycle_event::Wake{}));  // overflow: generation 1
    // Makes room again, so the refusal below can only come from the handle's generation, 0 against
    // the current 1, and not from a full queue.
    drain(queue.events);
    testing::LogCapture logs;
    EXPECT_FALSE(submit_gesture_completion(handle, *press, Action(ActionKind::MissionControl)));
    EXPECT_EQ(drain(queue.events), 0u);
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(Submission, NothingButCancelsIsQueuedOnceTheWorkerIsShuttingDown) {
    auto press = submit_button_press(handle, device, std::nullopt, BACK, 0, std::nullopt, generic);
    ASSERT_TRUE(press);
    drain(queue.events);
    // Set by hand while the queue is still open and empty, so the flag alone decides what gets
    // through.
    handle.alive->store(false);

    EXPECT_FALSE(submit_button_press(handle, device, std::nullopt, BACK, 0, std::nullopt, generic));
    // The results of this call and the release are not looked at; the zero count below is what
    // shows that they queued nothing.
    submit_hidpp_button_press(handle, device, std::nullopt, BACK, 0, std::nullopt, std::nullopt);
    submit_button_release(handle, device, BACK, 0);
    EXPECT_FALSE(submit_gesture_completion(handle, *press, Action(ActionKind::Copy)));
    EXPECT_EQ(drain(queue.events), 0u);

    // Cancels pass the flag, so presses already running can still be ended during shutdown.
    EXPECT_TRUE(submit_button_event(handle, lifecycle_event::CancelSource{device}));
    EXPECT_EQ(drain(queue.events), 1u);
}

TEST_F(Submission, ReleaseAndPulseCarryTheirTimesAndTargets) {
    inject::FRONTMOST_SAFARI_PID.store(0);
    // Moves time off the clock's starting value, so the release must have read the clock when it
    // was submitted.
    clock.advance(3ms);
    submit_button_release(handle, device, BACK, 0);
    auto release = std::get<lifecycle_event::Release>(queue.events.try_recv().value());
    EXPECT_EQ(release.released_at, clock.now());
    EXPECT_EQ(release.source, device);

    submit_hidpp_button_press(handle, device, std::nullopt, BACK, 0, std::nullopt,
                              inject::PointerTarget(inject::pointer::Desktop{}));
    auto pulse = std::get<lifecycle_event::Pulse>(queue.events.try_recv().value());
    EXPECT_EQ(pulse.target.mode, ActionTargetMode::Check);
    EXPECT_EQ(pulse.target.owner, inject::PointerTarget(inject::pointer::Desktop{}));
    // The release before it used up no number, so the pulse gets the first one.
    EXPECT_EQ(pulse.id, 1u);
}

TEST(PressPlanTest, FollowsTheBindingsForm) {
    auto at = runtime::Instant(std::chrono::seconds(40) + std::chrono::nanoseconds(600'000'000));
    core::binding::GestureTable with_click{{GestureDirection::Up, Action(ActionKind::Copy)},
                                           {GestureDirection::Click, Action(ActionKind::Paste)}};
    // Without a Click entry the plan is still a Click, only with the None action. That differs
    // from press_plan::None, which stands for no binding at all.
    core::binding::GestureTable without_click{{GestureDirection::Up, Action(ActionKind::Copy)}};
    struct Case {
        std::optional<Binding> binding;
        PressPlan plan;
    } cases[] = {
        {std::nullopt, press_plan::None{}},
        {Binding::single(Action(ActionKind::Undo)), press_plan::Click{Action(ActionKind::Undo)}},
        {Binding::gestures(with_click), press_plan::Click{Action(ActionKind::Paste)}},
        {Binding::gestures(without_click), press_plan::Click{Action(ActionKind::None)}},
        // The deadline carries into the next second: 40.6 s + 500 ms = 41.1 s.
        {Binding::long_press(LongPressBinding{Action(ActionKind::Copy), Action(ActionKind::Cut)}),
         press_plan::LongPress{Action(ActionKind::Copy), Action(ActionKind::Cut),
                               runtime::Instant(std::chrono::seconds(41) + std::chrono::nanoseconds(100'000'000))}},
    };
    // The time is passed in rather than read from a clock, so the long-press deadline can be
    // compared exactly.
    for (const auto& c : cases) EXPECT_EQ(build_press_plan(c.binding, at), c.plan);
}

// Tag 13 is compared together with its value, tag 3 by the tag alone. A key never equals a button,
// even where the numbers agree, as with key 3 and {3, 3}.
TEST(LifecycleControlTest, MatchesByTagAndForControlsAndKeysByValue) {
    struct Case {
        LifecycleControl a, b;
        bool match;
    } cases[] = {
        {{3, 0}, {3, 9}, true},  // a named button carries no value
        {{3, 0}, {4, 0}, false},
        {{13, 0xC4}, {13, 0xC4}, true},
        {{13, 0xC4}, {13, 0xC3}, false},
        {LifecycleControl::key(12), LifecycleControl::key(12), true},
        {LifecycleControl::key(12), LifecycleControl::key(13), false},
        {LifecycleControl::key(3), {3, 3}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.match) << c.a.tag << "/" << c.a.value << " vs " << c.b.tag << "/" << c.b.value;
        // Equal controls must hash alike even when their stored values differ: {3, 0} and {3, 9}
        // are equal, so the 9 must not reach the hash. Unequal pairs are not checked, since hashes
        // may collide.
        if (c.match) {
            EXPECT_EQ(hash_value(c.a, 5), hash_value(c.b, 5));
        }
    }
    for (Button button : {Button(ButtonKind::LeftClick), Button(ButtonKind::WheelTiltRight), Button::control(0xC4)})
        EXPECT_EQ(LifecycleControl::from_button(button).button(), button);
    // A key has no button to convert back to, so the result is empty instead of some nearby
    // button.
    EXPECT_EQ(LifecycleControl::key(4).button(), std::nullopt);
}

TEST(InputSourceTest, SessionsCompareTextBytesAndEpochs) {
    auto a = InputSource::session("dev", 1);
    EXPECT_EQ(a, InputSource::session("dev", 1));
    // The two sources are built separately, so the hash has to depend on their contents.
    EXPECT_EQ(hash_value(a, 9), hash_value(InputSource::session("dev", 1), 9));
    EXPECT_NE(a, InputSource::session("dev", 2));
    EXPECT_NE(a, InputSource::session("dew", 1));
    EXPECT_NE(InputSource::hook(1), InputSource::hook(2));
    // Both carry the number 1, so the kind of source must take part in the comparison.
    EXPECT_NE(InputSource::hook(1), InputSource::session("", 1));
}

// Records the kind and plan of each effect applied.
struct Trace final : LifecycleEffectSink {
    std::vector<std::string> seen;
    void apply_lifecycle_effect(LifecycleEffect effect) override {
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                // Whatever is neither Fire nor End is recorded as "action"; an effect type added
                // later would land there too.
                std::string kind = std::is_same_v<E, lifecycle_effect::Fire>  ? "fire"
                                   : std::is_same_v<E, lifecycle_effect::End> ? "end"
                                                                              : "action";
                // The entry is the kind followed by the press id, such as "end2"; the plan and the
                // action are left out.
                seen.push_back(kind + std::to_string(e.press.press.id));
            },
            effect);
    }
};

// Source, control and generation are the same for each press made here, so two handles differ by
// id alone.
ActivePress active(std::uint64_t id, PressPlan plan) {
    return {std::move(plan), ActionTarget{}, PressHandle{id, 0, InputSource::hook(1), LifecycleControl{3, 0}},
            std::nullopt};
}

TEST(DueEffectsTest, LongActionsThatFellDueGoFirst) {
    using namespace lifecycle_effect;
    Trace trace;
    std::vector<LifecycleEffect> batch{
        End{active(1, press_plan::None{}), std::nullopt},
        FireAction{Action(ActionKind::Copy), active(2, press_plan::LongFired{})},
        End{active(3, press_plan::LongFired{}), std::nullopt},  // fired earlier: not among the due
        Fire{active(4, press_plan::LongFired{})},
        End{active(2, press_plan::LongFired{}), std::nullopt},
    };
    // Press 2 is named as due by its handle; the plan given here is None, while the batch holds
    // LongFired. Its action and End move to the front, and the others keep their order: end1,
    // end3, fire4.
    apply_due_effects(std::move(batch), {active(2, press_plan::None{}).press}, trace);
    EXPECT_EQ(trace.seen, (std::vector<std::string>{"action2", "end2", "end1", "end3", "fire4"}));
}

TEST(DueEffectsTest, ReleaseFiresTheShortActionOnlyForAPendingLongPress) {
    Trace trace;
    // release_press is given no time, so the plan alone says whether the long press is still
    // pending. LongPress yields the action and then the End; LongFired and Click yield only the
    // End.
    release_press(active(1, press_plan::LongPress{Action(ActionKind::Copy), Action(ActionKind::Cut), {}}), trace);
    release_press(active(2, press_plan::LongFired{}), trace);
    release_press(active(3, press_plan::Click{Action(ActionKind::Copy)}), trace);
    EXPECT_EQ(trace.seen, (std::vector<std::string>{"action1", "end1", "end2", "end3"}));
}

}  // namespace
}  // namespace quilmet::agent_core::input_runtime
