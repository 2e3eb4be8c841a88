#include "quilmet/runtime/fifo_lock.hpp"

#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::runtime {
namespace {

using testing::spawn;

// Takes the lock, notes its name and lets the lock go again; false when the wait was cancelled.
asio::awaitable<bool> take_and_note(std::shared_ptr<FifoLock> lock, std::vector<int>& order, int name) {
    auto guard = co_await lock->lock_unless_cancelled();
    if (!guard) co_return false;
    order.push_back(name);
    co_return true;
}

// The same through the wait that ends its coroutine when cancelled: nothing after it runs.
asio::awaitable<bool> take_or_end(std::shared_ptr<FifoLock> lock, std::vector<int>& order, int name) {
    bool ended = false;
    try {
        auto guard = co_await lock->lock();
        order.push_back(name);
    } catch (const std::system_error& e) {
        ended = e.code() == asio::error::operation_aborted;
    }
    co_return !ended;
}

using Take = asio::awaitable<bool> (*)(std::shared_ptr<FifoLock>, std::vector<int>&, int);

TEST(FifoLockTest, WaitersGetTheLockInArrivalOrder) {
    auto lock = std::make_shared<FifoLock>();
    auto held = lock->try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(lock->try_lock());
    asio::io_context io;
    std::vector<int> order;
    std::vector<testing::Spawned<bool>> waits;
    for (int i = 1; i <= 3; ++i) {
        waits.push_back(spawn(io, take_and_note(lock, order, i)));
        io.poll();  // each in the line before the next arrives
    }
    EXPECT_TRUE(order.empty());
    held.reset();
    io.run();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(lock->try_lock());
}

// A waiter that leaves the line, whether it was already handed the turn or not, passes it on,
// and gets no lock: the checked wait says so, the other ends its coroutine.
TEST(FifoLockTest, ACancelledWaiterPassesItsTurnOn) {
    for (Take take : {&take_and_note, &take_or_end}) {
        for (bool woken_first : {false, true}) {
            const bool checked = take == &take_and_note;
            auto lock = std::make_shared<FifoLock>();
            auto held = lock->try_lock();
            asio::io_context io;
            std::vector<int> order;
            asio::cancellation_signal stop;
            auto first = spawn(io, take(lock, order, 1), stop.slot());
            io.poll();
            auto second = spawn(io, take(lock, order, 2));
            io.poll();
            if (woken_first) held.reset();  // the first is woken but has not run yet
            stop.emit(asio::cancellation_type::terminal);
            if (!woken_first) held.reset();
            io.run();
            EXPECT_FALSE(first.get()) << woken_first << checked;
            EXPECT_TRUE(second.get()) << woken_first << checked;
            EXPECT_EQ(order, std::vector<int>{2}) << woken_first << checked;
            EXPECT_TRUE(lock->try_lock()) << woken_first << checked;
        }
    }
}

// Waiters on a destroyed io_context leave the line; one on another context still gets the lock.
TEST(FifoLockTest, ADestroyedContextsWaitersLeaveTheLine) {
    auto lock = std::make_shared<FifoLock>();
    auto held = lock->try_lock();
    std::vector<int> order;
    asio::io_context survivor;
    {
        asio::io_context doomed;
        auto gone = spawn(doomed, take_and_note(lock, order, 1));
        doomed.poll();
        auto kept = spawn(survivor, take_and_note(lock, order, 2));
        survivor.poll();
        EXPECT_FALSE(gone.ready());
    }
    auto last = spawn(survivor, take_and_note(lock, order, 3));
    held.reset();
    survivor.run();
    EXPECT_EQ(order, (std::vector<int>{2, 3}));
    EXPECT_TRUE(last.get());
}

}  // namespace
}  // namespace quilmet::runtime
