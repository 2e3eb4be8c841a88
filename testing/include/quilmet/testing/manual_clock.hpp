#pragma once
// A clock that moves only when a test says so: advance() wakes sleeping threads and fires due
// timers on every io_context; nothing depends on the wall clock.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "quilmet/runtime/clock.hpp"

namespace quilmet::testing {

class ManualClock final : public runtime::Clock {
public:
    // Starts at a fixed instant well past the clock's epoch and at 2026-01-01T00:00:00Z.
    ManualClock();
    ManualClock(runtime::Instant start, runtime::WallTime wall_start);

    runtime::Instant now() const override;
    runtime::WallTime wall_now() const override;
    bool wait_until(const std::shared_ptr<runtime::detail::Signal>& signal, runtime::Instant deadline) const override;
    bool notify_at(runtime::Instant deadline, runtime::detail::WaiterPtr waiter) const override;

    // Moves time forward and wakes every sleeper and timer whose deadline has come.
    void advance(runtime::Duration by);
    void advance_to(runtime::Instant to);

    // Sleepers and timers currently waiting for a deadline.
    std::size_t sleeper_count() const;
    // Blocks until at least `count` are waiting, so a test advances only once they are parked.
    void wait_for_sleepers(std::size_t count) const;

protected:
    void start_timer(runtime::Instant deadline, const asio::any_io_executor& executor, asio::cancellation_slot slot,
                     runtime::detail::UniqueFunction<void(std::error_code)> handler) const override;

private:
    struct Sleeper {
        runtime::Instant deadline;
        runtime::detail::WaiterPtr waiter;
    };
    // False when the deadline has already passed.
    bool add_sleeper(runtime::Instant deadline, runtime::detail::WaiterPtr waiter) const;

    const runtime::Instant start_;
    const runtime::WallTime wall_start_;
    std::atomic<runtime::Instant::rep> now_;
    mutable std::mutex mutex_;
    mutable std::condition_variable sleepers_changed_;
    mutable std::vector<Sleeper> sleepers_;
};

}  // namespace quilmet::testing
