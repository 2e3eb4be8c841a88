/*
 * Checks the multi-receiver channel, bounded and unbounded, and the oneshot through blocking,
 * polling, timed and awaited receives. Values go in through a sender and must come out once and in
 * order; dropping handles is what drives the other outcomes, since the last sender going ends the
 * stream after the queue is drained, and the last receiver going refuses further sends and hands
 * the value back. The threaded tests therefore move or copy handles into each thread and drop
 * their own, without which the receive loops would not end. Timed tests use a manual clock and
 * wait for the sleeper before moving it.
 */
#include "quilmet/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quilmet/runtime/thread.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::runtime {
namespace {

using namespace std::chrono_literals;

// One offer made after preparing the channel: queued_before values go in first, then the receiver
// is dropped if asked, then 99 is offered.
struct OfferCase {
    const char* name;
    int queued_before;  // into a channel of capacity 2
    bool drop_receiver;
    std::optional<TrySendErrorKind> expected;  // nullopt: queued
};

class BoundedOffer : public ::testing::TestWithParam<OfferCase> {};

TEST_P(BoundedOffer, ReportsQueuedFullOrClosed) {
    const auto& c = GetParam();
    auto tx_rx = channel<int>(2);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    for (int i = 0; i < c.queued_before; ++i) ASSERT_TRUE(tx.try_send(i));
    // Moving the receiver into an optional lets the row decide when it dies; otherwise it lives
    // until the test ends.
    std::optional<Receiver<int>> kept(std::move(rx));
    if (c.drop_receiver) kept.reset();
    auto r = tx.try_send(99);
    if (!c.expected) {
        EXPECT_TRUE(r);
        return;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.expected);
    EXPECT_EQ(r.error().value, 99);  // the value comes back to the caller
    EXPECT_EQ(fmt::format("{}", r.error()),
              *c.expected == TrySendErrorKind::Full ? "channel full" : "channel closed");
}

// The last row is both full and without a receiver, and expects Closed: a caller told Full might
// retry for ever on a channel that can no longer drain.
INSTANTIATE_TEST_SUITE_P(Channel, BoundedOffer,
                         ::testing::Values(OfferCase{"Empty", 0, false, std::nullopt},
                                           OfferCase{"OneLeft", 1, false, std::nullopt},
                                           OfferCase{"Full", 2, false, TrySendErrorKind::Full},
                                           OfferCase{"ReceiverGone", 0, true, TrySendErrorKind::Closed},
                                           OfferCase{"FullAndReceiverGone", 2, true,
                                                     TrySendErrorKind::Closed}),
                         [](const auto& info) { return std::string(info.param.name); });

// A poll loop that finds the channel empty on every pass registers its one waiter once, however
// many passes it makes, and is woken once.
TEST(Channel, TheSameWaiterRegisteredOnEveryPassIsKeptOnce) {
    struct Counting final : detail::Waiter {
        void wake() noexcept override { ++wakes; }
        int wakes = 0;
    };
    auto [tx, rx] = unbounded_channel<int>();
    auto waiter = std::make_shared<Counting>();
    // The same shared_ptr is passed on all 1000 passes, so a list that appended blindly would hold
    // 1000 references instead of the one checked below.
    for (int pass = 0; pass < 1000; ++pass) EXPECT_FALSE(rx.poll_recv(waiter));
    EXPECT_EQ(waiter.use_count(), 2);  // the test's handle and one place on the list
    ASSERT_TRUE(tx.send(1));
    EXPECT_EQ(waiter->wakes, 1);
}

TEST(Channel, TakingMakesRoomAgainAndKeepsOrder) {
    auto tx_rx = channel<int>(1);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    ASSERT_TRUE(tx.try_send(1));
    EXPECT_EQ(tx.try_send(2).error().kind, TrySendErrorKind::Full);
    EXPECT_EQ(rx.try_recv().value(), 1);
    ASSERT_TRUE(tx.try_send(3));
    EXPECT_EQ(rx.try_recv().value(), 3);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
}

TEST(Channel, EndsOnlyWhenEverySenderIsGoneAndTheQueueIsEmpty) {
    auto tx_rx = unbounded_channel<std::string>();
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    {
        // A second sender that ends with this block. The channel must then report Empty, not
        // Closed, because tx still exists.
        auto copy = tx;
        ASSERT_TRUE(copy.send("a"));
    }
    EXPECT_EQ(rx.try_recv().value(), "a");
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);  // one sender is still there
    ASSERT_TRUE(tx.send("b"));
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv(), "b");  // queued values outlive the senders
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, UnboundedSendReportsClosedOnlyWhenEveryReceiverIsGone) {
    auto tx_rx = unbounded_channel<int>();
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    // A copy shares the same queue, so dropping rx leaves the channel open; it closes when this
    // second handle goes too.
    auto second = rx;
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.send(1));
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(second); }
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send(2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value, 2);
}

