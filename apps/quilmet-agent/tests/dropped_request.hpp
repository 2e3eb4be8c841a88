#pragma once
// A method's handler dropped, as a request task is when its client cancels or its deadline passes,
// while it waits in line for the orchestrator's mutex.

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <system_error>

#include "quilmet/runtime/fifo_lock.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::agent::testing_support {

// True when the handler came to a reply; false when it ended at the cancelled wait, so that its
// task has nothing to send.
template <class Reply>
asio::awaitable<bool> came_to_a_reply(asio::awaitable<Reply> handler) {
    bool dropped = false;
    try {
        auto reply = co_await std::move(handler);
        (void)reply;
    } catch (const std::system_error& e) {
        if (e.code() != asio::error::operation_aborted) throw;
        dropped = true;
    }
    co_return !dropped;
}

// Holds `mutex`, runs `handler` on `io` until it waits for the mutex, cancels it there and then lets
// the mutex go. Whether the handler still came to a reply; nothing when it never waited in line or
// never ended.
template <class Reply>
std::optional<bool> drop_while_waiting_for(asio::io_context& io, const runtime::FifoLock& mutex,
                                           asio::awaitable<Reply> handler) {
    using namespace std::chrono_literals;
    auto held = mutex.try_lock();
    if (!held) return std::nullopt;
    asio::cancellation_signal stop;
    auto done = quilmet::testing::spawn(io, came_to_a_reply(std::move(handler)), stop.slot());
    // Work of other threads (a device's answer) comes back to `io` in real time.
    for (int i = 0; i < 5000 && mutex.waiter_count() == 0 && !done.ready(); ++i) {
        io.restart();
        io.run_one_for(2ms);
    }
    if (mutex.waiter_count() != 1) return std::nullopt;
    stop.emit(asio::cancellation_type::terminal);
    held.reset();
    for (int i = 0; i < 5000 && !done.ready(); ++i) {
        io.restart();
        io.run_one_for(2ms);
    }
    if (!done.ready()) return std::nullopt;
    return done.get();
}

}  // namespace quilmet::agent::testing_support
