// Swipe classification and the gesture hold's lifecycle, on the manual clock.

#include <gtest/gtest.h>

#include <limits>

#include "quilmet/device/session/gesture_accum.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::device {
namespace {

using namespace std::chrono_literals;
using core::binding::ButtonKind;
using D = GestureDirection;
// Tests swipe detection in two layers, on a clock moved by hand so that time limits can be hit to
// the millisecond. The lower layer sums movement in an accumulator and names a direction once the
// sum is old enough, long enough and straight enough. The upper layer keeps an optional hold for a
// pressed control: press reports start, change or end it, and movement reports feed its
// accumulator. A hold that ends without a committed swipe turns into a click.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

struct SwipeCase {
    const char* name;
    std::chrono::milliseconds after;
    std::int32_t dx;
    std::int32_t dy;
    std::optional<D> expected;
};

TEST(ClassifyGestureSwipe, OneMovementAfterArming) {
    // A swipe needs 160 ms since arming, 50 or more on the major axis, and a minor axis of at most
    // 40 or 35 % of the major, whichever is greater. For 117 the share is 40.95, so 40 still
    // holds; for 118 it is 41.3, so 41 passes and 42 fails. The most negative values have no
    // positive counterpart in 32 bits, so plain negation would overflow.
    const std::vector<SwipeCase> cases = {
        {"minor at the limit", 200ms, 60, 40, D::Right},
        {"minor past the limit", 200ms, 60, 41, std::nullopt},
        {"exactly 160 ms", 160ms, -50, 0, D::Left},
        {"159 ms", 159ms, -50, 0, std::nullopt},
        {"down", 200ms, 0, 50, D::Down},
        {"up", 200ms, 0, -50, D::Up},
        {"major below 50", 200ms, 49, 0, std::nullopt},
        {"tie", 200ms, 50, 50, std::nullopt},
        {"tie far out", 200ms, 5000, -5000, std::nullopt},
        {"major 117 keeps limit 40", 200ms, 117, 41, std::nullopt},
        {"major 118 gives limit 41", 200ms, 118, 41, D::Right},
        {"past 35 %", 200ms, 118, 42, std::nullopt},
        {"most negative dx", 200ms, kMin, 0, D::Left},
        {"most negative dy", 200ms, 0, kMin, D::Up},
    };
    for (const auto& c : cases) {
        // A fresh clock and accumulator per case, since a committed accumulator would refuse the
        // next movement.
        testing::ManualClock clock;
        GestureAccumulator a;
        a.arm(clock.now());
        clock.advance(c.after);
        EXPECT_EQ(classify_gesture_swipe(a, c.dx, c.dy, clock), c.expected) << c.name;
        EXPECT_EQ(a.committed, c.expected.has_value()) << c.name;
    }
}

TEST(ClassifyGestureSwipe, SumsAcrossReportsAndCommitsOnce) {
    testing::ManualClock clock;
    GestureAccumulator a;
    // Not armed: nothing is summed.
    EXPECT_EQ(classify_gesture_swipe(a, 100, 0, clock), std::nullopt);
    // A zero sum shows that movement before arming is dropped, and not kept for a later press.
    EXPECT_EQ(a.sum_dx, 0);

    a.arm(clock.now());
    clock.advance(159ms);
    EXPECT_EQ(classify_gesture_swipe(a, -50, 0, clock), std::nullopt);  // early, but summed
    clock.advance(1ms);
    // A report without movement can still commit: the -50 summed earlier now meets the time limit.
    EXPECT_EQ(classify_gesture_swipe(a, 0, 0, clock), D::Left);
    EXPECT_EQ(classify_gesture_swipe(a, -500, 0, clock), std::nullopt);
    EXPECT_EQ(a.sum_dx, -50);  // a committed accumulator takes nothing more

    // An unclear movement leaves it open for a later, clearer one.
    a.arm(clock.now());
    clock.advance(200ms);
    // The minor axis is 50, past its limit of 40, so nothing is committed and the sums stay.
    EXPECT_EQ(classify_gesture_swipe(a, 60, 50, clock), std::nullopt);
    // The sums are now 160 and 10, with a limit of 56 for the minor axis, so the direction is
    // clear. Judged alone, this movement would commit too, but 100 and -40 are not what is
    // compared.
    EXPECT_EQ(classify_gesture_swipe(a, 100, -40, clock), D::Right);

    // A clock behind the arming instant commits nothing.
    a.arm(clock.now() + 1s);
    EXPECT_EQ(classify_gesture_swipe(a, 500, 0, clock), std::nullopt);
}

TEST(ClassifyGestureSwipe, SumsSaturate) {
    testing::ManualClock clock;
    GestureAccumulator a;
    a.arm(clock.now());
    // The clock has not moved since arming, so nothing commits and summing goes on. A commit here
    // would stop the sums before they reach the limit.
    classify_gesture_swipe(a, kMax, 0, clock);
    classify_gesture_swipe(a, 1000, 0, clock);
    // Wrapping would turn the sum negative and the swipe to the right into one to the left.
    EXPECT_EQ(a.sum_dx, kMax);
    a.arm(clock.now());
    classify_gesture_swipe(a, 0, kMin, clock);
    classify_gesture_swipe(a, 0, -1, clock);
    EXPECT_EQ(a.sum_dy, kMin);
    clock.advance(200ms);
    EXPECT_EQ(classify_gesture_swipe(a, 0, 0, clock), D::Up);
}

// Plays the caller's part for the hold functions: it keeps the hold and the list of controls from
// the last report, and passes both in with the new one.
class GestureHoldTest : public ::testing::Test {
protected:
    std::optional<CaptureInput> report(std::vector<GestureControl> pressed) {
        auto out = update_gesture_hold(hold, pressed, previous, clock);
        // Replaced after the update, which needs the older list to tell a fresh press from a
        // control that was already down.
        previous.clear();
        for (const auto& c : pressed) previous.push_back(c.cid);
        return out;
    }
    std::optional<CaptureInput> move(std::int32_t dx, std::int32_t dy) {
        return step_gesture_movement(hold, dx, dy, clock);
    }