TEST(Channel, BlockingReceiveWakesForAValueAndForTheLastSender) {
    auto tx_rx = channel<int>(4);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    // The closure owns the only sender, so the end of the thread is also the end of the stream.
    // The two recv calls may block or find their answer ready, and the expected results are the
    // same in both cases.
    auto t = spawn_thread("quilmet-test-tx", [tx = std::move(tx)]() mutable {
        (void)tx.try_send(7);
        // tx goes here: the receiver sees the end after the value
    });
    EXPECT_EQ(rx.recv(), 7);
    EXPECT_EQ(rx.recv(), std::nullopt);
    t.join();
}

// A bounded channel holds exactly its capacity, and keeps the order over many rounds of its slots.
TEST(Channel, BoundedHoldsExactlyItsCapacityAndKeepsOrderRoundAfterRound) {
    // One is the smallest ring, three is not a power of two, and 64 is a larger power of two; slot
    // arithmetic that works for one of these can fail for another.
    for (std::size_t capacity : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
        SCOPED_TRACE(capacity);
        auto [tx, rx] = channel<int>(capacity);
        int next_in = 0;
        int next_out = 0;
        for (int round = 0; round < 5; ++round) {
            // With capacity 3 a round sends 3, takes 2, sends 2 more and then drains 3. That is 5
            // values per round, so the next round starts two slots further on (5 mod 3), and five
            // rounds carry 25 values.
            for (std::size_t i = 0; i < capacity; ++i) ASSERT_TRUE(tx.try_send(next_in++));
            auto refused = tx.try_send(-1);
            ASSERT_FALSE(refused);
            EXPECT_EQ(refused.error().kind, TrySendErrorKind::Full);
            // Half out, then refill: the positions drift against the slots.
            for (std::size_t i = 0; i < (capacity + 1) / 2; ++i) EXPECT_EQ(rx.try_recv().value(), next_out++);
            for (std::size_t i = 0; i < (capacity + 1) / 2; ++i) ASSERT_TRUE(tx.try_send(next_in++));
            while (auto v = rx.try_recv()) EXPECT_EQ(v.value(), next_out++);
        }
        // Equal counters show that the drain took out every accepted value; the refused -1 never
        // advanced next_in.
        EXPECT_EQ(next_out, next_in);
    }
}

// What is still queued is released when the last receiver goes, and later offers are refused.
TEST(Channel, BoundedReleasesQueuedValuesWithTheLastReceiver) {
    auto value = std::make_shared<int>(1);
    auto [tx, rx] = channel<std::shared_ptr<int>>(4);
    ASSERT_TRUE(tx.try_send(value));
    ASSERT_TRUE(tx.try_send(value));
    // Three owners: the local pointer and the two queued copies. Losing the receiver must bring
    // this back to one while tx is still alive.
    EXPECT_EQ(value.use_count(), 3);
    { auto gone = std::move(rx); }
    EXPECT_EQ(value.use_count(), 1);
    EXPECT_TRUE(tx.is_closed());
    auto refused = tx.try_send(value);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, TrySendErrorKind::Closed);
}

