#include "quilmet/hidpp/deadline.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quilmet/runtime/lane.hpp"

namespace quilmet::hidpp {

namespace detail {

namespace {

asio::awaitable<void> deadline_passed(runtime::LaneExecutor lane, const runtime::Clock& clock, TimePoint deadline) {
    // Named, not temporaries of the co_await expressions: g++ 12 destroys those twice.
    auto sleep = sleep_until(clock, deadline);
    if (!co_await std::move(sleep)) co_return;
    auto idle = runtime::async_when_idle(lane, asio::use_awaitable);
    co_await std::move(idle);
}

asio::awaitable<bool> race_on_lane(runtime::LaneExecutor lane, const runtime::Clock& clock, TimePoint deadline,
                                   asio::awaitable<void> request) {
    using namespace asio::experimental::awaitable_operators;
    auto passed = deadline_passed(lane, clock, deadline);
    auto either = std::move(request) || std::move(passed);
    auto raced = co_await std::move(either);
    co_return raced.index() == 0;
}

}  // namespace

asio::awaitable<bool> race_request_first(const runtime::Clock& clock, TimePoint deadline,
                                         asio::awaitable<void> request) {
    auto lane = runtime::LaneExecutor::create(co_await asio::this_coro::executor);
    auto race = race_on_lane(lane, clock, deadline, std::move(request));
    auto on_lane = asio::co_spawn(lane, std::move(race), asio::use_awaitable);
    co_return co_await std::move(on_lane);
}

}  // namespace detail

}  // namespace quilmet::hidpp
