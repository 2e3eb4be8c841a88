/*
 * A clock on which nobody waits: each wait or timer moves the time to its deadline at once.
 * wait_until also notes how long the caller would have slept, which tests read through sleeps. The
 * time is an atomic that only moves forward, while the mutex guards just the list of sleeps.
 */
#include "quilmet/testing/stepping_clock.hpp"

#include <asio/post.hpp>

namespace quilmet::testing {

using runtime::Instant;

SteppingClock::SteppingClock()
    : start_(Instant{} + std::chrono::hours(24 * 1000)),
      wall_start_(runtime::WallTime{} + std::chrono::seconds(1767225600)),
      now_(start_.time_since_epoch().count()) {}

Instant SteppingClock::now() const {
    return Instant(Instant::duration(now_.load(std::memory_order_acquire)));
}

runtime::WallTime SteppingClock::wall_now() const {
    return wall_start_ + std::chrono::duration_cast<runtime::WallTime::duration>(now() - start_);
}

void SteppingClock::move_to(Instant deadline) const {
    auto current = now_.load(std::memory_order_acquire);
    // A failed exchange reloads current, so if another thread has moved past the deadline
    // meanwhile, the loop ends without setting the time back.
    while (deadline.time_since_epoch().count() > current &&
           !now_.compare_exchange_weak(current, deadline.time_since_epoch().count(),
                                       std::memory_order_acq_rel)) {
    }
}

bool SteppingClock::wait_until(const std::shared_ptr<runtime::detail::Signal>&, Instant deadline) const {
    const auto before = now();
    {
        std::lock_guard lock(mutex_);
        // At 10 s, a deadline of 12 s is noted as 2 s and one of 9 s as zero, never as a negative
        // length.
        sleeps_.push_back(deadline > before ? deadline - before : runtime::Duration::zero());
    }
    move_to(deadline);
    // False means the deadline came rather than the signal, which is not looked at.
    return false;
}

bool SteppingClock::notify_at(Instant deadline, runtime::detail::WaiterPtr) const {
    move_to(deadline);
    // False tells the caller that the deadline is reached and the waiter was not kept.
    return false;
}

void SteppingClock::advance(runtime::Duration by) const {
    move_to(now() + by);
}

std::vector<runtime::Duration> SteppingClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

void SteppingClock::clear_sleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
}

void SteppingClock::start_timer(Instant deadline, const asio::any_io_executor& executor,
                                asio::cancellation_slot,
                                runtime::detail::UniqueFunction<void(std::error_code)> handler) const {
    move_to(deadline);
    // Posted rather than called, so that the handler does not run inside start_timer.
    asio::post(executor, [h = std::move(handler)]() mutable { h(std::error_code()); });
}

}  // namespace quilmet::testing
