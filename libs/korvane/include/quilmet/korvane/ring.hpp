#pragma once
// A bounded lock-free multi-producer multi-consumer ring with a sequence stamp per slot.
// Producers and consumers claim an index with a compare-and-swap and publish the slot by storing
// its stamp with release order. No lock is ever taken, so the HID callbacks never block on a
// reader. push_displacing() makes room by dropping the oldest element instead of failing.

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace quilmet::korvane {

namespace detail {
// Spins 1, 2, 4 ... 64 rounds; past `yield_after` steps it yields the processor instead.
class Backoff {
public:
    explicit Backoff(unsigned yield_after = ~0U) : yield_after_(yield_after) {}
    void snooze() {
        if (step_ >= yield_after_) {
            sched_yield();
            return;
        }
        for (unsigned i = 0; i < rounds_; ++i) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            asm volatile("yield");
#endif
        }
        if (rounds_ < 64) rounds_ *= 2;
        ++step_;
    }

private:
    unsigned rounds_ = 1;
    unsigned step_ = 0;
    unsigned yield_after_;
};
}  // namespace detail

template <class T>
class BoundedRing {
public:
    // The stamps need at least two slots to tell a full slot from a free one.
    explicit BoundedRing(std::size_t capacity)
        : capacity_(capacity < 2 ? 2 : capacity), slots_(new Slot[capacity_]) {
        for (std::size_t i = 0; i < capacity_; ++i) slots_[i].stamp.store(i, std::memory_order_relaxed);
    }
    BoundedRing(const BoundedRing&) = delete;
    BoundedRing& operator=(const BoundedRing&) = delete;

    std::size_t capacity() const { return capacity_; }

    // Appends; when the ring is full the value comes back unchanged.
    std::optional<T> try_push(T value) {
        detail::Backoff cas_backoff;
        detail::Backoff wait_backoff(7);
        auto pos = tail_.load(std::memory_order_relaxed);
        for (;;) {
            auto& slot = slots_[pos % capacity_];
            auto stamp = slot.stamp.load(std::memory_order_acquire);
            auto diff = static_cast<std::intptr_t>(stamp) - static_cast<std::intptr_t>(pos);
            if (diff == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    slot.value.emplace(std::move(value));
                    slot.stamp.store(pos + 1, std::memory_order_release);
                    return std::nullopt;
                }
                cas_backoff.snooze();
            } else if (diff < 0) {
                // The slot still holds the value from one lap ago: full, unless a consumer has
                // claimed it and not yet published the free slot.
                if (head_.load(std::memory_order_acquire) + capacity_ <= pos) return std::optional<T>(std::move(value));
                wait_backoff.snooze();
                pos = tail_.load(std::memory_order_relaxed);
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    // Takes the oldest value; nothing when the ring is empty.
    std::optional<T> try_pop() {
        detail::Backoff cas_backoff;
        detail::Backoff wait_backoff(7);
        auto pos = head_.load(std::memory_order_relaxed);
        for (;;) {
            auto& slot = slots_[pos % capacity_];
            auto stamp = slot.stamp.load(std::memory_order_acquire);
            auto diff = static_cast<std::intptr_t>(stamp) - static_cast<std::intptr_t>(pos + 1);
            if (diff == 0) {
                if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    std::optional<T> out(std::move(*slot.value));
                    slot.value.reset();
                    slot.stamp.store(pos + capacity_, std::memory_order_release);
                    return out;
                }
                cas_backoff.snooze();
            } else if (diff < 0) {
                // Not yet written: empty, unless a producer has claimed it and is still writing.
                if (tail_.load(std::memory_order_acquire) <= pos) return std::nullopt;
                wait_backoff.snooze();
                pos = head_.load(std::memory_order_relaxed);
            } else {
                pos = head_.load(std::memory_order_relaxed);
            }
        }
    }

    // Appends, dropping the oldest values while the ring is full; each dropped value is handed
    // to `on_displaced`.
    template <class F>
    void push_displacing(T value, F&& on_displaced) {
        for (;;) {
            auto back = try_push(std::move(value));
            if (!back) return;
            value = std::move(*back);
            if (auto oldest = try_pop()) on_displaced(std::move(*oldest));
        }
    }

    // A snapshot; exact only while nobody pushes or pops.
    std::size_t size_approx() const {
        auto t = tail_.load(std::memory_order_acquire);
        auto h = head_.load(std::memory_order_acquire);
        return t >= h ? t - h : 0;
    }

private:
    struct Slot {
        std::atomic<std::size_t> stamp{0};
        std::optional<T> value;
    };
    std::size_t capacity_;
    std::unique_ptr<Slot[]> slots_;
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace quilmet::korvane