// Producers racing into a small channel while the receiver blocks: every value arrives once, each
// producer's in its order, and the receiver is woken for each (a lost wake-up hangs here).
TEST(Channel, BoundedManyProducersOneBlockedReceiverLoseNothing) {
    constexpr int kProducers = 4;
    constexpr int kEach = 20000;
    auto [tx, rx] = channel<std::pair<int, int>>(8);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, tx = tx]() mutable {
            // The index advances only when the offer is accepted, so a refused value is offered
            // again and nothing is skipped.
            for (int i = 0; i < kEach;) {
                if (tx.try_send({p, i})) {
                    ++i;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    { auto gone = std::move(tx); }
    // Holds the next number expected from each producer. Values of different producers may
    // interleave freely, but within one producer a gap, a repeat or a swap breaks the comparison.
    std::vector<int> next(kProducers, 0);
    int received = 0;
    while (auto v = rx.recv()) {
        EXPECT_EQ(v->second, next[static_cast<std::size_t>(v->first)]++);
        ++received;
    }
    // The loop above ends only after all producers have dropped their senders, so these joins do
    // not wait on a full channel.
    for (auto& t : producers) t.join();
    EXPECT_EQ(received, kProducers * kEach);
}

// Copies of one receiver share a small channel: two block on threads and one awaits on an
// io_context, while producers offer. Each value reaches exactly one of them, and all three see
// the end (a lost wake-up of any kind of waiter hangs here).
TEST(Channel, BoundedValuesReachExactlyOneOfSeveralWaitingReceivers) {
    constexpr int kProducers = 3;
    constexpr int kEach = 10000;
    auto [tx, rx] = channel<int>(4);
    // One counter per value. Producer p sends p * 10000 + i, for example 20005 for p = 2 and i =
    // 5, so the value itself is an index into these 30000 counters.
    std::vector<std::atomic<int>> seen(kProducers * kEach);
    auto take = [&seen](int v) { seen[static_cast<std::size_t>(v)].fetch_add(1, std::memory_order_relaxed); };

    std::vector<std::thread> threads;
    for (int r = 0; r < 2; ++r) {
        // Copies the receiver rather than moving it, because the second thread and the coroutine
        // need handles to the same queue.
        threads.emplace_back([rx = rx, &take]() mutable {
            while (auto v = rx.recv()) take(*v);
        });
    }
    asio::io_context io;
    bool async_saw_end = false;
    asio::co_spawn(
        io,
        [rx = rx, &take, &async_saw_end]() mutable -> asio::awaitable<void> {
            while (auto v = co_await rx.async_recv(asio::use_awaitable)) take(*v);
            async_saw_end = true;
        },
        asio::detached);
    { auto mine = std::move(rx); }
    // Started after co_spawn, so the context already has work; run() on an idle context would
    // return at once and the coroutine would not be served.
    threads.emplace_back([&io] { io.run(); });
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, tx = tx]() mutable {
            for (int i = 0; i < kEach;) {
                if (tx.try_send(p * kEach + i)) {
                    ++i;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    { auto mine = std::move(tx); }
    for (auto& t : producers) t.join();
    for (auto& t : threads) t.join();
    // A plain bool is enough: the io thread wrote it, and joining that thread orders the write
    // before this read.
    EXPECT_TRUE(async_saw_end);
    int wrong = 0;
    // Counts a value as wrong whether it was lost (0) or delivered twice (2 or more), so a single
    // comparison covers both.
    for (const auto& s : seen) wrong += s.load() == 1 ? 0 : 1;
    EXPECT_EQ(wrong, 0);
}

// The last receiver goes while producers keep offering: every value is released exactly once,
// whether it was taken, still queued, or queued in the race with the receiver's end.
TEST(Channel, BoundedLastReceiverLeavingMidOfferReleasesEveryValueOnce) {
    // The round number sets how long the receiver stays: round 0 takes nothing and leaves at once,
    // round 49 takes 490 values first. This spreads the moment of closing over different states of
    // the two-slot queue.
    for (int round = 0; round < 50; ++round) {
        auto token = std::make_shared<int>(round);
        {
            auto [tx, rx] = channel<std::shared_ptr<int>>(2);
            std::vector<std::thread> producers;
            for (int p = 0; p < 3; ++p) {
                producers.emplace_back([tx = tx, token]() mutable {
                    for (;;) {
                        auto sent = tx.try_send(token);
                        // Full is simply retried. Closed is the only way out, so the joins below
                        // also prove that producers learn that the receiver has gone.
                        if (!sent && sent.error().kind == TrySendErrorKind::Closed) return;
                    }
                });
            }
            // The thread's closure owns the last receiver, which is destroyed as the thread ends,
            // while the producers are still offering.
            std::thread receiver([rx = std::move(rx), round]() mutable {
                for (int i = 0; i < round * 10; ++i) (void)rx.recv();
            });
            receiver.join();
            for (auto& t : producers) t.join();
            EXPECT_TRUE(tx.is_closed());
        }
        // The channel, the senders and the closures are gone with the inner block, so a higher
        // count means a leaked value; a value released twice would make it too low.
        EXPECT_EQ(token.use_count(), 1) << "round " << round;
    }
}

TEST(Channel, TimedReceiveTimesOutOnlyWhenTheClockPassesTheDeadline) {
    testing::ManualClock clock;
    auto tx_rx = channel<int>(1);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    // Carries the first result back to the test thread, which tells it that the first timed
    // receive is over.
    auto ack_tx_ack_rx = oneshot<Result<int, RecvTimeoutError>>();
    auto& ack_tx = ack_tx_ack_rx.first;
    auto& ack_rx = ack_tx_ack_rx.second;
    auto t = std::thread([&, rx = std::move(rx), ack_tx = std::move(ack_tx)]() mutable {
        (void)std::move(ack_tx).send(rx.recv_for(clock, 5s));
        auto second = rx.recv_for(clock, 5s);
        EXPECT_EQ(second.error(), RecvTimeoutError::Timeout);
    });
    // The receiver must be asleep before the clock moves. If it started after the advance, its
    // deadline would be counted from the later time and the steps below would not match.
    clock.wait_for_sleepers(1);
    clock.advance(4s);  // not yet
    ASSERT_TRUE(tx.try_send(1));
    EXPECT_EQ(ack_rx.recv()->value(), 1);
    // The ack was read first, so the sleeper seen here is the second wait. It began at 4 s, its
    // deadline is 9 s, and the next advance of 5 s reaches it exactly.
    clock.wait_for_sleepers(1);  // the second wait
    clock.advance(5s);
    t.join();
}

TEST(Channel, TimedReceiveReportsClosed) {
    testing::ManualClock clock;
    auto tx_rx = channel<int>(1);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv_for(clock, 1s).error(), RecvTimeoutError::Closed);
    EXPECT_EQ(fmt::format("{}", RecvTimeoutError::Timeout), "timed out waiting on channel");
}

// The sender can be used, dropped, both or neither before the first read; first is the outcome of
// that read.
struct OneshotCase {
    const char* name;
    bool send;
    bool drop_sender;
    std::optional<TryRecvError> first;  // nullopt: the value
};

class OneshotRead : public ::testing::TestWithParam<OneshotCase> {};

TEST_P(OneshotRead, KeepsTheValueUntilReadAndShowsAnUnsentClose) {
    const auto& c = GetParam();
    auto tx_rx = oneshot<std::string>();
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    std::optional<OneshotSender<std::string>> sender(std::move(tx));
    // Sending consumes the value side of the sender, but the optional stays engaged. The later
    // reset thus destroys an already used sender, which must not replace the stored value with
    // Closed.
    if (c.send) {
        ASSERT_TRUE(std::move(*sender).send("done"));
    }
    if (c.drop_sender) sender.reset();
    auto first = rx.try_recv();
    if (!c.first) {
        EXPECT_EQ(first.value(), "done");
        EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);  // read once only
    } else {
        EXPECT_EQ(first.error(), *c.first);
    }
}

INSTANTIATE_TEST_SUITE_P(Oneshot, OneshotRead,
                         ::testing::Values(OneshotCase{"Sent", true, false, std::nullopt},
                                           OneshotCase{"SentThenSenderGone", true, true, std::nullopt},
                                           OneshotCase{"Pending", false, false, TryRecvError::Empty},
                                           OneshotCase{"DroppedUnsent", false, true, TryRecvError::Closed}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Oneshot, SendToAGoneReceiverGivesTheValueBack) {
    auto tx_rx = oneshot<int>();
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = std::move(tx).send(5);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), 5);
}

TEST(Oneshot, BlockingReceiveSeesAnUnsentClose) {
    auto tx_rx = oneshot<int>();
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    // The thread does nothing with tx; destroying its closure is what drops the sender unsent. The
    // receiver gets nullopt whether it was already blocked or arrives later.
    auto t = std::thread([tx = std::move(tx)] {});
    EXPECT_EQ(rx.recv(), std::nullopt);
    t.join();
}

TEST(ChannelAsync, CompletesOnTheAwaitingContextsThreadNotTheSenders) {
    asio::io_context io;
    auto tx_rx = unbounded_channel<int>();
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    std::string completed_on;
    std::optional<int> got;
    // The receiver moves into the closure, which co_spawn keeps alive for the coroutine. The other
    // locals are captured by reference and are read only after runner has been joined.
    asio::co_spawn(
        io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            got = co_await rx.async_recv(asio::use_awaitable);
            completed_on = std::string(current_thread_name());
        },
        asio::detached);
    auto runner = spawn_thread("quilmet-test-io", [&] { io.run(); });
    // The send can land before or after the coroutine starts waiting. In both orders the code
    // after co_await must run on the thread that runs io.
    auto sender = spawn_thread("quilmet-test-tx", [tx = std::move(tx)]() mutable { (void)tx.send(3); });
    sender.join();
    runner.join();
    EXPECT_EQ(got, 3);
    EXPECT_EQ(completed_on, "quilmet-test-io");
}

