#pragma once
// Drives coroutines on an io_context. The outcome is stored by a handler that runs on the
// io_context itself, so "done after this poll" is exact. (co_spawn needs a default-constructible
// result, which Result is not, so outcomes travel as optionals.)

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quilmet::testing {

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
    auto value = co_await std::move(op);
    co_return std::optional<T>(std::move(value));
}

// The outcome of one spawned coroutine; an exception it throws comes out of the io_context's run.
template <class T>
class Spawned {
public:
    Spawned() : slot_(std::make_shared<std::optional<T>>()) {}
    bool ready() const { return slot_->has_value(); }
    // Checked in every build type: an io_context that ran out of work leaves no outcome.
    T get() {
        if (!ready()) throw std::logic_error("the coroutine has not finished");
        return std::move(**slot_);
    }
    auto handler() {
        return [slot = slot_](std::exception_ptr e, std::optional<T> value) {
            if (e) std::rethrow_exception(e);
            *slot = std::move(value);
        };
    }

private:
    std::shared_ptr<std::optional<T>> slot_;
};

template <class T>
Spawned<T> spawn(asio::io_context& io, asio::awaitable<T> op) {
    Spawned<T> s;
    asio::co_spawn(io, as_optional(std::move(op)), s.handler());
    return s;
}

template <class T>
Spawned<T> spawn(asio::io_context& io, asio::awaitable<T> op, asio::cancellation_slot slot) {
    Spawned<T> s;
    asio::co_spawn(io, as_optional(std::move(op)), asio::bind_cancellation_slot(slot, s.handler()));
    return s;
}

// Runs whatever is ready on the io_context, again, until a pass runs nothing: the coroutines on it
// are then all parked at their waits.
inline void settle(asio::io_context& io) {
    for (;;) {
        io.restart();
        if (io.poll() == 0) return;
    }
}

// Runs one coroutine to completion on a private io_context.
template <class T>
T run_awaitable(asio::awaitable<T> op) {
    asio::io_context io;
    auto s = spawn(io, std::move(op));
    io.run();
    return s.get();
}

}  // namespace quilmet::testing
