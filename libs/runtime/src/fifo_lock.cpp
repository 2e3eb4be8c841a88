#include "quilmet/runtime/fifo_lock.hpp"

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>

namespace quilmet::runtime {

asio::awaitable<std::optional<FifoLock::Guard>> FifoLock::lock() const {
    if (auto now = try_lock()) co_return now;
    auto semaphore = permit_;  // the wait keeps the line alive, not the lock object
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    SemaphorePermit permit = co_await semaphore->async_acquire(1, token);
    if (ec) co_return std::nullopt;
    // Granted, but cancelled before it ran: the turn goes on to the next in line.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    co_return Guard(std::move(permit));
}

std::optional<FifoLock::Guard> FifoLock::try_lock() const {
    auto permit = permit_->try_acquire(1);
    if (!permit) return std::nullopt;
    return Guard(std::move(*permit));
}

}  // namespace quilmet::runtime