    testing::ManualClock clock;
    std::optional<GestureHold> hold;
    std::vector<std::uint16_t> previous;
    const GestureControl gesture_button{0x00C3, Button(ButtonKind::GestureButton)};
    const GestureControl haptic{kHapticPanelCid, Button(ButtonKind::HapticPanel)};
    const GestureControl other{0x0056, Button::control(0x0056)};
};

TEST_F(GestureHoldTest, AReleaseWithoutASwipeClicksOnceAndASwipedOneSendsNothing) {
    testing::LogCapture logs;
    EXPECT_EQ(report({gesture_button}), std::nullopt);
    ASSERT_TRUE(hold);
    clock.advance(300ms);
    // The sum is 20 and 10, short of 50. The hold stays uncommitted and its release below gives a
    // click.
    EXPECT_EQ(move(20, 10), std::nullopt);  // too small to commit
    EXPECT_EQ(report({gesture_button}), std::nullopt);
    EXPECT_EQ(report({}), CaptureInput::gesture(D::Click, gesture_button.button));
    EXPECT_FALSE(hold);
    auto clicked = logs.find("gesture click", kGestureAccumTarget);
    ASSERT_EQ(clicked.size(), 1u);
    EXPECT_EQ(clicked[0].level, log::Level::Debug);
    EXPECT_EQ(*clicked[0].field("button"), "Gesture Button");

    report({gesture_button});
    clock.advance(200ms);
    EXPECT_EQ(move(0, 80), CaptureInput::gesture(D::Down, gesture_button.button));
    // The hold has committed already, so further movement sends no second swipe.
    EXPECT_EQ(move(0, 80), std::nullopt);
    EXPECT_EQ(report({}), std::nullopt);
    auto committed = logs.find("gesture committed", kGestureAccumTarget);
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(*committed[0].field("direction"), "Down");
    EXPECT_EQ(*committed[0].field("button"), "Gesture Button");
    // Still the click from the first hold; the swiped one ended without logging another.
    EXPECT_EQ(logs.count("gesture click"), 1u);
}

TEST_F(GestureHoldTest, AChordIgnoresMovementUntilItEnds) {
    report({gesture_button, other});
    ASSERT_TRUE(hold);
    // With two gesture controls down the hold belongs to the first, and the chord flag blocks its
    // movement.
    EXPECT_TRUE(hold->chord);
    clock.advance(200ms);
    EXPECT_EQ(move(500, 0), std::nullopt);
    // The movement is dropped, not just held back, so it cannot add to a swipe after the chord
    // ends.
    EXPECT_EQ(hold->accumulator.sum_dx, 0);

    // The other control goes: the hold stays and counts movement again.
    EXPECT_EQ(report({gesture_button}), std::nullopt);
    EXPECT_FALSE(hold->chord);
    // Commits at once although the clock has not moved since the chord ended: the hold keeps its
    // original arming time, 200 ms back.
    EXPECT_EQ(move(500, 0), CaptureInput::gesture(D::Right, gesture_button.button));
}

TEST_F(GestureHoldTest, ReleasingTheHeldSourceDuringAChordStartsAHoldForTheOther) {
    report({gesture_button, other});
    clock.advance(100ms);
    const auto started = clock.now();
    // One report does two things: it ends the first hold with a click and starts a new hold for
    // the control still down.
    EXPECT_EQ(report({other}), CaptureInput::gesture(D::Click, gesture_button.button));
    ASSERT_TRUE(hold);
    EXPECT_EQ(hold->cid, other.cid);
    EXPECT_EQ(hold->button, other.button);
    EXPECT_FALSE(hold->chord);
    // The new hold is timed from this report and not from when its control went down 100 ms
    // earlier, so the 160 ms start over.
    EXPECT_EQ(hold->accumulator.armed_at, started);
}

TEST_F(GestureHoldTest, AFreshHapticPressDropsItsFirstMovement) {
    report({haptic});
    ASSERT_TRUE(hold);
    EXPECT_TRUE(hold->skip_first_movement);
    clock.advance(200ms);
    // After 200 ms a movement of 500 would commit as Up. It is dropped whole, as the zero sum
    // shows, and the next movement counts by itself.
    EXPECT_EQ(move(0, -500), std::nullopt);
    EXPECT_EQ(hold->accumulator.sum_dy, 0);
    EXPECT_EQ(move(0, -60), CaptureInput::gesture(D::Up, haptic.button));

    // A chord's ignored movement does not use the skip up.
    hold.reset();
    // With the list of earlier controls emptied, the haptic control counts as freshly pressed
    // again.
    previous.clear();
    report({haptic, other});
    EXPECT_EQ(move(0, -500), std::nullopt);
    report({haptic});
    EXPECT_TRUE(hold->skip_first_movement);

    // Held on from the previous report: not a fresh press.
    hold.reset();
    // The hold is gone, but the earlier list still names the haptic control, so the new hold
    // starts without the skip.
    report({haptic});
    EXPECT_FALSE(hold->skip_first_movement);
}

}  // namespace
}  // namespace quilmet::device
