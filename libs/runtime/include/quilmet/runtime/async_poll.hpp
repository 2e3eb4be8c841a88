#pragma once
// Awaiting a readiness check from an asio coroutine: `poll(waker)` either answers a value or
// registers `waker` and answers nothing; every wake runs poll again on the awaiting coroutine's
// executor, until it answers. Built on the runtime's one asynchronous wait, so a cancelled wait
// ends at once with nothing, and destroying the io_context drops a pending wait with its poll.
// The poll's captures are released on the awaiting executor (or where the context is destroyed),
// never by the thread that wakes the wait.

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <system_error>
#include <utility>

#include "quilmet/runtime/atomic_waker.hpp"
#include "quilmet/runtime/detail/wait.hpp"

namespace quilmet::runtime {

namespace detail {

// The poll holds its own wait while it is pending, so a wait stays alive even where nobody else
// keeps its waker; the wait's end drops the poll, and with it that hold.
template <class R, class Poll>
auto as_wait_poll(Poll poll) {
    return [poll = std::move(poll), pending = WaiterPtr()](const WaiterPtr& waiter) mutable
           -> std::optional<std::optional<R>> {
        pending = waiter;
        std::optional<R> ready = poll(Waker(waiter));
        if (!ready) return std::nullopt;
        return std::optional<std::optional<R>>(std::in_place, std::move(ready));
    };
}

}  // namespace detail

// Awaits `poll`; nothing when the wait was cancelled.
template <class R, class Poll>
asio::awaitable<std::optional<R>> poll_until_ready(Poll poll) {
    std::error_code ec;
    // Named, not temporaries of the co_await expression: g++ 12 destroys those twice.
    auto wait_poll = detail::as_wait_poll<R>(std::move(poll));
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    std::optional<R> result = co_await detail::async_wait<std::optional<R>>(token, std::move(wait_poll));
    if (ec) co_return std::nullopt;
    co_return result;
}

// A wait that only cancellation (or the end of its context) ends; it always yields nothing.
asio::awaitable<void> pending_until_cancelled();

}  // namespace quilmet::runtime
