/*
 * Wheel rotation reports are dispatched under a manual clock, and the results are checked at the
 * scroll queue, the direct poster, the list of run actions and the log. The sign of the rotation
 * picks the binding, positive for up and negative for down. A scroll action goes out at once,
 * scaled by resolution and sensitivity, while other actions gather rotation in a state kept per
 * session and direction until a threshold is met. The last two tests call the stepping and
 * action-choosing functions directly, without the fixture.
 */
#include "quilmet/agent-core/watchers/thumbwheel.hpp"

#include <gtest/gtest.h>

#include "gesture_dispatch_fixture.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using namespace std::chrono_literals;
using core::binding::Action;
using core::binding::ActionKind;
using core::binding::Binding;
using core::binding::Button;
using core::binding::ButtonKind;
using device::CaptureInput;
using input_runtime::ScrollMode;
using runtime::Instant;

class ThumbwheelDispatch : public testing_support::GestureDispatchTest {
  protected:
    void rotate(std::int16_t rotation, std::uint16_t native = 100, std::uint16_t diverted = 100) {
        const std::optional<inject::PointerTarget> target;
        dispatch_thumbwheel_rotation(dispatch, ThumbwheelSettings{bindings, sensitivity, target, device_key},
                                     session, CaptureInput::thumb_wheel(rotation, native, diverted), clock.now());
    }
    void bind(ButtonKind control, ActionKind action) { bindings[Button(control)] = Binding::single(action); }
    // at throws when the session has no entry, so a nonzero rotation must have been dispatched
    // first.
    const ThumbwheelStates& states() { return dispatch.thumbwheel_states.at(session); }

    // Its text differs from device_key, which lets the tests tell which of the two reaches a log
    // record or an action.
    SessionKey session{std::make_shared<const std::string>("bolt:1a2b:1"), 7};
    std::string device_key = "serial:wheel0001";
    orchestrator::BindingMap bindings;
    // The neutral value for scrolling: with a resolution ratio of 1, one unit of rotation scrolls
    // by one.
    std::uint8_t sensitivity = 14;
};

TEST_F(ThumbwheelDispatch, ScrollsSidewaysThroughTheWorkerAndVerticallyAtOnceWithSmoothScrollingOff) {
    struct Row {
        std::int16_t rotation;
        std::uint16_t native;
        std::uint16_t diverted;
        std::uint8_t sensitivity;
        double dx;
    };
    // The size is rotation times native / diverted times sensitivity / 14. So 3 at 200 / 100 and
    // sensitivity 7 gives 3 × 2 × 0.5 = 3, and 1 at sensitivity 28 gives 2. A zero in either
    // resolution makes the ratio 1 instead of dividing by it.
    const Row rows[] = {
        {3, 100, 100, 14, -3.0},                          // up scrolls left by default
        {-3, 100, 100, 14, 3.0},                          // down scrolls right
        {3, 0, 50, 14, -3.0},                             // an unknown resolution counts as ratio 1
        {3, 50, 0, 14, -3.0},    {3, 200, 100, 7, -3.0},  // ratio 2 at half sensitivity
        {-1, 100, 100, 28, 2.0},
    };
    for (const auto& row : rows) {
        sensitivity = row.sensitivity;
        rotate(row.rotation, row.native, row.diverted);
        const auto deltas = scroll_deltas();
        ASSERT_EQ(deltas.size(), 1u) << row.rotation;
        EXPECT_DOUBLE_EQ(deltas[0].dx, row.dx);
        EXPECT_EQ(deltas[0].dy, 0.0);
        EXPECT_TRUE(std::holds_alternative<ScrollMode::Phased>(deltas[0].mode.value));
        EXPECT_EQ(deltas[0].source, input_runtime::InputSource{session});
    }
    EXPECT_TRUE(poster.precise.empty());

    bind(ButtonKind::ThumbwheelScrollUp, ActionKind::ScrollUp);
    sensitivity = 14;
    rotate(3);
    EXPECT_TRUE(scroll_deltas().empty());
    ASSERT_EQ(poster.precise.size(), 1u);
    EXPECT_EQ(poster.precise[0].unit, hook::ScrollUnit::Line);
    EXPECT_EQ(poster.precise[0].dy, 3.0);
    EXPECT_TRUE(std::holds_alternative<thumbwheel::Scroll>(states().up));
}

