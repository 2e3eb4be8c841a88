#pragma once
// Internals shared by channels, watch values and clocks: wait lists, a blocked-thread signal and
// an asynchronous wait that always completes on its handler's own executor.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/error.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/system_executor.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

namespace quilmet::runtime::detail {

// A move-only type-erased callable (handlers of coroutines cannot be copied).
template <class Sig>
class UniqueFunction;

template <class R, class... A>
class UniqueFunction<R(A...)> {
public:
    UniqueFunction() = default;
    template <class F, std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>, int> = 0>
    UniqueFunction(F&& f) : p_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}  // NOLINT(implicit)
    R operator()(A... a) { return p_->call(std::forward<A>(a)...); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    struct Base {
        virtual ~Base() = default;
        virtual R call(A... a) = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F f) : fn(std::move(f)) {}
        R call(A... a) override { return fn(std::forward<A>(a)...); }
        F fn;
    };
    std::unique_ptr<Base> p_;
};

// Something parked on a wait list. wake() is called without the primitive's lock held.
class Waiter {
public:
    virtual ~Waiter() = default;
    virtual void wake() noexcept = 0;
    // A retired waiter is no longer interested; lists drop it lazily.
    void retire() noexcept { retired_.store(true, std::memory_order_release); }
    bool retired() const noexcept { return retired_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> retired_{false};
};

using WaiterPtr = std::shared_ptr<Waiter>;
using Woken = std::vector<WaiterPtr>;

// The waiters of one primitive, guarded by that primitive's mutex.
class WaitList {
public:
    // A waiter already on the list stays there once: a poll loop registers the same waiter on
    // every pass, and the list must not grow with the passes.
    void add(WaiterPtr w) {
        std::erase_if(list_, [](const WaiterPtr& x) { return x->retired(); });
        if (std::find(list_.begin(), list_.end(), w) != list_.end()) return;
        list_.push_back(std::move(w));
    }
    // Takes every waiter out; wake them with wake_all once the lock is released.
    Woken take() { return std::exchange(list_, {}); }
    std::size_t size() const { return list_.size(); }

private:
    Woken list_;
};

inline void wake_all(const Woken& woken) noexcept {
    for (const auto& w : woken) w->wake();
}

// A blocked thread's wake flag. poke() only makes it look at its clock again.
class Signal final : public Waiter {
public:
    void wake() noexcept override {
        {
            std::lock_guard lock(mutex);
            woken = true;
        }
        cv.notify_all();
    }
    void poke() noexcept {
        { std::lock_guard lock(mutex); }
        cv.notify_all();
    }
    // Blocks until woken and clears the flag.
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return woken; });
        woken = false;
    }

    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;
};

class AsyncWaitBase;

// Per execution context: drops the handlers of waits still pending when the context shuts down,
// so that a destroyed io_context ends its coroutines at their current wait.
class AsyncWaitRegistry final : public asio::execution_context::service {
public:
    using key_type = AsyncWaitRegistry;
    static inline asio::execution_context::id id;
    explicit AsyncWaitRegistry(asio::execution_context& context) : service(context) {}
    void add(const std::shared_ptr<AsyncWaitBase>& wait);
    void remove(const AsyncWaitBase* wait);

private:
    void shutdown() override;
    std::mutex mutex_;
    using Entry = std::pair<const AsyncWaitBase*, std::weak_ptr<AsyncWaitBase>>;
    std::vector<Entry> waits_;
    bool shut_down_ = false;
};

class AsyncWaitBase : public Waiter, public std::enable_shared_from_this<AsyncWaitBase> {
public:
    // Drops the handler without running it (its context is going away).
    virtual void abandon() noexcept = 0;
};

// One asynchronous wait. `poll` runs on the handler's executor under the primitive's lock: it
// returns the result, or registers the waiter and returns nothing. Nothing is taken from the
// primitive before the handler runs, so a cancelled wait never loses a value. `on_abort` runs
// once when the wait ends without a result (cancelled, or its context shut down), after the
// waiter retired: a primitive that handed this waiter a turn passes it on from there.
// The poll's captures are released on the handler's executor (or where the context shuts down),
// never by a thread that merely woke the wait.
template <class R>
class AsyncWait final : public AsyncWaitBase {
public:
    using Poll = UniqueFunction<std::optional<R>(const WaiterPtr&)>;
    using Handler = UniqueFunction<void(std::error_code, R)>;
    using OnAbort = UniqueFunction<void()>;

