#pragma once
// Awaiting a readiness check from an asio coroutine: `poll(waker)` either answers a value or
// registers `waker` and answers nothing; every wake runs poll again on the awaiting coroutine's
// executor, until it answers. Cancellation through the awaiting side's cancellation slot ends
// the wait at once with nothing (and runs `on_cancel`), which is how a dropped operation lets go
// of what it waited for.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quilmet::korvane {

using Waker = std::function<void()>;

namespace detail {

template <class R, class Poll, class OnCancel, class Handler>
class PollOp : public std::enable_shared_from_this<PollOp<R, Poll, OnCancel, Handler>> {
public:
    PollOp(Poll poll, OnCancel on_cancel, Handler handler)
        : poll_(std::move(poll)),
          on_cancel_(std::move(on_cancel)),
          handler_(std::move(handler)),
          executor_(asio::get_associated_executor(handler_)),
          work_(std::in_place, executor_) {}

    void start() {
        self_ = this->shared_from_this();
        auto slot = asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected()) {
            std::weak_ptr<PollOp> weak = this->shared_from_this();
            slot.assign([weak](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto op = weak.lock()) op->cancel();
            });
        }
        run();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        if (done_) return;
        std::weak_ptr<PollOp> weak = this->shared_from_this();
        Waker waker = [weak] {
            auto op = weak.lock();
            if (!op) return;
            // Hold work on the executor across the post: a waker runs on foreign threads, and
            // the executor's context may otherwise finish and go away in the middle of it.
            std::optional<asio::executor_work_guard<Executor>> work;
            {
                std::lock_guard l(op->work_mutex_);
                if (!op->work_) return;
                work.emplace(op->executor_);
            }
            asio::post(op->executor_, [op] { op->run(); });
        };
        std::optional<R> ready = poll_(std::move(waker));
        if (!ready) return;
        finish(lock, std::move(ready));
    }

    void cancel() {
        std::unique_lock lock(mutex_);
        if (done_) return;
        on_cancel_();
        finish(lock, std::nullopt);
    }

    void finish(std::unique_lock<std::mutex>& lock, std::optional<R> value) {
        done_ = true;
        auto slot = asio::get_associated_cancellation_slot(handler_);
        if (slot.is_connected()) slot.clear();
        auto handler = std::move(handler_);
        auto keep = std::move(self_);
        std::optional<asio::executor_work_guard<Executor>> work;
        {
            std::lock_guard l(work_mutex_);
            if (work_) {
                work.emplace(std::move(*work_));
                work_.reset();
            }
        }
        lock.unlock();
        // Complete through the executor, never from inside a waker or a cancellation emit.
        asio::post(executor_, [handler = std::move(handler), value = std::move(value), keep]() mutable {
            std::move(handler)(std::move(value));
        });
    }

    using Executor = asio::associated_executor_t<Handler>;

    std::mutex mutex_;  // held while polling; a waker may run under it
    Poll poll_;
    OnCancel on_cancel_;
    Handler handler_;
    Executor executor_;
    std::mutex work_mutex_;  // never held while polling or waking
    std::optional<asio::executor_work_guard<Executor>> work_;
    std::shared_ptr<PollOp> self_;  // pending operations keep themselves alive
    bool done_ = false;
};

}  // namespace detail

template <class R, class Poll, class OnCancel, class Token>
auto async_poll(Poll poll, OnCancel on_cancel, Token&& token) {
    return asio::async_initiate<Token, void(std::optional<R>)>(
        [](auto handler, Poll p, OnCancel c) {
            using H = decltype(handler);
            auto op = std::make_shared<detail::PollOp<R, Poll, OnCancel, H>>(std::move(p), std::move(c),
                                                                            std::move(handler));
            op->start();
        },
        token, std::move(poll), std::move(on_cancel));
}

// Awaits `poll`; nothing when the wait was cancelled.
template <class R, class Poll, class OnCancel>
asio::awaitable<std::optional<R>> poll_until_ready(Poll poll, OnCancel on_cancel) {
    auto result = co_await async_poll<R>(std::move(poll), std::move(on_cancel), asio::use_awaitable);
    co_return result;
}

template <class R, class Poll>
asio::awaitable<std::optional<R>> poll_until_ready(Poll poll) {
    auto nothing = [] {};
    auto result = co_await async_poll<R>(std::move(poll), std::move(nothing), asio::use_awaitable);
    co_return result;
}

}  // namespace quilmet::korvane
