/*
 * Exercises how the bounded channel accounts for room and when each side sees the end. Queued
 * values and outstanding reservations both count against the capacity, so the cases move room
 * between the two and check who is woken. Some tests poll with a counting waiter, some run
 * coroutines on an io_context driven by settle, and the last uses real threads. The receiver is
 * expected to report Closed only when no queued value and no reservation can still reach it.
 */
#include "quilmet/runtime/bounded_channel.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::runtime {
namespace {

using testing::settle;
using testing::spawn;

// With four senders the values are s * 200 + i, so the ranges 0-199, 200-399, 400-599 and 600-799
// do not overlap.
constexpr int kPerSender = 200;

// Counts wakes; a stand-in for a poll loop's task.
struct CountingWaiter final : detail::Waiter {
    void wake() noexcept override { ++wakes; }
    std::atomic<int> wakes{0};
};

TEST(BoundedChannel, AReservationHoldsRoomUntilFilledOrDropped) {
    auto [tx, rx] = bounded_channel<int>(2);
    auto first = tx.try_reserve();
    ASSERT_TRUE(first);
    ASSERT_TRUE(tx.try_send(1));
    EXPECT_EQ(tx.try_send(2).error().kind, TrySendErrorKind::Full);  // the reservation counts
    auto waiter = std::make_shared<CountingWaiter>();
    // Capacity 2 is used up by one reservation and one queued value, so this poll finds no room
    // and leaves the waiter registered for the wake checked below.
    EXPECT_FALSE(tx.poll_reserve(waiter));
    { auto dropped = std::move(*first); }
    EXPECT_EQ(waiter->wakes, 1);  // the room came back
    auto second = tx.try_reserve();
    ASSERT_TRUE(second);
    std::move(*second).send(3);
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().value(), 3);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
}

TEST(BoundedChannel, AWaitingSendCompletesOnceTheReceiverMakesRoom) {
    asio::io_context io;
    auto [tx, rx] = bounded_channel<std::string>(1);
    ASSERT_TRUE(tx.try_send("a"));
    auto sent = spawn(io, tx.send("b"));
    settle(io);
    EXPECT_FALSE(sent.ready());
    // Taking "a" frees the single place, but the suspended send resumes only when io runs again,
    // hence the second settle before its result is read.
    EXPECT_EQ(rx.try_recv().value(), "a");
    settle(io);
    ASSERT_TRUE(sent.ready());
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(rx.try_recv().value(), "b");
}

TEST(BoundedChannel, ACancelledWaitForRoomHoldsNone) {
    asio::io_context io;
    auto [tx, rx] = bounded_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    asio::cancellation_signal stop;
    auto waiting = spawn(io, tx.send(2), stop.slot());
    // The send has to be suspended on the full queue before the signal is emitted; otherwise the
    // cancellation would not meet a pending wait.
    settle(io);
    stop.emit(asio::cancellation_type::terminal);
    EXPECT_THROW(settle(io), std::system_error);  // operation_aborted reaches the coroutine
    EXPECT_EQ(rx.try_recv().value(), 1);
    ASSERT_TRUE(tx.try_send(3));  // the cancelled send took no room
    EXPECT_EQ(rx.try_recv().value(), 3);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
}

TEST(BoundedChannel, ClosingRefusesSendsWakesWaitersAndKeepsWhatIsQueued) {
    asio::io_context io;
    auto [tx, rx] = bounded_channel<int>(1);
    ASSERT_TRUE(tx.try_send(1));
    auto late = tx.try_reserve();  // full: nothing
    EXPECT_FALSE(late);
    auto waiting = spawn(io, tx.send(2));
    settle(io);
    rx.close();
    settle(io);
    ASSERT_TRUE(waiting.ready());
    auto refused = waiting.get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().value, 2);  // the value comes back
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send(3).error().kind, TrySendErrorKind::Closed);
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);  // closed although a sender lives
}

