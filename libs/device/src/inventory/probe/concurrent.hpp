#pragma once
// The two ways the probes run their awaits: one bounded by a budget on the pass's clock (the
// operation polled first, so a result ready at the deadline wins), and a list run all at once.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <utility>
#include <vector>

#include "quilmet/hidpp/deadline.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::device::detail {

template <class T>
asio::awaitable<std::optional<T>> within(const runtime::Clock& clock, runtime::Duration budget, asio::awaitable<T> op) {
    co_return co_await hidpp::with_deadline_write_first(clock, clock.now() + budget, std::move(op));
}

// All run at once (a cancelled join cancels them all); the results keep their order.
template <class T>
asio::awaitable<std::vector<T>> join_all(std::vector<asio::awaitable<T>> ops) {
    using namespace asio::experimental::awaitable_operators;
    std::vector<T> out;
    if (ops.empty()) co_return out;
    auto first = std::move(ops.front());
    ops.erase(ops.begin());
    if (ops.empty()) {
        out.push_back(co_await std::move(first));
        co_return out;
    }
    auto rest = join_all(std::move(ops));
    auto [head, tail] = co_await (std::move(first) && std::move(rest));
    out.reserve(tail.size() + 1);
    out.push_back(std::move(head));
    for (auto& t : tail) out.push_back(std::move(t));
    co_return out;
}

}  // namespace quilmet::device::detail
