/*
 * Formats durations, implements the real clock and runs the thread behind its deferred wakeups.
 * Waiting comes in three forms: a thread blocks on a signal, an asio handler waits on a timer that
 * a cancellation slot can cut short, and a registered waiter is woken by one process-wide timer
 * thread. That thread keeps waiters in a queue ordered by deadline, sleeps until the earliest, and
 * wakes those due with its mutex released.
 */
#include "quilmet/runtime/clock.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "quilmet/runtime/thread.hpp"

namespace quilmet::runtime {

// Picks the largest unit that fits and prints the exact value: 1'050'000 ns gives whole 1 and
// fraction 50'000 in ms, so 1.05ms. Below 1'000 ns the loop finds no unit and the count is printed
// in ns, so zero is 0ns.
std::string duration_text(Duration duration) {
    struct Unit {
        std::int64_t nanos;
        const char* suffix;
        int digits;  // of the fraction
    };
    static constexpr Unit units[] = {{1'000'000'000, "s", 9}, {1'000'000, "ms", 6}, {1'000, "\u00b5s", 3}};
    const bool negative = duration.count() < 0;
    const auto n = static_cast<std::uint64_t>(negative ? -duration.count() : duration.count());
    const char* sign = negative ? "-" : "";
    for (const auto& u : units) {
        const auto per = static_cast<std::uint64_t>(u.nanos);
        if (n < per) continue;
        auto whole = n / per;
        auto frac = n % per;
        if (frac == 0) return fmt::format("{}{}{}", sign, whole, u.suffix);
        // Zero-padding to the unit's width keeps the place value: 50'000 becomes 050000, then 05
        // once trailing zeros go. The fraction is non-zero here, so a digit remains.
        auto digits = fmt::format("{:0{}}", frac, u.digits);
        digits.erase(digits.find_last_not_of('0') + 1);
        return fmt::format("{}{}.{}{}", sign, whole, digits, u.suffix);
    }
    return fmt::format("{}{}ns", sign, n);
}

// Uses only s and ms: 1'250'000 ns plus half a tenth is 1'300'000, which gives 13 tenths and
// prints 1.3ms.
std::string duration_text_one_decimal(Duration duration) {
    const bool negative = duration.count() < 0;
    const auto n = static_cast<std::uint64_t>(negative ? -duration.count() : duration.count());
    const char* sign = negative ? "-" : "";
    // Tenths of the unit, rounded half up.
    const std::uint64_t tenth = n >= 1'000'000'000 ? 100'000'000 : 100'000;
    const auto tenths = (n + tenth / 2) / tenth;
    return fmt::format("{}{}.{}{}", sign, tenths / 10, tenths % 10, n >= 1'000'000'000 ? "s" : "ms");
}

Instant RealClock::now() const { return std::chrono::steady_clock::now(); }

WallTime RealClock::wall_now() const { return std::chrono::system_clock::now(); }

bool RealClock::wait_until(const std::shared_ptr<detail::Signal>& signal, Instant deadline) const {
    std::unique_lock lock(signal->mutex);
    if (!signal->cv.wait_until(lock, deadline, [&] { return signal->woken; })) return false;
    // Consumes the wakeup, so the next wait on this signal blocks until it is set again.
    signal->woken = false;
    return true;
}

void RealClock::start_timer(Instant deadline, const asio::any_io_executor& executor, asio::cancellation_slot slot,
                            detail::UniqueFunction<void(std::error_code)> handler) const {
    struct Timer {
        Timer(const asio::any_io_executor& ex, Instant at) : timer(ex, at) {}
        // Expiry and cancellation can race; the first to take the handler completes it, and the
        // other finds it empty and returns.
        detail::UniqueFunction<void(std::error_code)> take() {
            std::lock_guard lock(mutex);
            return std::move(handler);
        }
        asio::steady_timer timer;
        std::mutex mutex;
        detail::UniqueFunction<void(std::error_code)> handler;
    };
    auto t = std::make_shared<Timer>(executor, deadline);
    t->handler = std::move(handler);
    if (slot.is_connected()) {
        // A cancel completes through the handler's executor at once, not after the timer's own
        // cancelled wait has gone round the context: the waiter's executor sees no gap in its work.
        slot.assign([weak = std::weak_ptr<Timer>(t), executor, slot](asio::cancellation_type) mutable {
            auto timer = weak.lock();
            if (!timer) return;
            auto h = timer->take();
            if (!h) return;
            timer->timer.cancel();
            asio::post(executor, [h = std::move(h), slot]() mutable {
                // Cleared before the handler runs, since the handler may start another operation
                // that uses the same slot.
                slot.clear();
                h(asio::error::operation_aborted);
            });
        });
    }
    // The timer's own operation keeps the context busy and is dropped with it.
    t->timer.async_wait([t, slot](std::error_code ec) mutable {
        auto h = t->take();
        if (!h) return;  // cancelled: already completed
        if (slot.is_connected()) slot.clear();
        h(ec);
    });
}

namespace {

// Wakes waiters at their deadlines for the real clock; started on first use, lives with the process.
class TimerThread {
public:
    static TimerThread& get() {
        static auto* instance = new TimerThread();  // never destroyed: the thread runs to exit
        return *instance;
    }
    void add(Instant deadline, detail::WaiterPtr waiter) {
        {
            std::lock_guard lock(mutex_);
            // Waiters that retired before their deadline would otherwise stay queued until it
            // passed; they are swept out only once more than 64 entries have gathered.
            if (queue_.size() > 64) std::erase_if(queue_, [](const auto& e) { return e.second->retired(); });
            queue_.emplace(deadline, std::move(waiter));
        }
        // The new deadline may be earlier than the one the thread is sleeping towards.
        cv_.notify_one();
    }

private:
    TimerThread() { spawn_thread("quilmet-timer", [this] { run(); }).detach(); }
    [[noreturn]] void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto first = queue_.begin()->first;
            if (std::chrono::steady_clock::now() < first) {
                // Either a timeout or a new arrival can end this sleep, so the loop reads the
                // front of the queue again.
                cv_.wait_until(lock, first);
                continue;
            }
            detail::Woken due;
            auto now = std::chrono::steady_clock::now();
            while (!queue_.empty() && queue_.begin()->first <= now) {
                due.push_back(std::move(queue_.begin()->second));
                queue_.erase(queue_.begin());
            }
            lock.unlock();
            detail::wake_all(due);
            due.clear();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<Instant, detail::WaiterPtr> queue_;
};

}  // namespace

bool RealClock::notify_at(Instant deadline, detail::WaiterPtr waiter) const {
    // False means the deadline has already come and the waiter was not queued, so no wakeup will
    // follow.
    if (now() >= deadline) return false;
    TimerThread::get().add(deadline, std::move(waiter));
    return true;
}

const Clock& real_clock() {
    static const RealClock clock;
    return clock;
}

}  // namespace quilmet::runtime
