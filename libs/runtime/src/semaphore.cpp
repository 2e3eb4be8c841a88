#include "quilmet/runtime/semaphore.hpp"

#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace quilmet::runtime {

void SemaphorePermit::release() noexcept {
    auto semaphore = std::move(semaphore_);
    auto count = std::exchange(count_, 0);
    if (semaphore && count != 0) semaphore->release(count);
}

namespace detail {

// One asynchronous acquisition. It sits in the semaphore's queue until it has every permit, and
// in its context's wait registry until its handler has run or been dropped.
class SemaphoreAcquire final : public AsyncWaitBase, public SemaphoreWaiter {
public:
    using Handler = UniqueFunction<void(std::error_code, SemaphorePermit)>;

    SemaphoreAcquire(std::shared_ptr<Semaphore> semaphore, const asio::any_io_executor& executor, Handler handler)
        : semaphore_(std::move(semaphore)),
          work_(asio::prefer(executor, asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)) {}

    void start(std::uint32_t count, asio::cancellation_slot slot) {
        auto self = std::static_pointer_cast<SemaphoreAcquire>(AsyncWaitBase::shared_from_this());
        auto& context = asio::query(work_, asio::execution::context);
        registry_ = &asio::use_service<AsyncWaitRegistry>(context);
        registry_->add(self);
        {
            std::lock_guard lock(mutex_);
            if (done_) return;  // the context is already shutting down
        }
        if (slot.is_connected()) {
            slot_ = slot;
            slot.assign([weak = std::weak_ptr<SemaphoreAcquire>(self)](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto s = weak.lock()) s->cancel();
            });
        }
        semaphore_->enqueue(self, count);
    }

    // Not used: a queued acquisition is woken by granted().
    void wake() noexcept override {}

    void abandon() noexcept override {
        semaphore_->withdraw(*this);
        Handler handler;  // dropped outside the lock: it may own the awaiting coroutine
        asio::any_io_executor work;
        {
            std::lock_guard lock(mutex_);
            if (done_) return;
            done_ = true;
            retire();
            handler = std::move(handler_);
            work = std::move(work_);
        }
    }

private:
    void granted(SemaphorePermit permit) noexcept override {
        SemaphorePermit given = std::move(permit);  // given back here when the wait has gone
        std::lock_guard lock(mutex_);
        if (done_) return;
        complete_locked({}, std::move(given));
    }

    void cancel() {
        if (!semaphore_->withdraw(*this)) return;  // granted already: that completion is on its way
        std::lock_guard lock(mutex_);
        if (done_) return;
        complete_locked(asio::error::operation_aborted, SemaphorePermit());
    }

    // The handler runs on its own executor. Posting under mutex_ keeps abandon() waiting until the
    // completion is queued, where a shut-down context destroys it with the permit inside.
    void complete_locked(std::error_code ec, SemaphorePermit permit) noexcept {
        done_ = true;
        retire();
        auto self = std::static_pointer_cast<SemaphoreAcquire>(AsyncWaitBase::shared_from_this());
        try {
            asio::post(work_, Completion{std::move(self), std::move(handler_), ec, std::move(permit)});
        } catch (...) {
            // The executor refused: nothing can run the handler; the permit went back with it.
        }
        work_ = asio::any_io_executor{};
    }

    struct Completion {
        std::shared_ptr<SemaphoreAcquire> op;
        Handler handler;
        std::error_code ec;
        SemaphorePermit permit;  // destroyed before the handler when the completion never runs

        void operator()() {
            if (op->slot_.is_connected()) op->slot_.clear();
            op->registry_->remove(op.get());
            std::move(handler)(ec, std::move(permit));
        }
    };

    std::shared_ptr<Semaphore> semaphore_;
    std::mutex mutex_;
    asio::any_io_executor work_;
    Handler handler_;
    asio::cancellation_slot slot_;
    AsyncWaitRegistry* registry_ = nullptr;
    bool done_ = false;
};

}  // namespace detail

