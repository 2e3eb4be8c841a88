#pragma once
// The single waker slot of a waiting operation: register and wake may race from different
// threads and neither blocks. A wake that lands while a registration is in progress wakes the
// newly registered waker at once.

#include <atomic>
#include <functional>
#include <utility>

namespace quilmet::korvane {

class AtomicWaker {
public:
    using Waker = std::function<void()>;

    void register_waker(Waker waker) {
        unsigned expected = kWaiting;
        if (state_.compare_exchange_strong(expected, kRegistering, std::memory_order_acquire)) {
            waker_ = std::move(waker);
            expected = kRegistering;
            if (!state_.compare_exchange_strong(expected, kWaiting, std::memory_order_acq_rel)) {
                // A wake arrived meanwhile (state is registering|waking): honour it now.
                Waker taken = std::move(waker_);
                waker_ = nullptr;
                state_.store(kWaiting, std::memory_order_release);
                if (taken) taken();
            }
        } else if (waker) {
            // Being woken right now: the caller must poll again.
            waker();
        }
    }

    void wake() {
        if (auto w = take()) w();
    }

    Waker take() {
        auto previous = state_.fetch_or(kWaking, std::memory_order_acq_rel);
        if (previous != kWaiting) return nullptr;
        Waker w = std::move(waker_);
        waker_ = nullptr;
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

}  // namespace quilmet::korvane
