#pragma once
// A caller's bounded wait on one request that looks at the request first: a result that is
// ready when the deadline passes wins over the deadline. On expiry the request is abandoned
// (cancelled), which withdraws it as the request routine does for a dropped request.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "quilmet/hidpp/clock.hpp"

namespace quilmet::hidpp {

namespace detail {
// Completes once the deadline has passed and the executor has had a few turns, so that a result
// already delivered to the request (its completion queued behind the timer's) finishes first.
asio::awaitable<void> deadline_passed(const runtime::Clock& clock, TimePoint deadline);
}  // namespace detail

// The request's result, or nothing when the deadline came first.
template <class T>
asio::awaitable<std::optional<T>> with_deadline_write_first(const runtime::Clock& clock, TimePoint deadline,
                                                            asio::awaitable<T> request) {
    static_assert(!std::is_void_v<T>, "the request must yield a result");
    using namespace asio::experimental::awaitable_operators;
    auto raced = co_await (std::move(request) || detail::deadline_passed(clock, deadline));
    if (raced.index() == 0) co_return std::optional<T>(std::get<0>(std::move(raced)));
    co_return std::nullopt;
}

}  // namespace quilmet::hidpp
