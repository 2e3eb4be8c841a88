/*
 * Tests an executor that runs ready work in a lane on top of an io_context and holds back work
 * posted through when_idle() until the lane has nothing else to do. Ready work may post itself
 * again or be woken from another thread, and still goes ahead of the idle work. The last test
 * checks that destroying the context frees whatever is still queued.
 */
#include "quilmet/runtime/lane.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quilmet/runtime/channel.hpp"

namespace quilmet::runtime {
namespace {

// Hands itself on `hops` times before it notes its name.
void chain(const LaneExecutor& lane, std::vector<std::string>& order, std::string name, int hops) {
    if (hops == 0) {
        order.push_back(std::move(name));
        return;
    }
    // The lane and the order list are captured by reference, so both must outlive the run of the
    // io_context.
    asio::post(lane, [&lane, &order, name = std::move(name), hops]() mutable { chain(lane, order, std::move(name), hops - 1); });
}

TEST(LaneTest, IdleWorkWaitsForEveryHandOffOfTheReadyWork) {
    asio::io_context io;
    const auto lane = LaneExecutor::create(io.get_executor());
    std::vector<std::string> order;
    // Posted before the chains on purpose: plain posting order would put "idle" first.
    asio::post(lane.when_idle(), [&] { order.push_back("idle"); });
    chain(lane, order, "short", 1);
    chain(lane, order, "long", 12);
    // Outer work interleaves with the lane's turns; it does not count as the lane's.
    asio::post(io, [&] { order.push_back("outer"); });
    io.run();
    // "short" is noted on its first turn and "long" on its twelfth, and "idle" still waits for
    // both.
    EXPECT_EQ(order, (std::vector<std::string>{"short", "outer", "long", "idle"}));
}

asio::awaitable<void> receive_then_note(Receiver<int>& rx, std::vector<std::string>& order) {
    auto v = co_await rx.async_recv(asio::use_awaitable);
    if (v) order.push_back("value " + std::to_string(*v));
}

TEST(LaneTest, AWakeUpFromAnotherThreadBeforeTheIdleTurnRunsFirst) {
    asio::io_context io;
    const auto lane = LaneExecutor::create(io.get_executor());
    auto ends = channel<int>(1);
    auto& tx = ends.first;
    auto& rx = ends.second;
    std::vector<std::string> order;
    asio::co_spawn(lane, receive_then_note(rx, order), asio::detached);
    io.poll();  // parked on the channel: the lane has nothing to run
    // Joining at once means the value has been sent before the idle work is posted.
    std::thread([&tx] { (void)tx.try_send(7); }).join();
    asio::post(lane.when_idle(), [&] { order.push_back("idle"); });
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"value 7", "idle"}));
}

TEST(LaneTest, ADestroyedContextDropsTheQueuedWork) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    {
        asio::io_context io;
        const auto lane = LaneExecutor::create(io.get_executor());
        asio::post(lane, [h = std::move(held)] { ++*h; });
        // The queued handler keeps a copy of the lane that queues it, so the context's destruction
        // has to break that cycle.
        asio::post(lane.when_idle(), [lane] {});  // holds the lane itself
    }
    // The context was never run, so the counter can only be gone because the queued handler that
    // owned it was destroyed.
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace quilmet::runtime
