#include "quilmet/hidpp/deadline.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quilmet::hidpp {

namespace detail {

// Enough turns for a delivered reply to finish the request routine's few hand-offs.
constexpr int kSettleTurns = 16;

asio::awaitable<void> deadline_passed(const runtime::Clock& clock, TimePoint deadline) {
    if (!co_await sleep_until(clock, deadline)) co_return;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kSettleTurns; ++i) co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace detail

}  // namespace quilmet::hidpp