TEST_F(ThumbwheelDispatch, SmoothScrollingAnimatesBothAxes) {
    set_smooth_scroll(true);
    // Only down is rebound, so up keeps its sideways default and one run covers both axes.
    bind(ButtonKind::ThumbwheelScrollDown, ActionKind::ScrollDown);
    rotate(2);
    rotate(-2);
    const auto deltas = scroll_deltas();
    ASSERT_EQ(deltas.size(), 2u);
    EXPECT_EQ(deltas[0].dx, -2.0);
    EXPECT_EQ(deltas[1].dy, -2.0);
    for (const auto& delta : deltas)
        EXPECT_TRUE(std::holds_alternative<ScrollMode::Animated>(delta.mode.value));
    EXPECT_TRUE(poster.precise.empty());
}

TEST_F(ThumbwheelDispatch, PostsDirectlyWhenTheWorkerIsStoppedOrRefuses) {
    // The queue still has room here; the cleared flag alone sends the scroll to the poster.
    dispatch.scroll.alive->store(false);
    rotate(3);
    dispatch.scroll.alive->store(true);
    // Fills the queue to its capacity, so the next scroll is refused although the worker counts as
    // running. It is then posted directly and not lost.
    for (std::size_t i = 0; i < input_runtime::kScrollQueueCapacity; ++i) {
        input_runtime::send_scroll_control(dispatch.scroll.queue);
    }
    quilmet::testing::LogCapture logs;
    rotate(-3);
    EXPECT_TRUE(logs.contains("scroll output queue full — input rejected"));
    ASSERT_EQ(poster.precise.size(), 2u);
    EXPECT_EQ(poster.precise[0].dx, -3.0);
    EXPECT_EQ(poster.precise[1].dx, 3.0);
}

TEST_F(ThumbwheelDispatch, ZeroRotationAndANoneActionDoNothing) {
    rotate(0);
    // No state is created for a zero rotation, so the map is checked itself; states() would throw.
    EXPECT_TRUE(dispatch.thumbwheel_states.empty());

    bind(ButtonKind::ThumbwheelScrollUp, ActionKind::NextTab);
    // 5 is below the threshold of 14, so rotation stays pending and the next report has something
    // to clear.
    rotate(5);
    EXPECT_TRUE(std::holds_alternative<thumbwheel::Accumulating>(states().up));
    // A gesture table without a Click entry fires nothing, and the default does not apply.
    bindings[Button(ButtonKind::ThumbwheelScrollUp)] =
        Binding::gestures({{core::binding::GestureDirection::Up, Action(ActionKind::Copy)}});
    // 30 would pass the threshold, yet nothing runs, and the pending 5 is wiped to Empty.
    rotate(30);
    EXPECT_EQ(states().up, ThumbwheelState(thumbwheel::Empty{}));
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(scroll_deltas().empty());
    EXPECT_TRUE(poster.precise.empty());
}

TEST_F(ThumbwheelDispatch, VolumeStepsAccumulateAndAreCappedWithTheRemainderKept) {
    quilmet::testing::LogCapture logs;
    bind(ButtonKind::ThumbwheelScrollUp, ActionKind::VolumeUp);
    // 5 + 5 + 5 = 15 against a threshold of 14 gives one step with 1 left over. The pause is
    // measured from the previous report, so the gaps of 100 ms and 300 ms both keep the carry.
    rotate(5);
    clock.advance(100ms);
    rotate(5);
    clock.advance(300ms);
    EXPECT_TRUE(ran.empty());
    rotate(5);
    EXPECT_EQ(ran, std::vector<Action>{Action(ActionKind::VolumeUp)});
    EXPECT_EQ(std::get<thumbwheel::Accumulating>(states().up).remainder, 1);

    ran.clear();
    bind(ButtonKind::ThumbwheelScrollDown, ActionKind::VolumeDown);
    sensitivity = 30;
    // At sensitivity 30 each unit is a step: 300 steps are due and 20 run. The 280 above the cap
    // are dropped, since the remainder holds just what is short of a full step.
    rotate(-300);
    EXPECT_EQ(ran.size(), 20u);
    EXPECT_EQ(std::get<thumbwheel::Accumulating>(states().down).remainder, 0);
    const auto fired = logs.find("thumb wheel → action", kGestureDispatchTarget);
    // One record for each report that fires, not for each run: the 20 repeats share the second
    // one.
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(*fired[1].field("repeats"), "20");
    EXPECT_EQ(*fired[1].field("button"), "ThumbwheelScrollDown");
    EXPECT_EQ(*fired[1].field("key"), "bolt:1a2b:1");
    EXPECT_EQ(*fired[1].field("action"), core::binding::action_label(Action(ActionKind::VolumeDown)));

    // Threshold 14: 283 is 20 steps and 3 over, the cap reached exactly.
    ran.clear();
    sensitivity = 14;
    rotate(-283);
    EXPECT_EQ(ran.size(), 20u);
    EXPECT_EQ(std::get<thumbwheel::Accumulating>(states().down).remainder, 3);
}

