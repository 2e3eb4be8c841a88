#pragma once
// A queue of timers in whole milliseconds, for poll loops that track many deadlines at once (the
// RPC in-flight tables). Time counts from the queue's creation on its Clock; a deadline is rounded
// up to the next millisecond, never filed before the queue's current millisecond (so one that has
// passed is due at once) and never more than MAX_DELAY_MS ahead of it. A timer fires at the first
// millisecond tick at or after its own. Only the owner touches the queue; the clock wakes the owner
// through one relay, registered again only when an earlier timer comes first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/detail/wait.hpp"

namespace quilmet::runtime {

namespace detail {

// Forwards a clock's wake-up to whoever polled the queue last.
class TimerRelay final : public Waiter {
  public:
    void wake() noexcept override {
        WaiterPtr target;
        {
            std::lock_guard lock(mutex_);
            target = std::move(target_);
            registered_.reset();
        }
        if (target) target->wake();
    }
    // Sets the waiter to wake; true when the clock must be asked for `tick` (nothing at or before
    // it is registered yet).
    bool arm(WaiterPtr target, std::uint64_t tick) {
        std::lock_guard lock(mutex_);
        target_ = std::move(target);
        if (registered_ && *registered_ <= tick) return false;
        registered_ = tick;
        return true;
    }
    // The clock refused the registration (the instant has passed).
    void disarm() {
        std::lock_guard lock(mutex_);
        registered_.reset();
    }
    void clear() {
        WaiterPtr dropped;
        std::lock_guard lock(mutex_);
        dropped = std::move(target_);
    }

  private:
    std::mutex mutex_;
    WaiterPtr target_;
    std::optional<std::uint64_t> registered_;
};

}  // namespace detail

template <class T>
class TimerQueue {
  public:
    static constexpr std::size_t MAX_TIMERS = 1'073'741'823;
    static constexpr std::uint64_t MAX_DELAY_MS = (std::uint64_t{1} << 36) - 1;

    struct Key {
        std::uint64_t tick = 0;
        std::uint64_t seq = 0;
        friend auto operator<=>(const Key&, const Key&) = default;
    };

    explicit TimerQueue(const Clock& clock)
        : clock_(&clock), start_(clock.now()), relay_(std::make_shared<detail::TimerRelay>()) {}
    TimerQueue(TimerQueue&&) noexcept = default;
    TimerQueue& operator=(TimerQueue&&) noexcept = default;
    ~TimerQueue() {
        if (relay_) {
            relay_->retire();
            relay_->clear();
        }
    }

    // Files `value` to fire at `deadline`; nothing when MAX_TIMERS are filed already.
    std::optional<Key> insert(T value, Instant deadline) {
        if (timers_.size() >= MAX_TIMERS) return std::nullopt;
        const Key key{tick_for(deadline), next_seq_++};
        timers_.emplace(key, std::move(value));
        return key;
    }

    // Takes a timer out before it fires; nothing when it is not filed.
    std::optional<T> remove(const Key& key) {
        auto it = timers_.find(key);
        if (it == timers_.end()) return std::nullopt;
        std::optional<T> value(std::move(it->second));
        timers_.erase(it);
        return value;
    }

    // The value of a fired timer, earliest first. Nothing when none has fired: `waiter` is then
    // woken once the earliest one fires (when any is filed).
    std::optional<T> poll_expired(const detail::WaiterPtr& waiter) {
        for (;;) {
            if (timers_.empty()) return std::nullopt;
            auto first = timers_.begin();
            if (first->first.tick <= current_tick()) {
                std::optional<T> value(std::move(first->second));
                timers_.erase(first);
                return value;
            }
            if (!waiter) return std::nullopt;
            const std::uint64_t tick = first->first.tick;
            if (!relay_->arm(waiter, tick)) return std::nullopt;
            if (clock_->notify_at(instant_of(tick), relay_)) return std::nullopt;
            relay_->disarm();  // that millisecond has come meanwhile: look again
        }
    }

    bool empty() const { return timers_.empty(); }
    std::size_t size() const { return timers_.size(); }
    // Whole milliseconds since the queue was created, as of the last look at the clock.
    std::uint64_t elapsed_ms() const { return current_; }
    Instant start() const { return start_; }

  private:
    std::uint64_t current_tick() {
        const auto since = clock_->now() - start_;
        if (since.count() > 0) {
            const auto ms = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
            if (ms > current_) current_ = ms;
        }
        return current_;
    }

    std::uint64_t tick_for(Instant deadline) {
        const std::uint64_t now_tick = current_tick();
        const auto since = deadline - start_;
        std::uint64_t tick = 0;
        if (since.count() > 0) {
            const auto ns = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
            tick = ns / 1'000'000 + (ns % 1'000'000 != 0 ? 1 : 0);
        }
        if (deadline <= clock_->now() || tick < now_tick) tick = now_tick;
        if (tick - now_tick > MAX_DELAY_MS) tick = now_tick + MAX_DELAY_MS;
        return tick;
    }

    Instant instant_of(std::uint64_t tick) const { return start_ + std::chrono::milliseconds(tick); }

    const Clock* clock_;
    Instant start_;
    std::shared_ptr<detail::TimerRelay> relay_;
    std::map<Key, T> timers_;
    std::uint64_t current_ = 0;
    std::uint64_t next_seq_ = 0;
};

}  // namespace quilmet::runtime
