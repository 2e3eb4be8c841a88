#pragma once
// A fair counting semaphore for asio coroutines on any number of io_contexts and plain threads.
// Waiters are served first in, first out: once someone waits, a later request waits behind it even
// when permits are free, and the first waiter collects permits as they come back until it has all
// it asked for. A cancelled wait leaves the queue and gives back what it had collected. Every
// completion is posted to the waiter's own executor; a context that shuts down drops its waits.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/system_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "quilmet/runtime/detail/wait.hpp"

namespace quilmet::runtime {

class Semaphore;

// Permits held from a semaphore; dropping (or release()) gives them back.
class SemaphorePermit {
public:
    SemaphorePermit() = default;
    SemaphorePermit(std::shared_ptr<Semaphore> semaphore, std::uint32_t count) noexcept
        : semaphore_(std::move(semaphore)), count_(count) {}
    SemaphorePermit(SemaphorePermit&& o) noexcept
        : semaphore_(std::move(o.semaphore_)), count_(std::exchange(o.count_, 0)) {}
    SemaphorePermit& operator=(SemaphorePermit&& o) noexcept {
        if (this != &o) {
            release();
            semaphore_ = std::move(o.semaphore_);
            count_ = std::exchange(o.count_, 0);
        }
        return *this;
    }
    ~SemaphorePermit() { release(); }

    std::uint32_t count() const { return count_; }
    explicit operator bool() const { return semaphore_ != nullptr; }
    // Gives the permits back, then drops the reference to the semaphore.
    void release() noexcept;
    // Takes the permits out without giving them back: the caller now answers for them.
    struct Parts {
        std::shared_ptr<Semaphore> semaphore;
        std::uint32_t count;
    };
    Parts into_parts() && { return Parts{std::move(semaphore_), std::exchange(count_, 0)}; }

private:
    std::shared_ptr<Semaphore> semaphore_;
    std::uint32_t count_ = 0;
};

namespace detail {

// One queued request; the semaphore's mutex guards the links and the counts.
class SemaphoreWaiter {
public:
    virtual ~SemaphoreWaiter() = default;

private:
    friend class runtime::Semaphore;
    // Runs without the semaphore's lock once every requested permit is assigned.
    virtual void granted(SemaphorePermit permit) noexcept = 0;

    SemaphoreWaiter* prev_ = nullptr;
    SemaphoreWaiter* next_ = nullptr;  // also chains the waiters granted by one release
    std::uint32_t requested_ = 0;
    std::uint32_t missing_ = 0;
    bool queued_ = false;
    std::shared_ptr<SemaphoreWaiter> keep_;  // while queued or being granted
};

class SemaphoreAcquire;

}  // namespace detail

class Semaphore : public std::enable_shared_from_this<Semaphore> {
public:
    static std::shared_ptr<Semaphore> create(std::uint32_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // `count` permits at once, only when nobody waits; never waits.
    std::optional<SemaphorePermit> try_acquire(std::uint32_t count);
    // Completes with (error_code, SemaphorePermit) on the handler's executor; operation_aborted
    // (and no permit) when cancelled through the handler's cancellation slot.
    template <class Token>
    auto async_acquire(std::uint32_t count, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code, SemaphorePermit)>(
            [self = shared_from_this()](auto handler, std::uint32_t n) {
                asio::any_io_executor executor = asio::get_associated_executor(handler, asio::system_executor());
                auto slot = asio::get_associated_cancellation_slot(handler);
                start_acquire(self, n, executor, slot,
                              [h = std::move(handler)](std::error_code ec, SemaphorePermit permit) mutable {
                                  std::move(h)(ec, std::move(permit));
                              });
            },
            token, count);
    }
    // Adds permits and serves the queue in order.
    void release(std::uint32_t count);

    std::uint32_t available_permits() const;
    std::size_t waiter_count() const;

private:
    friend class detail::SemaphoreAcquire;
    using Handler = detail::UniqueFunction<void(std::error_code, SemaphorePermit)>;
    explicit Semaphore(std::uint32_t permits) : permits_(permits) {}

    static void start_acquire(const std::shared_ptr<Semaphore>& self, std::uint32_t count,
                              const asio::any_io_executor& executor, asio::cancellation_slot slot, Handler handler);
    // Queues the waiter, or grants it at once when it is first and enough permits are free.
    void enqueue(std::shared_ptr<detail::SemaphoreWaiter> waiter, std::uint32_t count);
    // Takes a queued waiter out and gives back what it collected; false when it is not queued.
    bool withdraw(detail::SemaphoreWaiter& waiter);
    // Under mutex_: hands free permits to the queue's head in order; returns the chain of
    // waiters that now have everything, to be granted once the lock is released.
    detail::SemaphoreWaiter* assign_locked();
    void grant_chain(detail::SemaphoreWaiter* chain) noexcept;
    void unlink_locked(detail::SemaphoreWaiter& waiter);

    mutable std::mutex mutex_;
    std::uint32_t permits_;
    std::size_t waiters_ = 0;
    detail::SemaphoreWaiter* head_ = nullptr;
    detail::SemaphoreWaiter* tail_ = nullptr;
};

// Waits for `count` permits of `semaphore`; throws operation_aborted when cancelled. Takes them
// without a trip through the executor when nobody waits and enough are free.
asio::awaitable<SemaphorePermit> acquire_owned(std::shared_ptr<Semaphore> semaphore, std::uint32_t count);

}  // namespace quilmet::runtime
