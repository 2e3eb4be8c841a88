/*
 * Runs coroutines as tasks on an io_context and reads each outcome through its join handle: a
 * value, a panic with its message, or a cancel. A task makes progress only while the test drives
 * its context with poll or run. Sleeps hang on a manual clock that these tests do not advance, so
 * a sleeping task ends by an abort or by the loss of its context.
 */
#include "quilmet/runtime/task.hpp"

#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "quilmet/runtime/panic.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::runtime {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> answer() { co_return 42; }
asio::awaitable<int> explode() {
    throw std::runtime_error("task broke");
    // Not reached, but it makes the function a coroutine, so the throw happens when the task runs
    // and not at the call.
    co_return 0;
}

TEST(Task, TellsCompletedPanickedAndCancelledApart) {
    std::vector<std::string> panics;
    ScopedPanicHook hook([&](const PanicInfo& info) { panics.push_back(panic_text(info)); });
    testing::ManualClock clock;
    asio::io_context io;
    auto done = spawn_task(io.get_executor(), answer());
    auto broke = spawn_task(io.get_executor(), explode());
    auto sleep_long = [&]() -> asio::awaitable<int> {  // named: the coroutine uses its captures
        co_await clock.async_sleep_for(1h, asio::use_awaitable);
        co_return 1;
    };
    auto stuck = spawn_task(io.get_executor(), sleep_long());
    // poll runs what is ready and returns: the sleeper stops at its co_await and has no outcome
    // yet.
    io.poll();
    EXPECT_FALSE(stuck.try_join());
    stuck.abort();
    // This thread alone drives the context, so the abort is worked off here before the joins.
    io.run();

    auto ok = done.join();
    ASSERT_TRUE(std::holds_alternative<TaskCompleted<int>>(ok));
    EXPECT_EQ(std::get<TaskCompleted<int>>(ok).value, 42);
    auto panicked = broke.join();
    ASSERT_TRUE(std::holds_alternative<TaskPanicked>(panicked));
    EXPECT_EQ(std::get<TaskPanicked>(panicked).message, "task broke");
    EXPECT_TRUE(std::holds_alternative<TaskCancelled>(stuck.join()));
    // One panic; a cancel is not one.
    EXPECT_EQ(panics, std::vector<std::string>{"panicked at an unknown location:\ntask broke"});
}

TEST(Task, ATaskDroppedWithItsContextIsCancelled) {
    testing::ManualClock clock;
    std::optional<JoinHandle<void>> handle;
    auto sleep = [&]() -> asio::awaitable<void> { co_await clock.async_sleep_for(1s, asio::use_awaitable); };
    {
        asio::io_context io;
        handle.emplace(spawn_task(io.get_executor(), sleep()));
        io.poll();
    }
    // The block destroyed the context with the task still asleep; the join must report that
    // instead of waiting for it.
    EXPECT_TRUE(std::holds_alternative<TaskCancelled>(handle->join()));
}

TEST(Task, AnotherContextAwaitsTheOutcome) {
    asio::io_context worker;
    asio::io_context waiter;
    auto handle = spawn_task(worker.get_executor(), answer());
    std::optional<int> seen;
    asio::co_spawn(
        waiter,
        [&]() -> asio::awaitable<void> {
            auto outcome = co_await handle.async_join(asio::use_awaitable);
            if (auto* c = std::get_if<TaskCompleted<int>>(&outcome)) seen = c->value;
        },
        asio::detached);
    // The order matters: the waiter suspends in async_join first, the worker then finishes the
    // task, and the last run resumes the waiter on its own context.
    waiter.poll();
    worker.run();
    waiter.run();
    EXPECT_EQ(seen, 42);
    EXPECT_TRUE(handle.is_finished() || seen);
}

}  // namespace
}  // namespace quilmet::runtime
