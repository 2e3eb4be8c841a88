/*
 * Tests a gate that tells readers whether device I/O is suspended, built from one sender and
 * receivers that remember the last version they saw. Plain reads answer from the current value,
 * while the two awaitable waits park on an io_context until the sender writes or goes away. The
 * fixture drives those waits step by step: change the gate, poll, then look at what is ready.
 * Changes made between two polls therefore reach a parked waiter as one. The last test runs the
 * same waits on several threads with real blocking.
 */
#include "quilmet/runtime/device_io.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::runtime {
namespace {

using quilmet::testing::spawn;

TEST(DeviceIoGate, EveryReceiverSeesTheLatestValueWithoutWaiting) {
    auto [sender, receiver] = make_device_io_gate();
    auto copy = receiver;
    // A new gate starts resumed, before anything has been sent.
    EXPECT_TRUE(device_io_resumed_now(receiver));
    EXPECT_EQ(sender.receiver_count(), 2U);
    EXPECT_TRUE(set_device_io_suspended(sender, true));
    EXPECT_FALSE(set_device_io_suspended(sender, true));  // unchanged: not sent again
    // The version counts real changes from 0: the first write raised it to 1, the repeated one
    // left it there.
    EXPECT_EQ(sender.version(), 1U);
    EXPECT_FALSE(device_io_resumed_now(receiver));
    EXPECT_FALSE(device_io_resumed_now(copy));
    // The plain read above did not mark the value as seen, so a later change wait on this handle
    // would still report it.
    EXPECT_TRUE(copy.has_changed());
    set_device_io_suspended(sender, false);
    EXPECT_TRUE(device_io_resumed_now(copy));
}

TEST(DeviceIoGate, TheProcessWideGateStartsResumed) {
    EXPECT_TRUE(device_io_resumed_now(subscribe_device_io_gate()));
}

// One writer, two reader handles (one per wait) and an io_context polled by the test.
class DeviceIoGateWaits : public ::testing::Test {
protected:
    DeviceIoGateWaits() {
        auto [tx, rx] = make_device_io_gate();
        // Held in an optional so that a test can destroy the writer early with sender.reset().
        sender.emplace(std::move(tx));
        change_rx.emplace(std::move(rx));
    }
    void suspend(bool suspended) { set_device_io_suspended(*sender, suspended); }
    // Both handles have seen the current value.
    void settle() {
        // resumed_rx stays empty until this runs, so a test that waits on *resumed_rx has to call
        // settle() first.
        resumed_rx.emplace(sender->subscribe());
        change_rx->borrow_and_update();
    }
    void poll() {
        // An io_context that has run out of work is stopped, and a later poll() would return
        // without running anything until restart() clears that.
        io.restart();
        io.poll();
    }

