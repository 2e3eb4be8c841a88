#pragma once
// A clock for code that sleeps on the calling thread: every blocking sleep moves time to its
// deadline at once and is recorded, so a single-threaded test drives a loop of sleeps without a
// second thread. Timers also jump time to their deadline and complete at once.

#include <atomic>
#include <mutex>
#include <vector>

#include "quilmet/runtime/clock.hpp"

namespace quilmet::testing {

class SteppingClock final : public runtime::Clock {
  public:
    SteppingClock();

    runtime::Instant now() const override;
    runtime::WallTime wall_now() const override;
    // Never woken: returns false with time at the deadline.
    bool wait_until(const std::shared_ptr<runtime::detail::Signal>& signal,
                    runtime::Instant deadline) const override;
    bool notify_at(runtime::Instant deadline, runtime::detail::WaiterPtr waiter) const override;

    void advance(runtime::Duration by) const;
    // The blocking sleeps so far, each as the time it moved the clock.
    std::vector<runtime::Duration> sleeps() const;
    void clear_sleeps();

  protected:
    void start_timer(runtime::Instant deadline, const asio::any_io_executor& executor,
                     asio::cancellation_slot slot,
                     runtime::detail::UniqueFunction<void(std::error_code)> handler) const override;

  private:
    void move_to(runtime::Instant deadline) const;

    const runtime::Instant start_;
    const runtime::WallTime wall_start_;
    mutable std::atomic<runtime::Instant::rep> now_;
    mutable std::mutex mutex_;
    mutable std::vector<runtime::Duration> sleeps_;
};

}  // namespace quilmet::testing