TEST_F(ThumbwheelDispatch, OtherActionsFireOnceAtTheThresholdWithARepeatDebounce) {
    bind(ButtonKind::ThumbwheelScrollUp, ActionKind::NextTab);
    rotate(20);
    EXPECT_EQ(ran.size(), 1u);
    clock.advance(199ms);
    rotate(20);  // discarded, not carried
    EXPECT_EQ(ran.size(), 1u);
    EXPECT_EQ(std::get<thumbwheel::Accumulating>(states().up).remainder, 0);
    // Now exactly 200 ms after the first fire, which is enough. The report discarded at 199 ms did
    // not restart the debounce.
    clock.advance(1ms);
    rotate(20);
    EXPECT_EQ(ran.size(), 2u);
    // The other direction keeps its own state.
    rotate(-2);
    EXPECT_EQ(ran.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<thumbwheel::Accumulating>(states().up));
}

// The device is named to the action by its route-key text, not by the session's route text.
TEST_F(ThumbwheelDispatch, AStepActionIsGivenTheRouteKeyText) {
    bind(ButtonKind::ThumbwheelScrollUp, ActionKind::ShowActionsRing);
    rotate(20);
    const auto trigger = ring.second.try_recv();
    ASSERT_TRUE(trigger);
    EXPECT_EQ(*trigger, std::optional<std::string>("serial:wheel0001"));
}

TEST(ThumbwheelStep, CarriesOnlyWithinThePauseForTheSameActionAndSensitivity) {
    // The offset leaves room for the row whose clock reading lies 5 s before t0.
    const Instant t0 = Instant{} + 10s;
    const Action volume(ActionKind::VolumeUp);
    // The carried 9 plus the 7 that each row adds is 16, so a threshold of 14 gives one step and 2
    // over. Where the carry is dropped, 7 alone fires nothing and becomes the remainder.
    const ThumbwheelState carried = thumbwheel::Accumulating{volume, 14, t0, std::nullopt, 9};
    struct Row {
        const char* name;
        Action action;
        std::uint8_t sensitivity;
        runtime::Duration after;
        std::int32_t remainder;
        int repeats;
    };
    const Row rows[] = {
        {"pause of exactly 300 ms", volume, 14, 300ms, 2, 1},
        {"pause of 301 ms", volume, 14, 301ms, 7, 0},
        {"clock read earlier", volume, 14, -5s, 2, 1},
        {"other action", Action(ActionKind::VolumeDown), 14, 10ms, 7, 0},
        {"other sensitivity", volume, 13, 10ms, 7, 0},
    };
    for (const auto& row : rows) {
        const auto step = step_thumbwheel_action(carried, row.action, row.sensitivity, 7, t0 + row.after);
        EXPECT_EQ(step.state.remainder, row.remainder) << row.name;
        EXPECT_EQ(step.repeats, row.repeats) << row.name;
        // The new reading is stored even when it is earlier than the old one.
        EXPECT_EQ(step.state.last_report, t0 + row.after) << row.name;
    }
    // A restarted accumulation also forgets the last fire, so the debounce does not apply.
    const ThumbwheelState fired = thumbwheel::Accumulating{Action(ActionKind::NextTab), 14, t0, t0, 0};
    // 20 passes the threshold in both calls; 50 ms after a fire the first is held back, and the
    // change of action alone lets the second through.
    EXPECT_EQ(step_thumbwheel_action(fired, Action(ActionKind::NextTab), 14, 20, t0 + 50ms).repeats, 0);
    EXPECT_EQ(step_thumbwheel_action(fired, Action(ActionKind::PrevTab), 14, 20, t0 + 50ms).repeats, 1);
    // Any sensitivity of 27 or more steps at every unit.
    EXPECT_EQ(step_thumbwheel_action(thumbwheel::Empty{}, volume, 100, 3, t0).repeats, 3);
}

TEST(ThumbwheelActions, BoundClickActionsElseSidewaysScrolls) {
    orchestrator::BindingMap bindings;
    auto actions = thumbwheel_actions(bindings, 14);
    EXPECT_EQ(actions.up, Action(ActionKind::HorizontalScrollLeft));
    EXPECT_EQ(actions.down, Action(ActionKind::HorizontalScrollRight));
    // The first action of the pair, Copy, stands for the click; Paste plays no part in wheel
    // steps.
    bindings[Button(ButtonKind::ThumbwheelScrollDown)] =
        Binding::long_press({Action(ActionKind::Copy), Action(ActionKind::Paste)});
    actions = thumbwheel_actions(bindings, 40);
    EXPECT_EQ(actions.down, Action(ActionKind::Copy));
    EXPECT_EQ(actions.sensitivity, 40);
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
