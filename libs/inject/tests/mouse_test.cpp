/*
 * Checks how scroll amounts and clicks become synthetic mouse events on a simulated platform.
 * Scroll deltas pass through quantizers that post whole steps and carry the rounding remainder
 * into the next call; lines, pixels and smooth scrolling each have their own. Because those
 * carries outlive a test, the fixture resets them, and within a test the order of calls decides
 * the expected numbers. Clicks are posted as a down and an up at the current pointer position.
 * Injected failures show which events still go out, what is logged and what happens to the
 * carries.
 */
#include "quilmet/inject/mouse.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "inject_test_support.hpp"
#include "quilmet/platform/sim/input_platform.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::inject {
namespace {

using platform::sim::SimEvent;

class Mouse : public ::testing::Test {
protected:
    // The carries are process-wide: each test starts from none, whichever test ran before it.
    Mouse() {
        for (auto* q : {&precise_line_quantizer(), &precise_pixel_quantizer(), &smooth_quantizer()}) {
            std::lock_guard lock(q->mutex);
            q->carry_x = 0.0;
            q->carry_y = 0.0;
            // The last test leaves the smooth quantizer poisoned, and in that state it posts
            // nothing. Without this reset a later smooth-scroll test in the same process would
            // fail.
            q->poisoned = false;
        }
    }
    // The scroll events posted since the last call.
    std::vector<SimEvent> take_posted() {
        std::vector<SimEvent> out;
        for (auto& p : sim.events->posted()) out.push_back(p.event);
        sim.events->clear_posted();
        return out;
    }
    platform::sim::ScopedSimInput sim;
    testing::LogCapture logs;
};

// One call per row, in order; the quantizers carry from row to row.
struct ScrollRow {
    const char* name;
    // Written as unit, x, y, whereas wheels lists y first: {Pixel, 0, 2.5} expects {3, 0}.
    ScrollDelta delta;
    std::optional<std::pair<std::int32_t, std::int32_t>> wheels;  // (wheel 1 = vy, wheel 2 = vx); nullopt: nothing posted
};

TEST_F(Mouse, PreciseScrollCarries) {
    const double inf = std::numeric_limits<double>::infinity();
    // The rows form one sequence. Three steps of 0.2 lines reach 0.6, which posts 1 and leaves
    // -0.4. The non-finite rows are dropped whole, including their finite half, so the later 0.6
    // gives 0.2 and posts nothing. In pixels, 2.5 posts 3 and leaves -0.5, which the following 0.5
    // cancels exactly.
    const ScrollRow rows[] = {
        {"0.2 lines", {ScrollUnit::Line, 0.2, 0}, std::nullopt},
        {"0.4 lines", {ScrollUnit::Line, 0.2, 0}, std::nullopt},
        {"0.6 rounds to 1", {ScrollUnit::Line, 0.2, 0}, std::pair{0, 1}},
        {"NaN", {ScrollUnit::Line, NAN, 5}, std::nullopt},
        {"infinite", {ScrollUnit::Line, 1, inf}, std::nullopt},
        {"zero and minus zero", {ScrollUnit::Line, 0.0, -0.0}, std::nullopt},
        {"carry -0.4 + 0.6 = 0.2", {ScrollUnit::Line, 0.6, 0}, std::nullopt},
        {"pixels have their own carry", {ScrollUnit::Pixel, 0.6, 0}, std::pair{0, 1}},
        {"2.5 px rounds away from zero", {ScrollUnit::Pixel, 0, 2.5}, std::pair{3, 0}},
        {"-0.5 + 0.5 sums to 0", {ScrollUnit::Pixel, 0, 0.5}, std::nullopt},
    };
    for (const auto& row : rows) {
        post_precise_scroll(row.delta);
        auto posted = take_posted();
        if (!row.wheels) {
            EXPECT_TRUE(posted.empty()) << row.name;
            continue;
        }
        ASSERT_EQ(posted.size(), 1u) << row.name;
        EXPECT_EQ(posted[0].wheels[0], row.wheels->first) << row.name;
        EXPECT_EQ(posted[0].wheels[1], row.wheels->second) << row.name;
        EXPECT_EQ(posted[0].wheel_count, 2u);
        // The unit's enum value is handed to the system unchanged, so the numbers of ScrollUnit
        // must stay equal to the platform's.
        EXPECT_EQ(posted[0].scroll_unit, static_cast<std::uint32_t>(row.delta.unit)) << row.name;
    }
    EXPECT_NEAR(precise_line_quantizer().carry_x, 0.2, 1e-9);
    // Left over from the row that turned 0.6 into 1. The vertical rows after it did not disturb
    // the horizontal carry.
    EXPECT_NEAR(precise_pixel_quantizer().carry_x, -0.4, 1e-9);
    EXPECT_EQ(precise_pixel_quantizer().carry_y, 0.0);
    EXPECT_TRUE(test::all_marked_at_hid_tap(*sim.events));
}

TEST_F(Mouse, PrecisePixelFieldsInOrder) {
    using Writes = std::vector<std::pair<std::uint32_t, std::int64_t>>;
    const std::int64_t marker = hook::INJECTED_EVENT_MARKER;
    post_precise_scroll({ScrollUnit::Pixel, 0, 25});
    post_precise_scroll({ScrollUnit::Pixel, -7, -25});
    post_precise_scroll({ScrollUnit::Line, 0, 3});
    auto posted = take_posted();
    ASSERT_EQ(posted.size(), 3u);
    // The writes are compared as a list, so their order counts as well as their values. Ten pixels
    // make one line: 25 px is 2.5 lines, stored truncated as 2 in field 11, as 2.5 * 65536 =
    // 163840 in field 93, and as the pixel count in field 96.
    EXPECT_EQ(posted[0].field_writes, (Writes{{88, 1}, {11, 2}, {93, 163840}, {96, 25}, {12, 0}, {94, 0}, {97, 0}, {42, marker}}));
    EXPECT_EQ(posted[1].field_writes,
              (Writes{{88, 1}, {11, -2}, {93, -163840}, {96, -25}, {12, 0}, {94, -45875}, {97, -7}, {42, marker}}));
    EXPECT_EQ(posted[2].field_writes, (Writes{{42, marker}}));  // a line scroll keeps what the event was made with
    EXPECT_EQ(posted[2].wheels[0], 3);
}

TEST_F(Mouse, HugeScrollIsClampedAndTheRestCarried) {
    post_precise_scroll({ScrollUnit::Pixel, 0, 3e9});
    auto posted = take_posted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].wheels[0], 2147483647);
    // The clamp takes the largest 32-bit step and the remainder, 852516353, stays in the carry.
    // One more pixel makes the 852516354 expected below.
    EXPECT_EQ(precise_pixel_quantizer().carry_y, 3e9 - 2147483647.0);
    post_precise_scroll({ScrollUnit::Pixel, 0, 1});
    EXPECT_EQ(take_posted().at(0).wheels[0], 852516354);  // the carry comes out in the next call
    EXPECT_EQ(precise_pixel_quantizer().carry_y, 0.0);
}

