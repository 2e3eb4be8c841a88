/*
 * Checks a channel that keeps only its latest value together with a version number. A sender
 * replaces or edits the value, and each receiver remembers the version it last saw. A receiver can
 * ask whether there is news, block for it, wait up to a deadline on a clock, or await it on an
 * io_context. Dropping the sender closes the channel, and a receiver still gets an unseen version
 * before it is told of the close.
 */
#include "quilmet/runtime/watch.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quilmet/runtime/thread.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Watch, VersionsAndWhatEachReadMarks) {
    auto tx_rx = watch<int>(1);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    EXPECT_EQ(tx.version(), 0u);
    EXPECT_FALSE(rx.has_changed());  // the first receiver has seen the initial value

    // send_replace returns the value it pushed out, here the initial 1.
    EXPECT_EQ(tx.send_replace(2), 1);
    EXPECT_EQ(tx.version(), 1u);
    EXPECT_TRUE(rx.has_changed());
    {
        auto ref = rx.borrow();  // no mark
        EXPECT_EQ(*ref, 2);
        EXPECT_TRUE(ref.has_changed());
    }
    EXPECT_TRUE(rx.has_changed());
    {
        auto ref = rx.borrow_and_update();
        EXPECT_EQ(*ref, 2);
        // The reference keeps the answer from the moment of the borrow, although the receiver
        // itself is now marked as up to date.
        EXPECT_TRUE(ref.has_changed());
    }
    EXPECT_FALSE(rx.has_changed());
    EXPECT_FALSE(rx.borrow_and_update().has_changed());

    auto late = tx.subscribe();  // sees the current version as read
    EXPECT_FALSE(late.has_changed());
    EXPECT_EQ(tx.receiver_count(), 2u);
}

TEST(Watch, SendIfModifiedBumpsAndWakesOnlyWhenTheEditSaysSo) {
    struct Case {
        int start;
        int target;
        bool modified;
    };
    for (const auto& c : {Case{1, 1, false}, Case{1, 5, true}}) {
        auto tx_rx = watch<int>(c.start);
        auto& tx = tx_rx.first;
        auto& rx = tx_rx.second;
        // The closure edits the stored value in place and its result says whether to tell the
        // receivers: from 1 to 1 the version stays 0, from 1 to 5 it becomes 1.
        bool modified = tx.send_if_modified([&](int& v) {
            if (v == c.target) return false;
            v = c.target;
            return true;
        });
        EXPECT_EQ(modified, c.modified);
        EXPECT_EQ(tx.version(), c.modified ? 1u : 0u);
        EXPECT_EQ(rx.has_changed(), c.modified);
        EXPECT_EQ(*rx.borrow(), c.target);
    }
}

TEST(Watch, ChangedReportsAnUnseenVersionBeforeTheClose) {
    auto tx_rx = watch<std::string>("a");
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    // Held in an optional so that reset can destroy the sender, and with it close the channel, at
    // a chosen point.
    std::optional<WatchSender<std::string>> sender(std::move(tx));
    sender->send_replace("b");
    sender.reset();
    EXPECT_TRUE(rx.is_closed());
    EXPECT_TRUE(rx.changed());  // "b" was not seen yet
    EXPECT_EQ(*rx.borrow(), "b");
    EXPECT_FALSE(rx.changed());  // then the close
}

TEST(Watch, BlockingAndTimedChangedOnAPlainThread) {
    testing::ManualClock clock;
    auto tx_rx = watch<int>(0);
    auto& tx = tx_rx.first;
    auto& rx = tx_rx.second;
    auto done_tx_done_rx = oneshot<bool>();
    auto& done_tx = done_tx_done_rx.first;
    auto& done_rx = done_tx_done_rx.second;
    auto done = std::make_shared<OneshotSender<bool>>(std::move(done_tx));
    // The thread gets its own copy of the receiver, still marked at version 0, so it sees the send
    // below whether that comes before or after its wait. The shared_ptr keeps the callable
    // copyable around the moved-in sender.
    auto t = spawn_thread("quilmet-test-watch", [&, rx = rx, done]() mutable {
        (void)std::move(*done).send(rx.changed());
        EXPECT_EQ(rx.changed_until(clock, clock.now() + 1s), std::nullopt);
    });
    tx.send_replace(1);
    EXPECT_EQ(done_rx.recv(), true);
    // The thread must be asleep on the clock first. If the clock moved earlier, the thread would
    // count its 1 s from the new time, and no further advance would end the wait.
    clock.wait_for_sleepers(1);
    clock.advance(1s);
    t.join();
}

TEST(Watch, ChangedWakesWaitersOnSeveralContextsAndReportsTheClose) {
    auto tx_rx = watch<int>(0);
    auto& tx = tx_rx.first;
    asio::io_context io_a;
    asio::io_context io_b;
    std::vector<std::vector<bool>> seen(2);
    std::vector<std::string> threads(2);
    auto waiter = [&](std::size_t i) -> asio::awaitable<void> {
        auto mine = tx.subscribe();
        for (;;) {
            bool changed = co_await mine.async_changed(asio::use_awaitable);
            seen[i].push_back(changed);
            threads[i] = std::string(current_thread_name());
            // The close ends the loop; with no work left, run returns and the thread can be
            // joined.
            if (!changed) co_return;
        }
    };
    asio::co_spawn(io_a, waiter(0), asio::detached);
    asio::co_spawn(io_b, waiter(1), asio::detached);
    // Each coroutine starts and subscribes here, before the send. One that subscribed later would
    // take version 1 as already seen and report only the close.
    io_a.poll();
    io_b.poll();
    auto a = spawn_thread("quilmet-test-a", [&] { io_a.run(); });
    auto b = spawn_thread("quilmet-test-b", [&] { io_b.run(); });
    tx.send_replace(1);
    { auto gone = std::move(tx); }
    a.join();
    b.join();
    for (std::size_t i = 0; i < 2; ++i) {
        // The sender may be gone before a waiter wakes, yet the change still has to be reported
        // ahead of the close.
        ASSERT_FALSE(seen[i].empty());
        EXPECT_EQ(seen[i].back(), false);  // closed at the end
        EXPECT_TRUE(seen[i].front());      // the change came first
    }
    // Each waiter resumes on the thread that runs its own context, not on the sender's.
    EXPECT_EQ(threads[0], "quilmet-test-a");
    EXPECT_EQ(threads[1], "quilmet-test-b");
}

}  // namespace
}  // namespace quilmet::runtime
