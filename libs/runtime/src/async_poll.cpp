/*
 * A poll that is never ready and drops its waker keeps the coroutine suspended.
 */
#include "quilmet/runtime/async_poll.hpp"

namespace quilmet::runtime {

asio::awaitable<void> pending_until_cancelled() {
    auto never = [](Waker) { return std::optional<int>(); };
    (void)co_await poll_until_ready<int>(std::move(never));
}

}  // namespace quilmet::runtime