    asio::io_context io;
    std::optional<DeviceIoGateSender> sender;
    std::optional<DeviceIoGateReceiver> change_rx;
    std::optional<DeviceIoGateReceiver> resumed_rx;
};

TEST_F(DeviceIoGateWaits, ResumedNowAnswersAtOnceAndLeavesAnUnseenChangeForTheNextWait) {
    suspend(true);
    suspend(false);  // two changes this handle has not seen
    // Kept to show that waiting for "resumed" does not use up the pending change.
    const auto seen = change_rx->seen_version();
    auto resumed = spawn(io, wait_device_io_resumed(*change_rx));
    poll();
    ASSERT_TRUE(resumed.ready());
    EXPECT_TRUE(resumed.get());
    EXPECT_EQ(change_rx->seen_version(), seen);

    auto change = spawn(io, wait_device_io_change(*change_rx));
    poll();
    ASSERT_TRUE(change.ready());
    EXPECT_EQ(change.get(), std::optional<bool>(true));  // both changes seen as one
}

TEST_F(DeviceIoGateWaits, SuspendedThenResumed) {
    suspend(true);
    settle();
    auto resumed = spawn(io, wait_device_io_resumed(*resumed_rx));
    auto change = spawn(io, wait_device_io_change(*change_rx));
    poll();
    EXPECT_FALSE(resumed.ready());
    EXPECT_FALSE(change.ready());
    suspend(false);
    poll();
    ASSERT_TRUE(resumed.ready() && change.ready());
    EXPECT_TRUE(resumed.get());
    EXPECT_EQ(change.get(), std::optional<bool>(true));
}

// The waiter cannot run between the two writes, as both happen on the test's thread between two
// polls. When it wakes it reads the latest value, which is suspended again.
TEST_F(DeviceIoGateWaits, ABriefResumeBeforeTheWaiterRunsIsOneChangeToSuspended) {
    suspend(true);
    settle();
    auto resumed = spawn(io, wait_device_io_resumed(*resumed_rx));
    auto change = spawn(io, wait_device_io_change(*change_rx));
    poll();
    suspend(false);
    suspend(true);
    poll();
    ASSERT_TRUE(change.ready());
    EXPECT_EQ(change.get(), std::optional<bool>(false));
    // Reporting the change also marked it as seen, so the pair of writes leaves nothing behind for
    // another wait.
    EXPECT_FALSE(change_rx->has_changed());
    EXPECT_FALSE(resumed.ready());  // the fresh read still says suspended
    suspend(false);
    poll();
    ASSERT_TRUE(resumed.ready());
    EXPECT_TRUE(resumed.get());
}

TEST_F(DeviceIoGateWaits, RewritingTheCurrentValueWakesNobody) {
    auto change = spawn(io, wait_device_io_change(*change_rx));
    poll();
    // The gate is already resumed, so this write changes nothing and returns false.
    EXPECT_FALSE(set_device_io_suspended(*sender, false));
    poll();
    EXPECT_FALSE(change.ready());
    suspend(true);
    poll();
    ASSERT_TRUE(change.ready());
    EXPECT_EQ(change.get(), std::optional<bool>(false));
}

TEST_F(DeviceIoGateWaits, TheWriterGoneWhileSuspended) {
    suspend(true);
    settle();
    auto resumed = spawn(io, wait_device_io_resumed(*resumed_rx));
    auto change = spawn(io, wait_device_io_change(*change_rx));
    poll();
    sender.reset();
    poll();
    ASSERT_TRUE(resumed.ready() && change.ready());
    // With the writer gone no resume can come: this wait ends with false, the change wait with an
    // empty optional.
    EXPECT_FALSE(resumed.get());
    EXPECT_EQ(change.get(), std::nullopt);
}

TEST_F(DeviceIoGateWaits, TheWriterGoneAfterAnUnseenChangeReportsItOnceThenNothing) {
    for (bool suspended : {true, false}) {
        SCOPED_TRACE(suspended);
        auto [tx, rx] = make_device_io_gate();
        // A fresh gate is already resumed, so writing false would be no change. The second pass
        // first suspends and marks that as seen, which makes the resume below the unseen change.
        if (!suspended) {
            set_device_io_suspended(tx, true);
            rx.borrow_and_update();
        }
        set_device_io_suspended(tx, suspended);
        { auto gone = std::move(tx); }
        auto first = spawn(io, wait_device_io_change(rx));
        poll();
        ASSERT_TRUE(first.ready());
        // The wait reports "resumed", the opposite of the argument written: suspended = true gives
        // false.
        EXPECT_EQ(first.get(), std::optional<bool>(!suspended));
        auto second = spawn(io, wait_device_io_change(rx));
        poll();
        ASSERT_TRUE(second.ready());
        EXPECT_EQ(second.get(), std::nullopt);
    }
}

// Readers on plain threads and on io_contexts of their own, one writer: every waiter sees the
// resume, and the plain reads never block.
TEST(DeviceIoGate, ReadersOnSeveralThreadsAndIoContexts) {
    auto [sender, receiver] = make_device_io_gate();
    set_device_io_suspended(sender, true);
    constexpr int kContexts = 4;
    std::vector<std::thread> threads;
    std::atomic<int> resumed{0};
    // Counts the threads whose wait has been started, so that the flapping below does not begin
    // before all four are parked.
    std::atomic<int> parked{0};
    for (int i = 0; i < kContexts; ++i) {
        // The capture subscribes on the test's thread, before the new thread starts, so each
        // receiver exists before any of the later writes.
        threads.emplace_back([&, rx = sender.subscribe()]() mutable {
            asio::io_context io;
            auto resumed_wait = spawn(io, wait_device_io_resumed(rx));
            io.poll();
            ++parked;
            io.restart();
            // Blocks this thread until its wait has finished; the get() below relies on that.
            io.run();
            if (resumed_wait.get()) ++resumed;
        });
    }
    std::atomic<bool> stop{false};
    std::thread reader([&, rx = sender.subscribe()] {
        while (!stop.load()) (void)device_io_resumed_now(rx);
    });
    while (parked.load() < kContexts) std::this_thread::yield();
    // Flapping before the final resume; waiters that wake on a suspended value wait on.
    for (int i = 0; i < 50; ++i) set_device_io_suspended(sender, i % 2 == 0);
    // The loop's last pass (i = 49) already leaves the gate resumed, so this write repeats the
    // value. With an odd number of passes it would be the one that releases the waiters.
    set_device_io_suspended(sender, false);
    // Joined before stop is set, so the reader keeps hammering the gate for as long as waiters are
    // running. A waiter that missed the resume would hang here.
    for (auto& t : threads) t.join();
    stop = true;
    reader.join();
    EXPECT_EQ(resumed.load(), kContexts);
}

}  // namespace
}  // namespace quilmet::runtime
