#include "quilmet/runtime/async_poll.hpp"

#include <memory>

namespace quilmet::runtime {

asio::awaitable<void> pending_until_cancelled() {
    // The parked waker keeps the wait alive until it ends; the wait's end drops the poll and with
    // it the waker.
    auto parked = std::make_shared<Waker>();
    auto poll = [parked](Waker waker) -> std::optional<int> {
        *parked = std::move(waker);
        return std::nullopt;
    };
    (void)co_await poll_until_ready<int>(std::move(poll));
}

}  // namespace quilmet::runtime
