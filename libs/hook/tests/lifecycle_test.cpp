/*
 * Checks the arithmetic that turns elapsed time into millisecond stamps and back, and the reading
 * of raw bytes as tap phases. A stamp is the whole milliseconds since the start plus 1, and a
 * manual clock makes the readings exact.
 */
#include "quilmet/hook/lifecycle.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::hook {
namespace {

using namespace std::chrono_literals;
constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST(HookLifecycle, StampEncoding) {
    struct Case {
        std::uint64_t seconds;
        std::uint32_t nanos;
        std::uint64_t stamp;
    };
    // kMax / 1000 seconds are 18446744073709551000 ms, so 614 ms more and the 1 land exactly on
    // kMax. Larger inputs are held at kMax instead of wrapping to a small stamp.
    const Case cases[] = {
        {0, 0, 1},                    // the same millisecond as the start is 1, never 0
        {0, 999'999, 1},              // rounded down
        {0, 1'000'000, 2},
        {1, 500'000'000, 1501},
        {kMax / 1000, 614'000'000, kMax},  // the milliseconds fit, the +1 saturates
        {kMax / 1000, 999'999'999, kMax},  // the sub-second part overflows
        {kMax / 1000 + 1, 0, kMax},        // milliseconds do not fit
        {kMax, 0, kMax},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(millisecond_stamp(c.seconds, c.nanos), c.stamp) << c.seconds << "s " << c.nanos << "ns";
    }
}

TEST(HookLifecycle, StampsAgainstTheClock) {
    testing::ManualClock clock;
    HookLifecycle lifecycle(clock);
    EXPECT_EQ(lifecycle.stamp(), 1u);
    EXPECT_EQ(millisecond_stamp(lifecycle.started, lifecycle.started - 5s), 1u);  // earlier reading
    clock.advance(2500ms);
    EXPECT_EQ(lifecycle.stamp(), 2501u);
    EXPECT_EQ(lifecycle.elapsed(), 2500ms);

    // Both 0 and 1 give zero: taking the 1 off again must not wrap for a stamp of 0.
    EXPECT_EQ(stamp_elapsed(0), 0ms);
    EXPECT_EQ(stamp_elapsed(1), 0ms);
    EXPECT_EQ(stamp_elapsed(2501), 2500ms);
}

// Bytes 0 to 5 keep their own phase; every other byte reads as Armed, so the conversion has an
// answer for all 256 values.
TEST(HookLifecycle, PhaseBytes) {
    for (int byte = 0; byte < 256; ++byte) {
        auto phase = tap_phase_from_byte(static_cast<std::uint8_t>(byte));
        if (byte <= 5) {
            EXPECT_EQ(static_cast<int>(phase), byte);
        } else {
            EXPECT_EQ(phase, TapPhase::Armed) << byte;
        }
    }
    EXPECT_EQ(tap_phase_name(TapPhase::ThreadExited), "ThreadExited");
    EXPECT_EQ(tap_phase_name(TapPhase::Probing), "Probing");
}

}  // namespace
}  // namespace quilmet::hook
