#pragma once
// The injectable clock: monotonic and wall time, blocking sleeps and waits with a deadline, and
// timers for coroutines (`co_await clock.async_sleep_until(t, asio::use_awaitable)`).

#include <asio/async_result.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <system_error>

#include "quilmet/runtime/detail/wait.hpp"

namespace quilmet::runtime {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// A duration as log fields write it: the largest unit that keeps a whole part ("8s", "1.5s",
// "750ms", "20µs", "0ns"), its fraction without trailing zeros.
std::string duration_text(Duration duration);
// A duration as status lines write it: one rounded decimal, in seconds from one second up
// ("4.0s", "12.3s"), else in milliseconds ("500.0ms").
std::string duration_text_one_decimal(Duration duration);

class Clock {
public:
    virtual ~Clock() = default;

    virtual Instant now() const = 0;
    virtual WallTime wall_now() const = 0;

    // Blocks the calling thread until `signal` is woken (true) or the deadline passes (false).
    virtual bool wait_until(const std::shared_ptr<detail::Signal>& signal, Instant deadline) const = 0;

    // Arranges waiter->wake() once the deadline has passed; false (and nothing arranged) when it
    // already has. Never wakes from inside the call.
    virtual bool notify_at(Instant deadline, detail::WaiterPtr waiter) const = 0;

    // Blocks the calling thread until the deadline.
    void sleep_until(Instant deadline) const { wait_until(std::make_shared<detail::Signal>(), deadline); }
    void sleep_for(Duration duration) const { sleep_until(now() + duration); }

    // Completes with (error_code) on the handler's executor once the deadline passes;
    // operation_aborted when cancelled through the handler's cancellation slot.
    template <class Token>
    auto async_sleep_until(Instant deadline, Token&& token) const {
        return asio::async_initiate<Token, void(std::error_code)>(
            [this](auto handler, Instant at) {
                asio::any_io_executor executor = asio::get_associated_executor(handler, asio::system_executor());
                auto slot = asio::get_associated_cancellation_slot(handler);
                start_timer(at, executor, slot,
                            [h = std::move(handler)](std::error_code ec) mutable { std::move(h)(ec); });
            },
            token, deadline);
    }
    template <class Token>
    auto async_sleep_for(Duration duration, Token&& token) const {
        return async_sleep_until(now() + duration, std::forward<Token>(token));
    }

protected:
    virtual void start_timer(Instant deadline, const asio::any_io_executor& executor, asio::cancellation_slot slot,
                             detail::UniqueFunction<void(std::error_code)> handler) const = 0;
};

// The operating system's clocks.
class RealClock final : public Clock {
public:
    Instant now() const override;
    WallTime wall_now() const override;
    bool wait_until(const std::shared_ptr<detail::Signal>& signal, Instant deadline) const override;
    bool notify_at(Instant deadline, detail::WaiterPtr waiter) const override;  // on a "quilmet-timer" thread

protected:
    void start_timer(Instant deadline, const asio::any_io_executor& executor, asio::cancellation_slot slot,
                     detail::UniqueFunction<void(std::error_code)> handler) const override;
};

// The process-wide real clock.
const Clock& real_clock();

}  // namespace quilmet::runtime
