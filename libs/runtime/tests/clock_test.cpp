/*
 * Checks duration formatting, the manual clock and the real clock. The manual-clock tests share
 * one order: start the sleepers, make sure they are registered, advance, then run the contexts or
 * join the threads, because advancing makes a timer due but its coroutine resumes only when its
 * io_context is polled. Races between a timer and a channel receive show that the loser is
 * cancelled, both by run() returning and by the sleeper count dropping to zero.
 */
#include "quilmet/runtime/clock.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/select.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::runtime {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, LargestWholeUnitAndATrimmedFraction) {
    struct Case {
        Duration duration;
        const char* text;
    };
    // The unit is the largest that gives at least one whole: 1500ms becomes 1.5s, while 750ms
    // stays in milliseconds. The fraction keeps up to nanosecond detail and loses its trailing
    // zeros, and the sign does not affect the choice.
    const Case cases[] = {
        {8s, "8s"},          {1500ms, "1.5s"},        {3500ms, "3.5s"},       {750ms, "750ms"},
        {20ms, "20ms"},      {1001us, "1.001ms"},     {999ns, "999ns"},       {0ns, "0ns"},
        {20us, "20\u00b5s"}, {8000000001ns, "8.000000001s"}, {-1500ms, "-1.5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_text(c.duration), c.text) << c.duration.count();
}

TEST(DurationText, OneRoundedDecimalInSecondsFromOneSecondElseMilliseconds) {
    struct Case {
        Duration duration;
        const char* text;
    };
    // The unit is chosen before rounding: 999999999ns is below one second, so it is shown in
    // milliseconds and rounds up to 1000.0ms, not 1.0s. Halves round away from zero here, as 12.35
    // s gives 12.4s and 0.05 ms gives 0.1ms.
    const Case cases[] = {
        {4s, "4.0s"},       {12340ms, "12.3s"},    {12350ms, "12.4s"},   {60s, "60.0s"},
        {1s, "1.0s"},       {999999999ns, "1000.0ms"}, {500ms, "500.0ms"}, {750ms, "750.0ms"},
        {49ns, "0.0ms"},    {50us, "0.1ms"},       {0ns, "0.0ms"},       {-2500ms, "-2.5s"},
    };
    for (const auto& c : cases) EXPECT_EQ(duration_text_one_decimal(c.duration), c.text) << c.duration.count();
}

TEST(ManualClock, MovesOnlyWhenAdvancedAndWallTimeFollows) {
    testing::ManualClock clock;
    auto t0 = clock.now();
    auto w0 = clock.wall_now();
    EXPECT_EQ(clock.now(), t0);
    clock.advance(1500ms);
    EXPECT_EQ(clock.now() - t0, 1500ms);
    EXPECT_EQ(clock.wall_now() - w0, 1500ms);
    clock.advance_to(t0);  // never backwards
    EXPECT_EQ(clock.now() - t0, 1500ms);
}

TEST(ManualClock, AdvanceWakesSleepingThreadsWhoseDeadlineCame) {
    testing::ManualClock clock;
    auto tx_rx = unbounded_channel<int>();
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    std::vector<std::thread> threads;
    for (int seconds : {1, 3}) {
        threads.emplace_back([&clock, seconds, tx = tx]() mutable {
            clock.sleep_for(std::chrono::seconds(seconds));
            (void)tx.send(seconds);
        });
    }
    // Both threads must be asleep before the advance; one arriving later would count its deadline
    // from the moved clock and could sleep past the end of the test.
    clock.wait_for_sleepers(2);
    clock.advance(2s);
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);  // the 3 s sleeper is still asleep
    EXPECT_EQ(clock.sleeper_count(), 1u);
    // Brings the total to 3 s, exactly the second deadline: a sleeper is due when the clock
    // reaches its deadline, not only after it.
    clock.advance(1s);
    EXPECT_EQ(rx.recv(), 3);
    for (auto& t : threads) t.join();
}

