#pragma once
// A fixed-capacity queue for many producers and many consumers whose push and pop never lock and
// never allocate: every slot exists from the start, and each slot's sequence number says whether
// it is free for the producer of position p (2p) or filled for its consumer (2p + 1); the two
// never meet, even with a single slot.

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace quilmet::runtime::detail {

template <class T>
class BoundedRing {
    // A producer that claimed a slot cannot give it back.
    static_assert(std::is_nothrow_move_constructible_v<T>, "ring values must move without throwing");

  public:
    explicit BoundedRing(std::size_t capacity)
        : capacity_(capacity == 0 ? 1 : capacity), slots_(std::make_unique<Slot[]>(capacity_)) {
        for (std::size_t i = 0; i < capacity_; ++i)
            slots_[i].sequence.store(2 * i, std::memory_order_relaxed);
    }
    ~BoundedRing() {
        while (pop()) {
        }
    }
    BoundedRing(const BoundedRing&) = delete;
    BoundedRing& operator=(const BoundedRing&) = delete;

    std::size_t capacity() const { return capacity_; }

    // Moves the value in; false, the value untouched, when every slot is taken.
    bool try_push(T& value) noexcept {
        std::size_t pos = tail_.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = slots_[pos % capacity_];
            const std::size_t seq = slot.sequence.load(std::memory_order_acquire);
            const auto lap = static_cast<std::ptrdiff_t>(seq - 2 * pos);
            if (lap == 0) {
                if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    ::new (static_cast<void*>(slot.storage)) T(std::move(value));
                    slot.sequence.store(2 * pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (lap < 0) {
                return false;  // the slot still holds last lap's value
            } else {
                pos = tail_.load(std::memory_order_relaxed);
            }
        }
    }

    // The oldest value; none when nothing is published.
    std::optional<T> pop() noexcept {
        std::size_t pos = head_.load(std::memory_order_relaxed);
        for (;;) {
            Slot& slot = slots_[pos % capacity_];
            const std::size_t seq = slot.sequence.load(std::memory_order_acquire);
            const auto lap = static_cast<std::ptrdiff_t>(seq - (2 * pos + 1));
            if (lap == 0) {
                if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    T* held = std::launder(reinterpret_cast<T*>(slot.storage));
                    std::optional<T> value(std::move(*held));
                    held->~T();
                    slot.sequence.store(2 * (pos + capacity_), std::memory_order_release);
                    return value;
                }
            } else if (lap < 0) {
                return std::nullopt;
            } else {
                pos = head_.load(std::memory_order_relaxed);
            }
        }
    }

  private:
    struct Slot {
        std::atomic<std::size_t> sequence{0};
        alignas(T) unsigned char storage[sizeof(T)];
    };

    const std::size_t capacity_;
    std::unique_ptr<Slot[]> slots_;
    alignas(64) std::atomic<std::size_t> tail_{0};
    alignas(64) std::atomic<std::size_t> head_{0};
};

}  // namespace quilmet::runtime::detail
