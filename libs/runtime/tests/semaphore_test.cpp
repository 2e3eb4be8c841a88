/*
 * Tests a counting semaphore whose waiters queue in order: the one at the head collects free
 * permits until it has enough, and later requests wait behind it even if they would fit. Grants
 * are delivered through the executor bound to each request, so a context must be run or polled
 * before its waiter sees the permit. A SemaphorePermit gives its permits back when released or
 * destroyed. Each test ends by checking that the full count is back, which would show up a lost
 * permit.
 */
#include "quilmet/runtime/semaphore.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "quilmet/runtime/thread.hpp"

namespace quilmet::runtime {
namespace {

// One acquisition spawned on `io`; keeps the permit it gets until the test drops it.
struct Acquirer {
    std::optional<SemaphorePermit> permit;
    bool aborted = false;
    asio::cancellation_signal cancel;

    // The completion writes through this, so an Acquirer must stay in place until its request has
    // finished or been dropped. The completion runs on io, and emitting cancel aborts the wait.
    void start(asio::io_context& io, std::shared_ptr<Semaphore> semaphore, std::uint32_t count) {
        semaphore->async_acquire(count, asio::bind_cancellation_slot(
                                            cancel.slot(), asio::bind_executor(io, [this](std::error_code ec,
                                                                                          SemaphorePermit p) {
                                                if (ec) {
                                                    aborted = true;
                                                } else {
                                                    permit = std::move(p);
                                                }
                                            })));
    }
    bool granted() const { return permit.has_value(); }
};

TEST(Semaphore, ALaterRequestWaitsBehindAQueuedOneEvenWithPermitsFree) {
    asio::io_context io;
    auto semaphore = Semaphore::create(4);
    auto held = semaphore->try_acquire(2);
    ASSERT_TRUE(held);

    Acquirer big;
    Acquirer small;
    // Two of the four permits are free: big takes both towards its 4 and waits for two more, so
    // small's request for 1 stays behind it.
    big.start(io, semaphore, 4);
    small.start(io, semaphore, 1);
    io.poll();
    EXPECT_FALSE(big.granted());
    EXPECT_FALSE(small.granted());
    EXPECT_EQ(semaphore->available_permits(), 0u);  // the head has collected the two free ones
    EXPECT_FALSE(semaphore->try_acquire(1));        // and nobody may jump the queue

    held->release();
    io.poll();
    EXPECT_TRUE(big.granted());
    EXPECT_FALSE(small.granted());
    big.permit.reset();
    io.poll();
    EXPECT_TRUE(small.granted());
    small.permit.reset();
    EXPECT_EQ(semaphore->available_permits(), 4u);
    EXPECT_EQ(semaphore->waiter_count(), 0u);
}

TEST(Semaphore, ACancelledWaitLeavesTheQueueAndGivesBackWhatItCollected) {
    struct Case {
        const char* name;
        bool cancel_head;
    };
    for (const auto& c : {Case{"head", true}, Case{"behind the head", false}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto semaphore = Semaphore::create(3);
        auto held = semaphore->try_acquire(2);
        Acquirer first;
        Acquirer second;
        Acquirer third;
        // Of 3 permits 2 are held, so first collects the free one and needs two more, while second
        // and third wait with nothing.
        first.start(io, semaphore, 3);
        second.start(io, semaphore, 3);
        third.start(io, semaphore, 1);
        io.poll();
        ASSERT_EQ(semaphore->waiter_count(), 3u);

        auto& cancelled = c.cancel_head ? first : second;
        cancelled.cancel.emit(asio::cancellation_type::terminal);
        io.poll();
        EXPECT_TRUE(cancelled.aborted);
        EXPECT_FALSE(cancelled.granted());
        EXPECT_EQ(semaphore->waiter_count(), 2u);
        if (c.cancel_head) {
            // The permit it had collected went on to the next head, which still misses two.
            EXPECT_EQ(semaphore->available_permits(), 0u);
        }
        // With the head cancelled, second already has 1 and these 2 complete its 3; otherwise
        // first is completed the same way. third must still wait, because all 3 are then in use.
        held->release();
        io.poll();
        auto& next = c.cancel_head ? second : first;
        EXPECT_TRUE(next.granted());
        next.permit.reset();
        io.poll();
        EXPECT_TRUE(third.granted());
        third.permit.reset();
        EXPECT_EQ(semaphore->available_permits(), 3u);
        EXPECT_EQ(semaphore->waiter_count(), 0u);
    }
}

TEST(Semaphore, GrantsLandOnEachWaitersOwnContextThread) {
    auto semaphore = Semaphore::create(1);
    auto held = semaphore->try_acquire(1);
    constexpr int kContexts = 3;
    std::vector<std::unique_ptr<asio::io_context>> ios;
    // Sized in advance, so each thread writes only its own element and no growth moves the others.
    std::vector<std::thread::id> io_threads(kContexts);
    std::vector<std::thread::id> granted_on(kContexts);
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kContexts; ++i) ios.push_back(std::make_unique<asio::io_context>());
    for (int i = 0; i < kContexts; ++i) {
        semaphore->async_acquire(1, asio::bind_executor(*ios[i], [&, i](std::error_code ec, SemaphorePermit p) {
                                     ASSERT_FALSE(ec);
                                     granted_on[i] = std::this_thread::get_id();
                                     ++granted;
                                     p.release();  // hands the permit to the next context's waiter
                                 }));
    }
    for (int i = 0; i < kContexts; ++i) {
        threads.emplace_back([&, i] {
            io_threads[i] = std::this_thread::get_id();
            ios[i]->run();  // returns once its waiter has been served
        });
    }
    held->release();  // from the test thread
    for (auto& t : threads) t.join();
    EXPECT_EQ(granted.load(), kContexts);
    // Both vectors are indexed by context, so equality means that each grant ran on its own
    // context's thread, not on the thread that released the permit.
    EXPECT_EQ(granted_on, io_threads);
    EXPECT_EQ(semaphore->available_permits(), 1u);
}

// Tells that a coroutine frame has gone.
struct SetWhenDestroyed {
    bool& set;
    ~SetWhenDestroyed() { set = true; }
};

TEST(Semaphore, DestroyingAContextDropsItsWaitsAndTheirPermits) {
    auto semaphore = Semaphore::create(2);
    auto held = semaphore->try_acquire(1);
    // The flags are declared outside the block because destroying the contexts at its end destroys
    // the coroutine frames, and those write to them.
    bool dropped_queued = false;
    bool dropped_granted = false;
    {
        asio::io_context granted_io;
        asio::io_context queued_io;
        // Granted at once, but its completion never runs: the permit must come back.
        asio::co_spawn(
            granted_io,
            [&]() -> asio::awaitable<void> {
                SetWhenDestroyed flag{dropped_granted};
                auto permit = co_await semaphore->async_acquire(1, asio::use_awaitable);
                ADD_FAILURE() << "a dropped context ran its completion";
            },
            asio::detached);
        granted_io.poll_one();  // starts the coroutine; the grant is posted, not run
        // Queued with the one free permit collected.
        asio::co_spawn(
            queued_io,
            [&]() -> asio::awaitable<void> {
                SetWhenDestroyed flag{dropped_queued};
                auto permit = co_await semaphore->async_acquire(2, asio::use_awaitable);
                ADD_FAILURE() << "the queued wait was granted";
            },
            asio::detached);
        queued_io.poll();
        // Only the request for two still counts as waiting; the granted one has left the queue
        // though its completion has not run.
        ASSERT_EQ(semaphore->waiter_count(), 1u);
    }
    EXPECT_TRUE(dropped_granted);
    EXPECT_TRUE(dropped_queued);
    EXPECT_EQ(semaphore->waiter_count(), 0u);
    held->release();
    // 1 from held plus 1 from the grant that was never delivered.
    EXPECT_EQ(semaphore->available_permits(), 2u);
}

TEST(Semaphore, ManyThreadsNeverHoldMoreThanThereIs) {
    constexpr std::uint32_t kPermits = 3;
    constexpr int kThreads = 6;
    constexpr int kRounds = 200;
    auto semaphore = Semaphore::create(kPermits);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(spawn_thread("sem-test", [&, t] {
            asio::io_context io;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    for (int i = 0; i < kRounds; ++i) {
                        // Requests cycle through 1, 2 and 3 permits, shifted by thread: for t = 4
                        // and i = 0 it is 1 + 4 % 3 = 2. None asks for more than kPermits.
                        auto count = static_cast<std::uint32_t>(1 + (i + t) % kPermits);
                        auto permit = co_await acquire_owned(semaphore, count);
                        int now = inside.fetch_add(static_cast<int>(count)) + static_cast<int>(count);
                        int seen = most.load();
                        // Raises the maximum without a lock: a failed exchange reloads seen, and
                        // the loop ends once the stored value is at least now.
                        while (now > seen && !most.compare_exchange_weak(seen, now)) {
                        }
                        // Counted down before permit is destroyed at the end of the round; the
                        // other way round, another thread could enter first and inside could pass
                        // 3 although the semaphore had kept its limit.
                        inside.fetch_sub(static_cast<int>(count));
                    }
                },
                asio::detached);
            io.run();
        }));
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(most.load(), static_cast<int>(kPermits));
    EXPECT_EQ(semaphore->available_permits(), kPermits);
    EXPECT_EQ(semaphore->waiter_count(), 0u);
}

}  // namespace
}  // namespace quilmet::runtime
