#include "quilmet/runtime/fifo_lock.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <system_error>

namespace quilmet::runtime {

asio::awaitable<std::optional<FifoLock::Guard>> FifoLock::lock() {
    auto self = shared_from_this();
    std::error_code ec;
    // Named, not temporaries of the co_await expression: g++ 12 destroys those twice.
    auto poll = [self](const detail::WaiterPtr& waiter) -> std::optional<std::optional<Guard>> {
        auto guard = self->poll(waiter);
        if (!guard) return std::nullopt;
        return std::optional<std::optional<Guard>>(std::in_place, std::move(guard));
    };
    auto on_abort = [self] { self->pass_turn(); };
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    std::optional<Guard> guard =
        co_await detail::async_wait<std::optional<Guard>>(token, std::move(poll), std::move(on_abort));
    if (ec) co_return std::nullopt;
    co_return guard;
}

std::optional<FifoLock::Guard> FifoLock::try_lock() {
    std::lock_guard lock(mutex_);
    std::erase_if(line_, [](const detail::WaiterPtr& w) { return w->retired(); });
    if (locked_ || !line_.empty()) return std::nullopt;
    locked_ = true;
    return Guard(shared_from_this());
}

std::optional<FifoLock::Guard> FifoLock::poll(const detail::WaiterPtr& waiter) {
    std::lock_guard lock(mutex_);
    std::erase_if(line_, [](const detail::WaiterPtr& w) { return w->retired(); });
    if (!locked_ && (line_.empty() || line_.front() == waiter)) {
        if (!line_.empty()) line_.pop_front();
        locked_ = true;
        return Guard(shared_from_this());
    }
    if (std::find(line_.begin(), line_.end(), waiter) == line_.end()) line_.push_back(waiter);
    return std::nullopt;
}

detail::WaiterPtr FifoLock::next_to_wake() {
    std::erase_if(line_, [](const detail::WaiterPtr& w) { return w->retired(); });
    if (locked_ || line_.empty()) return nullptr;
    return line_.front();
}

void FifoLock::unlock() {
    {
        std::lock_guard lock(mutex_);
        locked_ = false;
    }
    pass_turn();
}

void FifoLock::pass_turn() {
    detail::WaiterPtr next;
    {
        std::lock_guard lock(mutex_);
        next = next_to_wake();
    }
    if (next) next->wake();
}

}  // namespace quilmet::runtime
