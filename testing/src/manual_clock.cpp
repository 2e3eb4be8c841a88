/*
 * A clock that stands still until a test moves it. Waiters are kept in sleepers_ with their
 * deadlines; advance_to stores the new time, takes out the due ones under the mutex and wakes them
 * after releasing it. Blocking waits, notifications and asio timers all register through
 * add_sleeper, which refuses a deadline already reached. wait_for_sleepers lets a test hold back
 * its advance until enough waiters are registered.
 */
#include "quilmet/testing/manual_clock.hpp"

#include <algorithm>
#include <variant>

namespace quilmet::testing {

using runtime::Instant;
using runtime::WallTime;
using runtime::detail::Signal;
using runtime::detail::Waiter;
using runtime::detail::WaiterPtr;

namespace {

// Makes a blocked thread look at the clock again without counting as a wake-up.
class Poke final : public Waiter {
public:
    explicit Poke(std::shared_ptr<Signal> signal) : signal_(std::move(signal)) {}
    void wake() noexcept override { signal_->poke(); }

private:
    std::shared_ptr<Signal> signal_;
};

}  // namespace

ManualClock::ManualClock()
    : ManualClock(Instant{} + std::chrono::hours(24 * 1000), WallTime{} + std::chrono::seconds(1767225600)) {}

ManualClock::ManualClock(Instant start, WallTime wall_start)
    : start_(start), wall_start_(wall_start), now_(start.time_since_epoch().count()) {}

Instant ManualClock::now() const { return Instant(Instant::duration(now_.load(std::memory_order_acquire))); }

WallTime ManualClock::wall_now() const {
    // Wall time is derived from the steady time passed since start_, so an advance moves both
    // clocks together.
    return wall_start_ + std::chrono::duration_cast<WallTime::duration>(now() - start_);
}

bool ManualClock::add_sleeper(Instant deadline, WaiterPtr waiter) const {
    {
        std::lock_guard lock(mutex_);
        // Checked under the mutex that advance_to holds while it stores the time. Otherwise the
        // deadline could pass between this test and the insertion, leaving a waiter that no
        // advance has woken.
        if (now() >= deadline) return false;
        std::erase_if(sleepers_, [](const Sleeper& s) { return s.waiter->retired(); });
        sleepers_.push_back({deadline, std::move(waiter)});
    }
    sleepers_changed_.notify_all();
    return true;
}

bool ManualClock::wait_until(const std::shared_ptr<Signal>& signal, Instant deadline) const {
    auto poke = std::make_shared<Poke>(signal);
    // The result can be ignored: if the deadline has already passed, the condition below is true
    // at once.
    add_sleeper(deadline, poke);
    bool woken = false;
    {
        std::unique_lock lock(signal->mutex);
        signal->cv.wait(lock, [&] { return signal->woken || now() >= deadline; });
        // Takes the wake-up, so that the next wait on this signal blocks again. If wake-up and
        // deadline coincide, the wait still reports true.
        woken = std::exchange(signal->woken, false);
    }
    // Has to come before the erase, which finds this entry by its retired state.
    poke->retire();
    {
        std::lock_guard lock(mutex_);
        std::erase_if(sleepers_, [](const Sleeper& s) { return s.waiter->retired(); });
    }
    return woken;
}

bool ManualClock::notify_at(Instant deadline, WaiterPtr waiter) const { return add_sleeper(deadline, std::move(waiter)); }

void ManualClock::advance(runtime::Duration by) { advance_to(now() + by); }

void ManualClock::advance_to(Instant to) {
    std::vector<WaiterPtr> due;
    {
        std::lock_guard lock(mutex_);
        if (to > now()) now_.store(to.time_since_epoch().count(), std::memory_order_release);
        // Waiters to keep move to the front. Advancing to 5 s makes deadlines of 3 s and 5 s due
        // and keeps 7 s. The stable order means due waiters are woken in the order they
        // registered, not by deadline.
        auto split = std::stable_partition(sleepers_.begin(), sleepers_.end(),
                                           [&](const Sleeper& s) { return s.deadline > to && !s.waiter->retired(); });
        for (auto it = split; it != sleepers_.end(); ++it) due.push_back(std::move(it->waiter));
        sleepers_.erase(split, sleepers_.end());
    }
    sleepers_changed_.notify_all();
    // Woken without holding mutex_, so a wake that leads back into this clock does not deadlock.
    for (auto& w : due) w->wake();
}

std::size_t ManualClock::sleeper_count() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(sleepers_.begin(), sleepers_.end(), [](const Sleeper& s) { return !s.waiter->retired(); }));
}

void ManualClock::wait_for_sleepers(std::size_t count) const {
    std::unique_lock lock(mutex_);
    sleepers_changed_.wait(lock, [&] {
        return static_cast<std::size_t>(std::count_if(sleepers_.begin(), sleepers_.end(), [](const Sleeper& s) {
                   return !s.waiter->retired();
               })) >= count;
    });
}

void ManualClock::start_timer(Instant deadline, const asio::any_io_executor& executor, asio::cancellation_slot slot,
                              runtime::detail::UniqueFunction<void(std::error_code)> handler) const {
    using Wait = runtime::detail::AsyncWait<std::monostate>;
    Wait::start(
        executor, slot,
        [this, deadline](const WaiterPtr& self) -> std::optional<std::monostate> {
            // A value reports the deadline as already reached; nullopt means self is now
            // registered and waits for an advance.
            if (!add_sleeper(deadline, self)) return std::monostate{};
            return std::nullopt;
        },
        [h = std::move(handler)](std::error_code ec, std::monostate) mutable { h(ec); });
}

}  // namespace quilmet::testing
