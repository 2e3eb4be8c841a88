/*
 * Drives a timer queue with a manual clock, so each firing time is exact. A deadline still ahead
 * is rounded up to a whole millisecond tick counted from the queue's start. poll_expired hands out
 * one due entry per call; when none is due, it arms the given waiter for the earliest one. The
 * tests therefore insert, poll, advance the clock and poll again. The last test checks the FNV-1a
 * hash apart from the queue.
 */
#include "quilmet/runtime/timer_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "quilmet/runtime/hash.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::runtime {
namespace {

using namespace std::chrono_literals;

// Only counts its wakes, so a test can tell a real wake-up from a poll that happens to find a due
// timer.
struct CountingWaiter final : detail::Waiter {
    void wake() noexcept override { ++wakes; }
    std::atomic<int> wakes{0};
};

// Both durations and the firing tick are measured from the queue's start.
struct RoundingCase {
    const char* name;
    Duration deadline_after_start;
    Duration advance_before_insert;
    std::uint64_t fires_at_ms;
};

class TimerRounding : public ::testing::TestWithParam<RoundingCase> {};

TEST_P(TimerRounding, FiresAtTheFirstTickAtOrAfterTheRoundedDeadline) {
    const auto& c = GetParam();
    testing::ManualClock clock;
    TimerQueue<int> timers(clock);
    clock.advance(c.advance_before_insert);
    ASSERT_TRUE(timers.insert(1, timers.start() + c.deadline_after_start));
    auto waiter = std::make_shared<CountingWaiter>();
    const auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(c.advance_before_insert).count();
    // The cast cuts 7.3 ms to 7, so a timer due at tick 7 skips this block: it is already due and
    // has no early moment to check.
    if (static_cast<std::uint64_t>(now_ms) < c.fires_at_ms) {
        clock.advance_to(timers.start() + std::chrono::milliseconds(c.fires_at_ms) - 1ns);
        // This poll does two jobs: it proves the timer is not due 1 ns before its tick, and it
        // arms the waiter for the next step.
        EXPECT_FALSE(timers.poll_expired(waiter)) << "fired early";
        clock.advance(1ns);
        EXPECT_EQ(waiter->wakes, 1);
    }
    EXPECT_EQ(timers.poll_expired(waiter), 1);
    EXPECT_TRUE(timers.empty());
}

INSTANTIATE_TEST_SUITE_P(TimerQueue, TimerRounding,
                         ::testing::Values(RoundingCase{"WholeMillisecond", 5ms, 0ms, 5},
                                           RoundingCase{"FractionRoundsUp", 5ms + 1ns, 0ms, 6},
                                           RoundingCase{"ZeroIsDueAtOnce", 0ms, 0ms, 0},
                                           RoundingCase{"PassedIsDueAtOnce", 2ms, 7ms + 300us, 7},
                                           RoundingCase{"PassedInsideTheCurrentTick", 7ms + 100us,
                                                        7ms + 300us, 7}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TimerQueue, ExpiresEarliestFirstAndRemovedTimersNever) {
    testing::ManualClock clock;
    TimerQueue<std::string> timers(clock);
    auto late = timers.insert("late", timers.start() + 30ms);
    auto gone = timers.insert("gone", timers.start() + 10ms);
    ASSERT_TRUE(timers.insert("early", timers.start() + 20ms));
    ASSERT_TRUE(late && gone);
    EXPECT_EQ(timers.remove(*gone), "gone");
    // A key works once; removing it again finds nothing.
    EXPECT_FALSE(timers.remove(*gone));
    clock.advance(40ms);
    // Both timers are due at 40 ms and come out by deadline, not in the order of insertion. A null
    // waiter asks for no wake-up.
    EXPECT_EQ(timers.poll_expired(nullptr), "early");
    EXPECT_EQ(timers.poll_expired(nullptr), "late");
    EXPECT_FALSE(timers.poll_expired(nullptr));
    EXPECT_EQ(timers.size(), 0u);
}

TEST(TimerQueue, AnEarlierTimerRearmsTheWakeUp) {
    testing::ManualClock clock;
    TimerQueue<int> timers(clock);
    auto waiter = std::make_shared<CountingWaiter>();
    ASSERT_TRUE(timers.insert(1, timers.start() + 100ms));
    EXPECT_FALSE(timers.poll_expired(waiter));
    ASSERT_TRUE(timers.insert(2, timers.start() + 10ms));
    // The waiter was armed for 100 ms; this poll moves the wake-up forward to 10 ms. Without it
    // the advance below would wake nobody.
    EXPECT_FALSE(timers.poll_expired(waiter));
    clock.advance(10ms);
    EXPECT_EQ(waiter->wakes, 1);
    EXPECT_EQ(timers.poll_expired(waiter), 2);
    EXPECT_FALSE(timers.poll_expired(waiter));
    clock.advance(90ms);
    // A lower bound, since a spare wake-up does no harm but a missed one would leave the timer
    // lying.
    EXPECT_GE(waiter->wakes, 2);
    EXPECT_EQ(timers.poll_expired(waiter), 1);
}

TEST(TimerQueue, AFarDeadlineIsClampedToTheLimit) {
    testing::ManualClock clock;
    TimerQueue<int> timers(clock);
    auto key = timers.insert(1, Instant::max());
    ASSERT_TRUE(key);
    // The key shows the tick really stored, which is the limit and not the requested deadline.
    EXPECT_EQ(key->tick, TimerQueue<int>::MAX_DELAY_MS);
    clock.advance(std::chrono::milliseconds(TimerQueue<int>::MAX_DELAY_MS) - 1ms);
    EXPECT_FALSE(timers.poll_expired(nullptr));
    clock.advance(1ms);
    EXPECT_EQ(timers.poll_expired(nullptr), 1);
}

TEST(Fnv1a64, MatchesTheReferenceValuesAndHashesIdsLittleEndian) {
    EXPECT_EQ(fnv1a_64(std::string_view("")), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a_64(std::string_view("a")), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a_64(std::string_view("foobar")), 0x85944171f73967e8ULL);
    // The id's bytes from the lowest up: 0x07, 0x01, five zeros, then 0x80 from the top. Hashing
    // them in this fixed order gives the same result on any machine.
    const std::uint8_t bytes[8] = {0x07, 0x01, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(fnv1a_64(std::uint64_t{0x8000000000000107ULL}), fnv1a_64(std::span<const std::uint8_t>(bytes)));
}

}  // namespace
}  // namespace quilmet::runtime