TEST_F(Mouse, SmoothFrames) {
    using Writes = std::vector<std::pair<std::uint32_t, std::int64_t>>;
    const std::int64_t marker = hook::INJECTED_EVENT_MARKER;
    // Smooth scrolling converts lines to pixels before rounding, at ten pixels a line, and so
    // posts in pixel units even for a line delta.
    post_smooth_scroll_event({ScrollUnit::Line, 0, 0.25}, ScrollPhase::Began);  // 2.5 px rounds to 3
    EXPECT_DOUBLE_EQ(smooth_quantizer().carry_y, -0.5);
    post_smooth_scroll_event({ScrollUnit::Line, 0, 0}, ScrollPhase::Ended);  // a zero frame is still posted
    post_smooth_scroll_event({ScrollUnit::Pixel, 4, 0}, ScrollPhase::Cancelled);
    post_smooth_scroll_event({ScrollUnit::Pixel, NAN, 0}, ScrollPhase::Changed);  // not finite: nothing
    auto posted = take_posted();
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[0].wheels[0], 3);
    EXPECT_EQ(posted[0].scroll_unit, platform::kCGScrollEventUnitPixel);
    EXPECT_EQ(posted[0].field_writes,
              (Writes{{88, 1}, {11, 0}, {93, 19660}, {96, 3}, {12, 0}, {94, 0}, {97, 0}, {99, 1}, {123, 0}, {42, marker}}));
    EXPECT_EQ(posted[1].wheels[0], -1);  // the carry alone, -0.5, rounds away from zero
    EXPECT_EQ(posted[1].integer(99), 4);
    EXPECT_EQ(posted[2].integer(99), 8);
    EXPECT_EQ(posted[2].integer(123), 0);
    EXPECT_EQ(posted[2].integer(97), 4);
    // Smooth remainders never reach the precise quantizers.
    EXPECT_EQ(precise_line_quantizer().carry_y, 0.0);
    EXPECT_EQ(precise_pixel_quantizer().carry_y, 0.0);
}

