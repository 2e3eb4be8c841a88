#pragma once
// A first-come-first-served lock for asio coroutines. A waiter whose wait is cancelled (or whose
// io_context goes away) leaves the line and passes its turn on; the holder's guard unlocks and
// wakes the next in line. Waiters may run on different executors.

#include <asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quilmet/runtime/detail/wait.hpp"

namespace quilmet::runtime {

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
        void release() {
            if (auto l = std::move(lock_)) l->unlock();
        }

    private:
        std::shared_ptr<FifoLock> lock_;
    };

    // Nothing when the wait was cancelled. The lock must be owned by a shared_ptr.
    asio::awaitable<std::optional<Guard>> lock();
    // The lock at once, when it is free and nobody waits for it.
    std::optional<Guard> try_lock();

private:
    std::optional<Guard> poll(const detail::WaiterPtr& waiter);
    void unlock();
    // Drops waiters that left; wakes the first of the line when the lock is free.
    void pass_turn();
    detail::WaiterPtr next_to_wake();  // under mutex_

    std::mutex mutex_;
    bool locked_ = false;
    std::deque<detail::WaiterPtr> line_;
};

}  // namespace quilmet::runtime