TEST(ManualClock, AdvanceFiresDueTimersOnEveryContext) {
    testing::ManualClock clock;
    asio::io_context io_a;
    asio::io_context io_b;
    std::vector<int> fired;
    // The coroutines reach clock and fired through this closure, so it has to outlive them; id and
    // d are copied into each frame.
    auto sleeper = [&](int id, Duration d) -> asio::awaitable<void> {
        co_await clock.async_sleep_for(d, asio::use_awaitable);
        fired.push_back(id);
    };
    asio::co_spawn(io_a, sleeper(1, 1s), asio::detached);
    asio::co_spawn(io_b, sleeper(2, 5s), asio::detached);
    // The first poll of each context starts its coroutine and registers the timer, which must
    // happen before the clock is advanced.
    io_a.poll();
    io_b.poll();
    EXPECT_EQ(clock.sleeper_count(), 2u);
    // One millisecond short of the first deadline; the following 1ms reaches it exactly, and 4s
    // more makes the 5 s of the second.
    clock.advance(999ms);
    io_a.poll();
    io_b.poll();
    EXPECT_TRUE(fired.empty());
    clock.advance(1ms);
    io_a.poll();
    io_b.poll();
    EXPECT_EQ(fired, std::vector<int>{1});
    clock.advance(4s);
    io_a.poll();
    io_b.poll();
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(ManualClock, ATimerRacedAgainstAReceiveIsCancelledWhenTheReceiveWins) {
    using namespace asio::experimental::awaitable_operators;
    testing::ManualClock clock;
    asio::io_context io;
    auto tx_rx = channel<int>(1);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    std::optional<std::size_t> winner;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await (rx.async_recv(asio::use_awaitable) || clock.async_sleep_for(10s, asio::use_awaitable));
            winner = r.index();
        },
        asio::detached);
    io.poll();
    ASSERT_TRUE(tx.try_send(1));
    io.run();  // returns: the timer was cancelled and holds no work
    EXPECT_EQ(winner, 0u);
    EXPECT_EQ(clock.sleeper_count(), 0u);

    winner.reset();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await (rx.async_recv(asio::use_awaitable) || clock.async_sleep_for(10s, asio::use_awaitable));
            winner = r.index();
        },
        asio::detached);
    // The earlier run() ran out of work and left the context stopped, so without this call poll()
    // would return without starting the new coroutine.
    io.restart();
    io.poll();
    clock.advance(10s);
    io.run();
    EXPECT_EQ(winner, 1u);  // a time-out
}

TEST(RealClock, TimersCompleteAndCancel) {
    asio::io_context io;
    const Clock& clock = real_clock();
    // Starts as an error and is cleared only after the await, so a timer that never completes, or
    // throws, leaves the check below failing.
    std::error_code first{asio::error::operation_aborted};
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await clock.async_sleep_until(clock.now(), asio::use_awaitable);
            first = {};
        },
        asio::detached);
    io.run();
    EXPECT_FALSE(first);

    // An hour-long timer that loses a race is cancelled: run() returns at once.
    using namespace asio::experimental::awaitable_operators;
    auto tx_rx = channel<int>(1);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    ASSERT_TRUE(tx.try_send(1));
    std::optional<std::size_t> winner;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The timer is listed first here, so a win by the receive has index 1.
            auto r = co_await (clock.async_sleep_for(1h, asio::use_awaitable) || rx.async_recv(asio::use_awaitable));
            winner = r.index();
        },
        asio::detached);
    io.restart();
    io.run();
    EXPECT_EQ(winner, 1u);
}

TEST(RealClock, NotifiesAWaiterOnceItsDeadlinePasses) {
    const Clock& clock = real_clock();
    bool fired = false;
    Select select;
    select.timer(clock, clock.now() + 1ms, [&] { fired = true; });
    // Returns the index of the case that fired; the timer is the only one, so 0.
    EXPECT_EQ(select.wait(), 0u);
    EXPECT_TRUE(fired);
    // A false result means that the deadline has already passed, which the caller has to handle
    // itself instead of waiting for a notification.
    EXPECT_FALSE(clock.notify_at(clock.now() - 1ms, std::make_shared<detail::Signal>()));  // already past
}

}  // namespace
}  // namespace quilmet::runtime
