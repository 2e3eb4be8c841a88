#pragma once
// The stack's one-shots over the runtime's: a reply slot carrying a message, and wake and stop
// signals carrying nothing. Sending from the reader thread only stores the value and wakes the
// waiter, whose completion runs on its own executor. Destroying an unsent sender closes the
// slot; a send to a receiver that has gone is dropped.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "quilmet/runtime/channel.hpp"

namespace quilmet::hidpp::detail {

struct Signal {};

template <class T>
using OneShotPayload = std::conditional_t<std::is_void_v<T>, Signal, T>;

template <class T>
class OneShotSender {
    using P = OneShotPayload<T>;

public:
    OneShotSender() = default;
    explicit OneShotSender(runtime::OneshotSender<P> s) : s_(std::move(s)) {}

    template <class... V>
    void send(V&&... value) {
        if (!s_) return;
        (void)std::move(*s_).send(P{std::forward<V>(value)...});
        s_.reset();
    }
    // Closes without a value.
    void close() { s_.reset(); }

private:
    std::optional<runtime::OneshotSender<P>> s_;
};

template <class T>
class OneShotReceiver {
    using P = OneShotPayload<T>;

public:
    using Value = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

    OneShotReceiver() = default;
    explicit OneShotReceiver(runtime::OneshotReceiver<P> r) : r_(std::move(r)) {}

    // The value, or nothing when the sender closed or went (or the wait was cancelled).
    // For void: true when a value was sent.
    asio::awaitable<Value> wait() {
        auto [ec, v] = co_await r_->async_recv(asio::experimental::as_tuple(asio::use_awaitable));
        if constexpr (std::is_void_v<T>) {
            co_return !ec && v.has_value();
        } else {
            if (ec || !v) co_return std::nullopt;
            co_return std::optional<T>(std::move(*v));
        }
    }

private:
    std::optional<runtime::OneshotReceiver<P>> r_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto [tx, rx] = runtime::oneshot<OneShotPayload<T>>();
    return {OneShotSender<T>(std::move(tx)), OneShotReceiver<T>(std::move(rx))};
}

}  // namespace quilmet::hidpp::detail