TEST(ChannelAsync, ReportsTheEndWhenTheLastSenderGoes) {
    asio::io_context io;
    auto tx_rx = channel<int>(1);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    // Two levels keep two answers apart: the outer optional is empty while the receive is pending,
    // and an engaged outer with an empty inner means that the stream ended.
    std::optional<std::optional<int>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await rx.async_recv(asio::use_awaitable); },
        asio::detached);
    // Runs the coroutine as far as its suspended receive, so that dropping the sender has to wake
    // a real waiter.
    io.poll();
    EXPECT_FALSE(got);
    { auto gone = std::move(tx); }
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::nullopt);
}

TEST(ChannelAsync, TheLosingBranchOfAnOrLosesNoValue) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    auto tx_a_rx_a = channel<int>(1);
    auto& tx_a = tx_a_rx_a.first;
    auto& rx_a = tx_a_rx_a.second;
    auto tx_b_rx_b = channel<int>(1);
    auto& tx_b = tx_b_rx_b.first;
    auto& rx_b = tx_b_rx_b.second;
    ASSERT_TRUE(tx_a.try_send(1));
    ASSERT_TRUE(tx_b.try_send(2));
    // Neither branch has index 9, so a coroutine that never finished could not pass for a winner.
    std::size_t winner = 9;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Both receives could complete at once, so the one that is cancelled must not have
            // taken its value out of the queue already.
            auto r = co_await (rx_a.async_recv(asio::use_awaitable) || rx_b.async_recv(asio::use_awaitable));
            winner = r.index();
        },
        asio::detached);
    io.run();
    EXPECT_EQ(winner, 0u);  // both ready: the left-most wins
    EXPECT_EQ(rx_a.try_recv().error(), TryRecvError::Empty);
    EXPECT_EQ(rx_b.try_recv().value(), 2);  // the loser's value is still queued
}

TEST(ChannelAsync, DestroyingTheContextEndsAPendingTaskAndReleasesWhatItHeld) {
    auto tx_rx = unbounded_channel<int>();
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch_held = held;
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [&rx, held = std::move(held)]() -> asio::awaitable<void> {
                (void)co_await rx.async_recv(asio::use_awaitable);
                // Not reached in this test, since nothing is sent before the context dies; held is
                // released by destroying the suspended coroutine and its closure.
                ++*held;
            },
            asio::detached);
        // Gets the coroutine suspended inside async_recv first, so the destruction below meets a
        // registered waiter and not an unstarted task.
        io.poll();
        EXPECT_FALSE(watch_held.expired());
    }
    EXPECT_TRUE(watch_held.expired());
    EXPECT_TRUE(tx.send(1));  // waking nobody is harmless
}

}  // namespace
}  // namespace quilmet::runtime
