#pragma once
// A bounded many-to-one channel whose senders can wait for room. Room is taken first, as a
// reservation (`SendPermit`), and filled afterwards: a send is a reservation filled at once, and a
// reservation dropped unfilled gives its room back. The receiver can close the channel: further
// sends and reservations fail, senders waiting for room are told so, and what is already queued
// can still be taken, as can the values of reservations made before the close. Dropping the receiver closes the channel and discards what is queued.
// Waiting for room is cancellable through the handler's cancellation slot, and a cancelled wait
// holds no room.

#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/detail/wait.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::runtime {

namespace detail {

template <class T>
struct BoundedState {
    explicit BoundedState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    enum class Reserve { Reserved, Full, Closed };

    // Takes one room (counted as a sender while it is held), or registers `waiter` when full.
    Reserve reserve(const WaiterPtr& waiter) {
        std::lock_guard lock(mutex);
        if (closed) return Reserve::Closed;
        if (queue.size() + reserved >= capacity) {
            if (waiter) senders_waiting.add(waiter);
            return Reserve::Full;
        }
        ++reserved;
        ++senders;
        return Reserve::Reserved;
    }

    // A reservation given back unfilled.
    void unreserve() {
        Woken woken;
        {
            std::lock_guard lock(mutex);
            --reserved;
            woken = senders_waiting.take();
            // After a close the receiver may be waiting for this very reservation.
            if (--senders == 0 || closed) append(woken, receivers_waiting.take());
        }
        wake_all(woken);
    }

    // A reservation filled; the value is dropped when the receiver went meanwhile.
    void fill(T&& value) {
        std::optional<T> dropped;  // destroyed outside the lock
        Woken woken;
        {
            std::lock_guard lock(mutex);
            --reserved;
            if (receiver_gone) {
                dropped.emplace(std::move(value));
                woken = senders_waiting.take();
            } else {
                queue.push_back(std::move(value));
            }
            --senders;
            append(woken, receivers_waiting.take());
        }
        wake_all(woken);
    }

    std::optional<std::optional<T>> poll_recv(const WaiterPtr& waiter) {
        Woken woken;
        std::optional<std::optional<T>> result;
        {
            std::lock_guard lock(mutex);
            if (!queue.empty()) {
                result.emplace(std::in_place, std::move(queue.front()));
                queue.pop_front();
                woken = senders_waiting.take();
            } else if (senders == 0 || (closed && reserved == 0)) {
                result.emplace();
            } else if (waiter) {
                receivers_waiting.add(waiter);
            }
        }
        wake_all(woken);
        return result;
    }

    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders;
    }
    void drop_sender() {
        Woken woken;
        {
            std::lock_guard lock(mutex);
            if (--senders == 0) woken = receivers_waiting.take();
        }
        wake_all(woken);
    }

    void close() {
        Woken woken;
        {
            std::lock_guard lock(mutex);
            closed = true;
            woken = senders_waiting.take();
        }
        wake_all(woken);
    }
    void drop_receiver() {
        std::deque<T> dropped;  // destroyed outside the lock
        Woken woken;
        {
            std::lock_guard lock(mutex);
            closed = true;
            receiver_gone = true;
            dropped.swap(queue);
            woken = senders_waiting.take();
        }
        wake_all(woken);
    }

    static void append(Woken& to, Woken from) {
        for (auto& w : from) to.push_back(std::move(w));
    }

    std::mutex mutex;
    std::deque<T> queue;
    const std::size_t capacity;
    std::size_t reserved = 0;
    std::size_t senders = 0;  // senders and unfilled reservations
    bool closed = false;
    bool receiver_gone = false;
    WaitList senders_waiting;
    WaitList receivers_waiting;
};

}  // namespace detail

template <class T>
class BoundedReceiver;