TEST_F(Mouse, Clicks) {
    sim.events->set_pointer_location({120.5, 44.0});
    post_mouse_click(1);
    post_extra_mouse_button(4);
    auto posted = take_posted();
    ASSERT_EQ(posted.size(), 4u);
    // A down and an up for each call: 3 and 4 for button 1, then 25 and 26 for the extra button.
    const std::uint32_t types[] = {3, 4, 25, 26};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(posted[i].type, types[i]);
        EXPECT_EQ(posted[i].location, (platform::EventPoint{120.5, 44.0}));
    }
    EXPECT_EQ(posted[0].mouse_button, 1u);
    // The extra button's event is created with button 2, and its real number, 4, is found only in
    // integer field 3. Dropping that write would make the extra buttons indistinguishable.
    EXPECT_EQ(posted[2].mouse_button, 2u);
    EXPECT_EQ(posted[2].integer(3), 4);  // the extra button's number on both events
    EXPECT_EQ(posted[3].integer(3), 4);
    EXPECT_TRUE(test::all_marked_at_hid_tap(*sim.events));
    EXPECT_EQ(sim.events->live_objects(), 0u);
}

TEST_F(Mouse, ClickFailures) {
    // An empty message marks the case that logs no failure to look for; the loop then checks the
    // fallback position instead.
    struct Case {
        const char* name;
        const char* fail;
        unsigned times;
        std::function<void()> click;
        std::vector<std::uint32_t> posted_types;
        std::string_view message;
    };
    const Case cases[] = {
        {"a failed down still posts the up", "CGEventCreateMouseEvent", 1, [] { post_mouse_click(0); }, {2},
         "CGEvent::new_mouse_event failed"},
        {"extra button", "CGEventCreateMouseEvent", 1, [] { post_extra_mouse_button(3); }, {26},
         "CGEvent::new_mouse_event failed for extra button"},
        {"no pointer position: (0, 0)", "CGEventCreate", 1, [] { post_mouse_click(2); }, {25, 26}, {}},
        {"no source", "CGEventSourceCreate", 1, [] { post_mouse_click(0); }, {}, "CGEventSource::new failed for click"},
        {"no source for an extra button", "CGEventSourceCreate", 1, [] { post_extra_mouse_button(4); }, {},
         "CGEventSource::new failed for extra mouse button"},
    };
    // Any position other than the origin will do; it makes the (0, 0) fallback distinguishable
    // from a pointer position that was read correctly.
    sim.events->set_pointer_location({5, 5});
    for (const auto& c : cases) {
        // Cleared for each case, because several cases share messages or their beginnings and
        // exactly one record is expected.
        logs.clear();
        sim.events->calls().fail(c.fail, 0, c.times);
        c.click();
        auto posted = take_posted();
        std::vector<std::uint32_t> types;
        for (const auto& e : posted) types.push_back(e.type);
        EXPECT_EQ(types, c.posted_types) << c.name;
        if (!c.message.empty()) {
            auto records = logs.find(c.message, "quilmet_inject::inject::macos");
            ASSERT_EQ(records.size(), 1u) << c.name;
            // The down is created first and takes the single injected failure, so the record must
            // name that phase. Source failures happen before there is a phase to report.
            if (std::string_view(c.fail) == "CGEventCreateMouseEvent") {
                EXPECT_EQ(*records[0].field("phase"), "down");
            }
        } else {
            ASSERT_FALSE(posted.empty());
            EXPECT_EQ(posted[0].location, (platform::EventPoint{0, 0})) << c.name;
        }
    }
}

TEST_F(Mouse, ScrollFailuresKeepTheCarries) {
    sim.events->calls().fail("CGEventSourceCreate", 0, 1);
    // Quantizing happens before the source is created: 1.4 gives a step of 1 and stores 0.4, and
    // then the post fails. The step is not put back, so a later scroll does not replay it.
    post_precise_scroll({ScrollUnit::Line, 0, 1.4});
    sim.events->calls().fail("CGEventCreateScrollWheelEvent2", 0, 1);
    post_smooth_scroll_event({ScrollUnit::Pixel, 0, 1.4}, ScrollPhase::Changed);
    EXPECT_TRUE(take_posted().empty());
    EXPECT_EQ(logs.count("CGEventSource::new failed for precise scroll", "quilmet_inject::inject::macos::scroll"), 1u);
    EXPECT_EQ(logs.count("CGEvent::new_scroll_event failed for smooth scroll", "quilmet_inject::inject::macos::scroll"), 1u);
    // The steps taken from the carries are lost, the remainders stay.
    EXPECT_NEAR(precise_line_quantizer().carry_y, 0.4, 1e-9);
    EXPECT_NEAR(smooth_quantizer().carry_y, 0.4, 1e-9);

    // Imitates a quantizer whose state can no longer be relied on. The frame must be dropped with
    // one log record, although 5 px would otherwise post a step.
    smooth_quantizer().poisoned = true;
    post_smooth_scroll_event({ScrollUnit::Pixel, 0, 5}, ScrollPhase::Changed);
    EXPECT_TRUE(take_posted().empty());
    EXPECT_EQ(logs.count("macOS smooth-scroll quantizer mutex poisoned"), 1u);
}

}  // namespace
}  // namespace quilmet::inject