    static void start(const asio::any_io_executor& executor, asio::cancellation_slot slot, Poll poll,
                      Handler handler, OnAbort on_abort = {}) {
        auto self = std::make_shared<AsyncWait>(executor, std::move(poll), std::move(handler));
        self->on_abort_ = std::move(on_abort);
        auto& context = asio::query(executor, asio::execution::context);
        self->registry_ = &asio::use_service<AsyncWaitRegistry>(context);
        self->registry_->add(self);
        if (slot.is_connected()) {
            self->slot_ = slot;
            slot.assign([weak = std::weak_ptr<AsyncWait>(self)](asio::cancellation_type) {
                if (auto s = weak.lock()) s->cancel();
            });
        }
        self->schedule();  // the first poll runs on the executor too: never inline
    }

    AsyncWait(const asio::any_io_executor& executor, Poll poll, Handler handler)
        : work_(asio::prefer(executor, asio::execution::outstanding_work.tracked)),
          poll_(std::move(poll)),
          handler_(std::move(handler)) {}

    void wake() noexcept override { schedule(); }

    void abandon() noexcept override {
        asio::any_io_executor work;
        OnAbort on_abort;
        Poll poll;
        Handler handler;  // destroyed first, outside the lock
        {
            std::lock_guard lock(mutex_);
            if (done_) return;
            done_ = true;
            retire();
            handler = std::move(handler_);
            poll = std::move(poll_);
            on_abort = std::move(on_abort_);
            work = std::move(work_);
            work_ = asio::any_io_executor{};
        }
        run_on_abort(on_abort);
    }

private:
    void cancel() {
        {
            std::lock_guard lock(mutex_);
            cancelled_ = true;
        }
        schedule();
    }

    // One attempt runs at a time: scheduled_ stays set while it runs, and a wake meanwhile asks
    // for another round.
    void schedule() noexcept {
        std::lock_guard lock(mutex_);
        if (done_) return;
        if (scheduled_) {
            again_ = true;
            return;
        }
        scheduled_ = true;
        post_attempt();
    }

    void post_attempt() noexcept {  // under mutex_
        try {
            asio::post(work_, [self = std::static_pointer_cast<AsyncWait>(shared_from_this())] { self->attempt(); });
        } catch (...) {
            scheduled_ = false;  // the executor refused; a later wake tries again
        }
    }

    void attempt() {
        bool cancelled = false;
        {
            std::lock_guard lock(mutex_);
            if (done_) return;
            again_ = false;
            cancelled = cancelled_;
        }
        // The poll runs unlocked: a select branch's handler may wake this very wait.
        std::optional<R> result;
        std::error_code ec;
        if (cancelled) {
            ec = asio::error::operation_aborted;
            result.emplace();
        } else {
            result = poll_(shared_from_this());
        }
        std::unique_lock lock(mutex_);
        if (done_) return;
        if (!result) {
            if (again_ || cancelled_) {
                again_ = false;
                post_attempt();
            } else {
                scheduled_ = false;
            }
            return;
        }
        done_ = true;
        retire();
        Handler handler = std::move(handler_);
        Poll poll = std::move(poll_);
        OnAbort on_abort = std::move(on_abort_);
        asio::any_io_executor work = std::move(work_);
        lock.unlock();
        if (slot_.is_connected()) slot_.clear();
        registry_->remove(this);
        if (cancelled) run_on_abort(on_abort);
        handler(ec, std::move(*result));  // already on the handler's executor
    }

    static void run_on_abort(OnAbort& on_abort) noexcept {
        if (!on_abort) return;
        try {
            on_abort();
        } catch (...) {  // a primitive's hand-off never throws; nothing to report here
        }
    }

    std::mutex mutex_;
    asio::any_io_executor work_;
    Poll poll_;
    Handler handler_;
    OnAbort on_abort_;
    asio::cancellation_slot slot_;
    AsyncWaitRegistry* registry_ = nullptr;
    bool scheduled_ = false;
    bool again_ = false;
    bool cancelled_ = false;
    bool done_ = false;
};

// async_initiate glue: completes with (error_code, R); operation_aborted when cancelled.
template <class R, class Token, class PollFn, class OnAbortFn>
auto async_wait(Token&& token, PollFn poll, OnAbortFn on_abort) {
    return asio::async_initiate<Token, void(std::error_code, R)>(
        [](auto handler, PollFn poll_fn, OnAbortFn abort_fn) {
            asio::any_io_executor executor = asio::get_associated_executor(handler, asio::system_executor());
            auto slot = asio::get_associated_cancellation_slot(handler);
            AsyncWait<R>::start(
                executor, slot, std::move(poll_fn),
                [h = std::move(handler)](std::error_code ec, R r) mutable { std::move(h)(ec, std::move(r)); },
                std::move(abort_fn));
        },
        token, std::move(poll), std::move(on_abort));
}

template <class R, class Token, class PollFn>
auto async_wait(Token&& token, PollFn poll) {
    return async_wait<R>(std::forward<Token>(token), std::move(poll), [] {});
}

}  // namespace quilmet::runtime::detail