TEST(BoundedChannel, AFilledReservationAfterTheReceiverWentIsDropped) {
    auto counted = std::make_shared<int>(0);
    auto [tx, rx] = bounded_channel<std::shared_ptr<int>>(4);
    auto permit = tx.try_reserve();
    ASSERT_TRUE(permit);
    { auto gone = std::move(rx); }
    // Passes a copy of the pointer, so a use count of 1 afterwards proves that the channel
    // released it instead of queueing it for nobody.
    std::move(*permit).send(counted);
    EXPECT_EQ(counted.use_count(), 1);  // nothing kept it
    EXPECT_EQ(tx.try_send(counted).error().kind, TrySendErrorKind::Closed);
}

TEST(BoundedChannel, TheReceiverSeesTheEndOnlyWhenSendersAndReservationsAreGone) {
    auto [tx, rx] = bounded_channel<int>(2);
    auto permit = tx.try_reserve();
    { auto gone = std::move(tx); }
    auto waiter = std::make_shared<CountingWaiter>();
    EXPECT_FALSE(rx.poll_recv(waiter));  // the reservation may still be filled
    std::move(*permit).send(7);
    EXPECT_GE(waiter->wakes, 1);
    EXPECT_EQ(rx.try_recv().value(), 7);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

// A close does not take back room already reserved: the receiver waits for it to be filled (or
// given up) before it reports the end.
TEST(BoundedChannel, AReservationHeldAcrossACloseIsStillDelivered) {
    auto [tx, rx] = bounded_channel<int>(2);
    auto filled = tx.try_reserve();
    auto given_up = tx.try_reserve();
    ASSERT_TRUE(filled && given_up);
    rx.close();
    EXPECT_EQ(tx.try_reserve().error(), TrySendErrorKind::Closed);
    auto waiter = std::make_shared<CountingWaiter>();
    EXPECT_FALSE(rx.poll_recv(waiter));
    std::move(*filled).send(7);
    EXPECT_GE(waiter->wakes, 1);
    EXPECT_EQ(rx.try_recv().value(), 7);
    // Empty rather than Closed, although the channel is closed and its queue is drained: given_up
    // still holds room and could yet deliver a value.
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);  // one reservation still out
    auto second = std::make_shared<CountingWaiter>();
    EXPECT_FALSE(rx.poll_recv(second));
    { auto gone = std::move(*given_up); }
    EXPECT_GE(second->wakes, 1);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(BoundedChannel, ManySendersOnThreadsDeliverEveryValueThroughASmallQueue) {
    asio::io_context io;
    auto [tx, rx] = bounded_channel<int>(3);
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
        // Each thread owns a copy of the sender. The original is dropped after the loop, so recv
        // sees the end once the last thread's copies are gone.
        senders.emplace_back([tx = tx, s]() mutable {
            asio::io_context own;
            // The sender and base are parameters, not captures: parameters live in the coroutine
            // frame, while this lambda is a temporary that is gone before the coroutine runs.
            auto done = spawn(own, [](BoundedSender<int> t, int base) -> asio::awaitable<int> {
                for (int i = 0; i < kPerSender; ++i) {
                    auto r = co_await t.send(base + i);
                    // A refused send returns i, which is below kPerSender, so the comparison after
                    // run() fails and shows how far the sender got.
                    if (!r) co_return i;
                }
                co_return kPerSender;
            }(tx, s * kPerSender));
            own.run();
            EXPECT_EQ(done.get(), kPerSender);
        });
    }
    { auto gone = std::move(tx); }
    std::vector<int> seen;
    while (auto v = rx.recv()) seen.push_back(*v);
    // Joining comes after draining: with room for three values, the senders could not finish their
    // 200 each while nobody receives.
    for (auto& t : senders) t.join();
    EXPECT_EQ(seen.size(), std::size_t{4 * kPerSender});
}

}  // namespace
}  // namespace quilmet::runtime
