#pragma once
// Supervised workers: a watcher's job runs as its own task under a supervising task, which learns
// of its every end, a panic or a cancellation included, so the watcher always gets exactly one
// end message and never waits for an end that cannot come.

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "quilmet/runtime/task.hpp"

namespace quilmet::agent_core::watchers {

// Runs `worker` as its own task on the current executor and waits for its end. A panic is logged
// by the task ("agent panicked: {}") and comes back as the outcome, never as an exception; by then
// the worker's frame, and everything it held, is gone.
template <class T>
asio::awaitable<runtime::TaskOutcome<T>> join_worker(asio::awaitable<T> worker) {
    auto handle = runtime::spawn_task(co_await asio::this_coro::executor, std::move(worker));
    auto outcome = co_await handle.async_join(asio::use_awaitable);
    { [[maybe_unused]] auto done = std::move(handle); }
    co_return outcome;
}

// Starts `worker`, waits for its end, and sends it with `wrap`; a closed channel loses it.
template <class T, class Sender, class Wrap>
asio::awaitable<void> supervise(asio::awaitable<T> worker, Sender events, Wrap wrap) {
    auto outcome = co_await join_worker(std::move(worker));
    (void)events.send(wrap(std::move(outcome)));
    { [[maybe_unused]] auto last = std::move(events); }
}

}  // namespace quilmet::agent_core::watchers
