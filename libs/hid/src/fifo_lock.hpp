/*
 * Keeps waiters in a queue of numbered tickets, guarded by mutex_. unlock and leave do not hand
 * the lock over: they wake the waiter in front, which takes the lock itself when its poll runs
 * again. Until then locked_ is false, yet a newcomer still queues behind that waiter.
 */
#pragma once
// A first-come-first-served lock for asio coroutines. A waiter whose wait is cancelled leaves
// the line; the holder's guard unlocks and wakes the next in line.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quilmet/korvane/async_poll.hpp"

namespace quilmet::hid::detail {

class FifoLock : public std::enable_shared_from_this<FifoLock> {
public:
    class Guard {
    public:
        explicit Guard(std::shared_ptr<FifoLock> lock) : lock_(std::move(lock)) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                lock_ = std::move(other.lock_);
            }
            return *this;
        }
        ~Guard() { release(); }
        // Moving lock_ out empties it, so a guard unlocks once however often release runs, and a
        // moved-from guard not at all.
        void release() {
            if (auto l = std::move(lock_)) l->unlock();
        }

    private:
        std::shared_ptr<FifoLock> lock_;
    };

    // Nothing when the wait was cancelled.
    asio::awaitable<std::optional<Guard>> lock() {
        auto self = shared_from_this();
        auto ticket = std::make_shared<std::uint64_t>(0);
        // Named, not temporaries of the co_await expression: g++ 12 destroys those twice.
        auto poll = [self, ticket](korvane::Waker waker) -> std::optional<Guard> {
                std::lock_guard l(self->mutex_);
                // Ticket 0 means not queued yet, as real ones start at 1, so repeated polls keep
                // the first place. With tickets 2 and 3 waiting, a poll by 3 finds 2 in front and
                // stays queued even if the lock is free.
                if (*ticket == 0) {
                    *ticket = ++self->next_ticket_;
                    self->waiters_.push_back({*ticket, nullptr});
                }
                if (!self->locked_ && self->waiters_.front().ticket == *ticket) {
                    self->locked_ = true;
                    self->waiters_.pop_front();
                    return Guard(self);
                }
                for (auto& w : self->waiters_) {
                    if (w.ticket == *ticket) w.waker = std::move(waker);
                }
                return std::nullopt;
        };
        auto cancel = [self, ticket] { self->leave(*ticket); };
        auto guard = co_await korvane::poll_until_ready<Guard>(std::move(poll), std::move(cancel));
        co_return guard;
    }

private:
    struct Waiter {
        std::uint64_t ticket;
        korvane::Waker waker;
    };

    void unlock() {
        korvane::Waker next;
        {
            std::lock_guard l(mutex_);
            locked_ = false;
            if (!waiters_.empty()) next = std::move(waiters_.front().waker);
        }
        // Called after mutex_ is released, because a waker that polled at once would lock it
        // again.
        if (next) next();
    }

    void leave(std::uint64_t ticket) {
        korvane::Waker next;
        {
            std::lock_guard l(mutex_);
            std::erase_if(waiters_, [ticket](const Waiter& w) { return w.ticket == ticket; });
            // The one leaving may have been woken by unlock without having taken the lock; unless
            // the wake is passed on, the rest would wait on a free lock.
            if (!locked_ && !waiters_.empty()) next = std::move(waiters_.front().waker);
        }
        if (next) next();
    }

    std::mutex mutex_;
    bool locked_ = false;
    std::uint64_t next_ticket_ = 0;
    std::deque<Waiter> waiters_;
};

}  // namespace quilmet::hid::detail
