/*
 * Tests Select, which waits on several channels, watches and timers at once, runs the handler of
 * the branch that wins and returns its index, counted in the order of adding. In biased order the
 * first ready branch wins; in random order any ready one can. The same Select can be waited on
 * again. Blocking waits are paired with a second thread, timeouts use a manual clock, and
 * async_wait runs inside coroutines on an io_context.
 */
#include "quilmet/runtime/select.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::runtime {
namespace {

using namespace std::chrono_literals;

// Three channels; the ones marked ready hold a value before the select runs.
struct PriorityCase {
    const char* name;
    std::vector<bool> ready;
    std::size_t expected;
};

class SelectPriority : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(SelectPriority, BiasedPicksTheFirstReadyBranchInOrder) {
    const auto& c = GetParam();
    std::vector<std::pair<Sender<int>, Receiver<int>>> chans;
    for (std::size_t i = 0; i < 3; ++i) chans.push_back(channel<int>(1));
    for (std::size_t i = 0; i < 3; ++i) {
        if (c.ready[i]) {
            // The value sent is the channel's own index, so got tells which channel was read,
            // independently of the index that wait returns.
            ASSERT_TRUE(chans[i].first.try_send(static_cast<int>(i)));
        }
    }
    std::optional<int> got;
    Select select;
    for (auto& ch : chans) select.recv(ch.second, [&](std::optional<int> v) { got = v; });
    EXPECT_EQ(select.wait(), c.expected);
    EXPECT_EQ(got, static_cast<int>(c.expected));
    for (std::size_t i = 0; i < 3; ++i) {  // the others keep their values
        if (c.ready[i] && i != c.expected) {
            EXPECT_TRUE(chans[i].second.try_recv());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Select, SelectPriority,
                         ::testing::Values(PriorityCase{"All", {true, true, true}, 0},
                                           PriorityCase{"LastTwo", {false, true, true}, 1},
                                           PriorityCase{"OnlyLast", {false, false, true}, 2},
                                           PriorityCase{"FirstAndLast", {true, false, true}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Select, RandomStartReachesEveryReadyBranch) {
    std::set<std::size_t> winners;
    // Everything is built anew in each round so that all three branches are ready again; the loop
    // stops as soon as each has won once, and 200 rounds only bound a failing run.
    for (int round = 0; round < 200 && winners.size() < 3; ++round) {
        auto t0_r0 = channel<int>(1);
        auto& t0 = t0_r0.first;
        auto& r0 = t0_r0.second;
        auto t1_r1 = channel<int>(1);
        auto& t1 = t1_r1.first;
        auto& r1 = t1_r1.second;
        auto t2_r2 = channel<int>(1);
        auto& t2 = t2_r2.first;
        auto& r2 = t2_r2.second;
        (void)t0.try_send(0);
        (void)t1.try_send(1);
        (void)t2.try_send(2);
        Select select;
        select.recv(r0, [](auto) {}).recv(r1, [](auto) {}).recv(r2, [](auto) {});
        winners.insert(select.wait(SelectOrder::Random));
    }
    EXPECT_EQ(winners.size(), 3u);
}

TEST(Select, WaitsForTheFirstBranchToBecomeReadyAcrossKinds) {
    auto tx_rx = channel<int>(1);
    auto& rx = tx_rx.second;
    auto shut_tx_shut_rx = oneshot<std::string>();
    auto& shut_tx = shut_tx_shut_rx.first;
    auto& shut_rx = shut_tx_shut_rx.second;
    auto w_tx_w_rx = watch<int>(0);
    auto& w_tx = w_tx_w_rx.first;
    auto& w_rx = w_tx_w_rx.second;
    std::string reason;
    Select select;
    // Indexes follow this order: 0 for the channel, 1 for the watch, 2 for the oneshot. Nothing is
    // sent on the channel, and its sender stays alive in tx_rx, so branch 0 does not get in the
    // way.
    select.recv(rx, [](auto) {})
        .changed(w_rx, [](bool) {})
        .recv(shut_rx, [&](std::optional<std::string> v) { reason = v.value_or("closed"); });
    auto t = std::thread([shut = std::move(shut_tx)]() mutable { (void)std::move(shut).send("stop"); });
    EXPECT_EQ(select.wait(), 2u);
    EXPECT_EQ(reason, "stop");
    t.join();

    w_tx.send_replace(1);
    EXPECT_EQ(select.wait(), 1u);  // marked seen by the branch ...
    EXPECT_FALSE(w_rx.has_changed());
}

TEST(Select, TimesOutOnTheClockAndStillChecksOnceMore) {
    testing::ManualClock clock;
    auto tx_rx = channel<int>(1);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    Select select;
    select.recv(rx, [](auto) {});
    // Starts as 0, so an empty result can only come from the wait itself.
    std::optional<std::size_t> result = 0;
    auto t = std::thread([&] { result = select.wait_until(clock, clock.now() + 2s); });
    // The thread works out its deadline from clock.now(), so advancing before it sleeps could set
    // the deadline 2 s too late, and join would never return.
    clock.wait_for_sleepers(1);
    clock.advance(2s);
    t.join();
    EXPECT_EQ(result, std::nullopt);

    ASSERT_TRUE(tx.try_send(1));
    EXPECT_EQ(select.wait_until(clock, clock.now()), 0u);  // a ready branch wins over a passed deadline
}

TEST(Select, ATimerBranchFiresWhenTheClockPassesItsDeadline) {
    testing::ManualClock clock;
    auto tx_rx = channel<int>(1);
    auto& rx = tx_rx.second;
    bool timed_out = false;
    Select select;
    select.recv(rx, [](auto) {}).timer(clock, clock.now() + 3s, [&] { timed_out = true; });
    // Not the index of any branch here.
    std::size_t fired = 9;
    auto t = std::thread([&] { fired = select.wait(); });
    clock.wait_for_sleepers(1);
    clock.advance(3s);
    t.join();
    EXPECT_EQ(fired, 1u);
    EXPECT_TRUE(timed_out);
}

TEST(SelectAsync, BiasedOnAContextAndItsHandlersMayFeedTheSameSelect) {
    asio::io_context io;
    auto stop_pair = oneshot<int>();
    auto work_pair = unbounded_channel<int>();
    auto& work_tx = work_pair.first;
    std::vector<std::string> order;
    Select select;
    select.recv(stop_pair.second, [&](std::optional<int>) { order.push_back("stop"); })
        .recv(work_pair.second, [&](std::optional<int> v) {
            order.push_back("work " + std::to_string(v.value_or(-1)));
            if (v == 1) (void)work_tx.send(2);  // wakes the very wait that runs this handler
        });
    ASSERT_TRUE(work_tx.send(1));
    // A coroutine lambda reaches its captures through the lambda object, so loop must stay alive
    // until the coroutine ends; calling a temporary would leave them dangling.
    auto loop = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) (void)co_await select.async_wait(SelectOrder::Biased, asio::use_awaitable);
    };
    asio::co_spawn(io, loop(), asio::detached);
    // Runs whatever is ready without blocking: work 1 arrives, its handler sends 2, the second
    // wait takes that, and the third is left pending.
    io.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"work 1", "work 2"}));
    // Both ready: the stop branch comes first.
    ASSERT_TRUE(work_tx.send(3));
    ASSERT_TRUE(std::move(stop_pair.first).send(0));
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"work 1", "work 2", "stop"}));
    // A losing branch is not drained: 3 is still in the channel after stop has won the third and
    // last wait.
    EXPECT_EQ(work_pair.second.try_recv().value(), 3);
}

TEST(SelectAsync, RandomOrderOnAContextWithATimer) {
    testing::ManualClock clock;
    asio::io_context io;
    std::set<std::size_t> winners;
    for (int round = 0; round < 200 && winners.size() < 2; ++round) {
        auto pair = watch<int>(0);
        pair.first.send_replace(1);
        Select select;
        // The watch has already changed and the deadline is already now, so both branches are
        // ready and only the random order decides.
        select.changed(pair.second, [](bool) {}).timer(clock, clock.now(), [] {});
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                winners.insert(co_await select.async_wait(SelectOrder::Random, asio::use_awaitable));
            },
            asio::detached);
        // run() leaves the context stopped when its work is done, and without restart the next
        // round's run would return at once.
        io.restart();
        io.run();
    }
    EXPECT_EQ(winners.size(), 2u);
}

}  // namespace
}  // namespace quilmet::runtime
