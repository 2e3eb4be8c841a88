#pragma once
// A caller's bounded wait on one request that looks at the request first: a result that is
// ready when the deadline passes wins over the deadline. On expiry the request is abandoned
// (cancelled), which withdraws it as the request routine does for a dropped request.
//
// The rule: the request runs on the caller's executor through a wrapper that counts the work it
// has queued there, and a passed deadline takes effect only at a turn where that count is zero.
// A reply already delivered to the request, and every hand-off it leads to, therefore runs
// first; the deadline wins only while the request waits on something outside (the device, a
// lock, parking). No lane and no extra spawn: one small counter per wait.

#include <asio/awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "quilmet/hidpp/clock.hpp"

namespace quilmet::hidpp {

namespace detail {
// Runs `request` against the deadline as above; true when the request finished first.
asio::awaitable<bool> race_request_first(const runtime::Clock& clock, TimePoint deadline,
                                         asio::awaitable<void> request);

template <class T>
asio::awaitable<void> store_result(std::optional<T>& out, asio::awaitable<T> request) {
    out.emplace(co_await std::move(request));
}
}  // namespace detail

// The request's result, or nothing when the deadline came first.
template <class T>
asio::awaitable<std::optional<T>> with_deadline_write_first(const runtime::Clock& clock, TimePoint deadline,
                                                            asio::awaitable<T> request) {
    static_assert(!std::is_void_v<T>, "the request must yield a result");
    std::optional<T> result;
    auto stored = detail::store_result(result, std::move(request));
    auto race = detail::race_request_first(clock, deadline, std::move(stored));
    const bool finished = co_await std::move(race);
    // A request that lost still ends with a value (its cancelled path's); it is not the result.
    if (!finished) co_return std::nullopt;
    co_return result;
}

}  // namespace quilmet::hidpp
