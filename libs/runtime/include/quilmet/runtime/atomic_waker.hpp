#pragma once
// Wakers and the single waker slot of a waiting operation.
//
// A Waker wakes one pending wait of the runtime (it re-runs that wait's readiness check on the
// wait's own executor). It holds the wait, never what the wait's check captured: whoever drops a
// Waker, even last, releases no resource of the waiting side.
//
// AtomicWaker: register and wake may race from different threads and neither blocks. A wake that
// lands while a registration is in progress wakes the newly registered waker at once.

#include <atomic>
#include <utility>

#include "quilmet/runtime/detail/wait.hpp"

namespace quilmet::runtime {

class Waker {
public:
    Waker() = default;
    explicit Waker(detail::WaiterPtr waiter) : waiter_(std::move(waiter)) {}

    void operator()() const {
        if (waiter_) waiter_->wake();
    }
    explicit operator bool() const noexcept { return waiter_ != nullptr; }

private:
    detail::WaiterPtr waiter_;
};

class AtomicWaker {
public:
    void register_waker(Waker waker) {
        unsigned expected = kWaiting;
        if (state_.compare_exchange_strong(expected, kRegistering, std::memory_order_acquire)) {
            waker_ = std::move(waker);
            expected = kRegistering;
            if (!state_.compare_exchange_strong(expected, kWaiting, std::memory_order_acq_rel)) {
                // A wake arrived meanwhile (state is registering|waking): honour it now.
                Waker taken = std::exchange(waker_, Waker());
                state_.store(kWaiting, std::memory_order_release);
                taken();
            }
        } else {
            // Being woken right now: the caller must poll again.
            waker();
        }
    }

    void wake() { take()(); }

    // Takes the registered waker out without waking it (an empty one when none is registered or a
    // wake is under way).
    Waker take() {
        auto previous = state_.fetch_or(kWaking, std::memory_order_acq_rel);
        if (previous != kWaiting) return Waker();
        Waker w = std::exchange(waker_, Waker());
        state_.fetch_and(~kWaking, std::memory_order_release);
        return w;
    }

private:
    static constexpr unsigned kWaiting = 0;
    static constexpr unsigned kRegistering = 1;
    static constexpr unsigned kWaking = 2;
    std::atomic<unsigned> state_{kWaiting};
    Waker waker_;
};

}  // namespace quilmet::runtime
