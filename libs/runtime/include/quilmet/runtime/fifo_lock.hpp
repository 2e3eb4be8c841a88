#pragma once
// A first-come-first-served lock for asio coroutines: a semaphore with one permit, so that locks
// and counting semaphores share one waiter engine. A waiter whose wait is cancelled (or whose
// io_context goes away) leaves the line and passes its turn on; the holder's guard unlocks and
// wakes the next in line. Waiters may run on different executors.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "quilmet/runtime/semaphore.hpp"

namespace quilmet::runtime {

class FifoLock {
public:
    class Guard {
    public:
        explicit Guard(SemaphorePermit permit) : permit_(std::move(permit)) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) noexcept = default;
        void release() { permit_.release(); }

    private:
        SemaphorePermit permit_;
    };

    FifoLock() : permit_(Semaphore::create(1)) {}

    // A cancelled wait ends the waiting coroutine there: it throws operation_aborted, as every
    // cancelled asio wait does, so no code past it runs without the lock. Taken at once, without a
    // turn of the executor, when the lock is free and nobody waits for it.
    [[nodiscard]] asio::awaitable<Guard> lock() const;
    // The same wait for callers that turn a cancelled wait into a value of their own: nothing when
    // it was cancelled, which the caller tests before it touches what the lock guards.
    [[nodiscard]] asio::awaitable<std::optional<Guard>> lock_unless_cancelled() const;
    // The lock at once, when it is free and nobody waits for it.
    std::optional<Guard> try_lock() const;
    // Tasks waiting in line now (not the holder).
    std::size_t waiter_count() const { return permit_->waiter_count(); }

private:
    std::shared_ptr<Semaphore> permit_;
};

}  // namespace quilmet::runtime