std::shared_ptr<Semaphore> Semaphore::create(std::uint32_t permits) {
    return std::shared_ptr<Semaphore>(new Semaphore(permits));
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::uint32_t count) {
    {
        std::lock_guard lock(mutex_);
        if (head_ != nullptr || permits_ < count) return std::nullopt;
        permits_ -= count;
    }
    return SemaphorePermit(shared_from_this(), count);
}

void Semaphore::start_acquire(const std::shared_ptr<Semaphore>& self, std::uint32_t count,
                              const asio::any_io_executor& executor, asio::cancellation_slot slot, Handler handler) {
    auto op = std::make_shared<detail::SemaphoreAcquire>(self, executor, std::move(handler));
    op->start(count, slot);
}

void Semaphore::enqueue(std::shared_ptr<detail::SemaphoreWaiter> waiter, std::uint32_t count) {
    detail::SemaphoreWaiter* chain = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto& w = *waiter;
        w.requested_ = count;
        w.missing_ = count;
        w.keep_ = std::move(waiter);
        w.queued_ = true;
        w.prev_ = tail_;
        w.next_ = nullptr;
        (tail_ != nullptr ? tail_->next_ : head_) = &w;
        tail_ = &w;
        ++waiters_;
        chain = assign_locked();
    }
    grant_chain(chain);
}

bool Semaphore::withdraw(detail::SemaphoreWaiter& waiter) {
    detail::SemaphoreWaiter* chain = nullptr;
    std::shared_ptr<detail::SemaphoreWaiter> keep;  // released outside the lock
    {
        std::lock_guard lock(mutex_);
        if (!waiter.queued_) return false;
        bool was_head = head_ == &waiter;
        unlink_locked(waiter);
        keep = std::move(waiter.keep_);
        permits_ += waiter.requested_ - waiter.missing_;
        // Only the head collects; once it leaves, the next in line may be served.
        if (was_head) chain = assign_locked();
    }
    grant_chain(chain);
    return true;
}

void Semaphore::release(std::uint32_t count) {
    detail::SemaphoreWaiter* chain = nullptr;
    {
        std::lock_guard lock(mutex_);
        permits_ += count;
        chain = assign_locked();
    }
    grant_chain(chain);
}

detail::SemaphoreWaiter* Semaphore::assign_locked() {
    detail::SemaphoreWaiter* first = nullptr;
    detail::SemaphoreWaiter* last = nullptr;
    while (head_ != nullptr && permits_ != 0) {
        auto& w = *head_;
        auto take = std::min(permits_, w.missing_);
        w.missing_ -= take;
        permits_ -= take;
        if (w.missing_ != 0) break;
        unlink_locked(w);
        (last != nullptr ? last->next_ : first) = &w;
        last = &w;
    }
    // A request for no permits is served as soon as it is first in line.
    while (head_ != nullptr && head_->missing_ == 0) {
        auto& w = *head_;
        unlink_locked(w);
        (last != nullptr ? last->next_ : first) = &w;
        last = &w;
    }
    return first;
}

void Semaphore::grant_chain(detail::SemaphoreWaiter* chain) noexcept {
    while (chain != nullptr) {
        auto* w = chain;
        chain = w->next_;
        w->next_ = nullptr;
        auto keep = std::move(w->keep_);
        w->granted(SemaphorePermit(shared_from_this(), w->requested_));
    }
}

void Semaphore::unlink_locked(detail::SemaphoreWaiter& w) {
    (w.prev_ != nullptr ? w.prev_->next_ : head_) = w.next_;
    (w.next_ != nullptr ? w.next_->prev_ : tail_) = w.prev_;
    w.prev_ = nullptr;
    w.next_ = nullptr;
    w.queued_ = false;
    --waiters_;
}

std::uint32_t Semaphore::available_permits() const {
    std::lock_guard lock(mutex_);
    return permits_;
}

std::size_t Semaphore::waiter_count() const {
    std::lock_guard lock(mutex_);
    return waiters_;
}

asio::awaitable<SemaphorePermit> acquire_owned(std::shared_ptr<Semaphore> semaphore, std::uint32_t count) {
    if (auto permit = semaphore->try_acquire(count)) co_return std::move(*permit);
    auto permit = co_await semaphore->async_acquire(count, asio::use_awaitable);
    co_return permit;
}

}  // namespace quilmet::runtime