// Room for one value, held until filled or dropped.
template <class T>
class SendPermit {
  public:
    SendPermit(SendPermit&& o) noexcept : state_(std::move(o.state_)) {}
    SendPermit& operator=(SendPermit&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~SendPermit() { release(); }

    // Fills the room; the value is dropped when the receiver closed the channel meanwhile.
    void send(T value) && {
        auto state = std::move(state_);
        state->fill(std::move(value));
    }

  private:
    template <class U>
    friend class BoundedSender;
    explicit SendPermit(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}
    void release() {
        if (state_) std::exchange(state_, nullptr)->unreserve();
    }
    std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
class BoundedSender {
  public:
    BoundedSender(const BoundedSender& o) : state_(o.state_) {
        if (state_) state_->add_sender();
    }
    BoundedSender(BoundedSender&& o) noexcept : state_(std::move(o.state_)) {}
    BoundedSender& operator=(BoundedSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~BoundedSender() {
        if (state_) state_->drop_sender();
    }

    // Queues the value unless the channel is full or closed; never waits.
    Result<void, TrySendError<T>> try_send(T value) {
        auto permit = try_reserve();
        if (!permit) return err(TrySendError<T>{permit.error(), std::move(value)});
        std::move(*permit).send(std::move(value));
        return {};
    }

    // Room for one value, unless the channel is full or closed; never waits.
    Result<SendPermit<T>, TrySendErrorKind> try_reserve() {
        auto r = poll_reserve(nullptr);
        if (!r) return err(TrySendErrorKind::Full);
        if (!*r) return err(TrySendErrorKind::Closed);
        return std::move(**r);
    }

    // For poll loops: room (inner value), closed (inner nothing), or nothing after registering
    // `waiter`, which is woken when room may have come free or the channel closed.
    std::optional<std::optional<SendPermit<T>>> poll_reserve(const detail::WaiterPtr& waiter) {
        return poll_reserve(state_, waiter);
    }

    // Waits for room. Completes with (error_code, std::optional<SendPermit<T>>) on the handler's
    // executor: nothing when the channel is closed, operation_aborted when cancelled.
    template <class Token>
    auto async_reserve(Token&& token) {
        return detail::async_wait<std::optional<SendPermit<T>>>(
            std::forward<Token>(token),
            [state = state_](const detail::WaiterPtr& w) { return poll_reserve(state, w); });
    }

    // Waits for room and queues the value; the value comes back when the channel is closed.
    // Cancelling the wait (operation_aborted is thrown) drops the value. The sender must outlive
    // the wait.
    asio::awaitable<Result<void, SendError<T>>> send(T value) {
        auto token = asio::use_awaitable;
        std::optional<SendPermit<T>> permit = co_await async_reserve(token);
        if (!permit) co_return err(SendError<T>{std::move(value)});
        std::move(*permit).send(std::move(value));
        co_return Result<void, SendError<T>>();
    }

    // True once the receiver has closed the channel or is gone.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

  private:
    template <class U>
    friend std::pair<BoundedSender<U>, BoundedReceiver<U>> bounded_channel(std::size_t capacity);
    static std::optional<std::optional<SendPermit<T>>> poll_reserve(
        const std::shared_ptr<detail::BoundedState<T>>& state, const detail::WaiterPtr& waiter) {
        using R = std::optional<std::optional<SendPermit<T>>>;
        switch (state->reserve(waiter)) {
            case detail::BoundedState<T>::Reserve::Reserved:
                return R(std::in_place, SendPermit<T>(state));
            case detail::BoundedState<T>::Reserve::Closed:
                return R(std::in_place);
            case detail::BoundedState<T>::Reserve::Full:
                break;
        }
        return R();
    }
    explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {
        state_->add_sender();
    }
    std::shared_ptr<detail::BoundedState<T>> state_;
};

// The one receiving side. A receive sees the channel closed once it is empty and either without
// senders and reservations, or closed with no reservation left unfilled.
template <class T>
class BoundedReceiver : public detail::ReceiveCalls<BoundedReceiver<T>, T> {
  public:
    BoundedReceiver(BoundedReceiver&& o) noexcept : state_(std::move(o.state_)) {}
    BoundedReceiver& operator=(BoundedReceiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~BoundedReceiver() { release(); }

    // Refuses further values and reservations; what is queued stays to be taken, and reservations
    // already held may still be filled (a receive waits for them).
    void close() { state_->close(); }

    std::size_t len() const {
        std::lock_guard lock(state_->mutex);
        return state_->queue.size();
    }

  private:
    friend class detail::ReceiveCalls<BoundedReceiver, T>;
    template <class U>
    friend std::pair<BoundedSender<U>, BoundedReceiver<U>> bounded_channel(std::size_t capacity);
    explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> s) : state_(std::move(s)) {}
    void release() {
        if (state_) std::exchange(state_, nullptr)->drop_receiver();
    }
    std::shared_ptr<detail::BoundedState<T>> state_;
};

// A channel holding at most `capacity` values and reservations together (at least 1).
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::BoundedState<T>>(capacity);
    return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace quilmet::runtime
