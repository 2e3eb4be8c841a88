#include "quilmet/runtime/fifo_lock.hpp"

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>

namespace quilmet::runtime {

asio::awaitable<std::optional<FifoLock::Guard>> FifoLock::lock_unless_cancelled() const {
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

asio::awaitable<FifoLock::Guard> FifoLock::lock() const {
    auto waiting = lock_unless_cancelled();
    std::optional<Guard> guard = co_await std::move(waiting);
    if (!guard) throw asio::system_error(asio::error::operation_aborted, "lock wait");
    co_return std::move(*guard);
}

std::optional<FifoLock::Guard> FifoLock::try_lock() const {
    auto permit = permit_->try_acquire(1);
    if (!permit) return std::nullopt;
    return Guard(std::move(*permit));
}

}  // namespace quilmet::runtime
