#pragma once
// Channels: bounded (non-blocking offer: queued, full or closed; an offer never locks or
// allocates), unbounded, and one-shot.
// Handles are cheap to copy and move; a channel closes for receivers when the last sender is gone
// and the queue is empty, and for senders when the last receiver is gone.
// Receives are blocking, timed (through a Clock) or asynchronous (completion on the handler's
// executor: `co_await rx.async_recv(asio::use_awaitable)` yields std::optional<T>, nullopt = closed).
// Async waits never take a value before their handler runs, so cancelling one (e.g. the losing side
// of `a || b` from asio's awaitable operators) never loses a value.

#include <fmt/format.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/detail/ring.hpp"
#include "quilmet/runtime/detail/wait.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::runtime {

enum class TrySendErrorKind { Full, Closed };
enum class TryRecvError { Empty, Closed };
enum class RecvTimeoutError { Timeout, Closed };

// A refused offer; the value comes back to the caller.
template <class T>
struct TrySendError {
    TrySendErrorKind kind;
    T value;
};

// A send to a channel whose receivers are all gone; the value comes back.
template <class T>
struct SendError {
    T value;
};

namespace detail {

// Runs a blocking wait: `poll(waiter)` returns the result or registers the waiter. Returns nothing
// on time-out (after one last poll without registering).
template <class Poll>
auto block_on(Poll&& poll, const Clock* clock, std::optional<Instant> deadline)
    -> decltype(poll(std::declval<const WaiterPtr&>())) {
    for (;;) {
        auto signal = std::make_shared<Signal>();
        WaiterPtr as_waiter = signal;
        if (auto r = poll(as_waiter)) {
            signal->retire();
            return r;
        }
        bool woken = true;
        if (deadline) {
            woken = clock->wait_until(signal, *deadline);
        } else {
            signal->wait();
        }
        signal->retire();
        if (!woken) return poll(WaiterPtr{});
    }
}

// A bounded channel keeps its values in a ring: an offer never locks and never allocates. Its
// waiting receivers sit on a list behind a spin flag that only receivers spin on; a sender that
// finds the flag taken leaves a pending wake, which whoever holds the flag carries out on letting
// go. An unbounded channel keeps a deque behind a mutex.
template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap) {
        if (cap != 0) ring.emplace(cap);
    }

    // Ready: a value, or nullopt when closed. Pending: registers `waiter` (when given).
    std::optional<std::optional<T>> poll_recv(const WaiterPtr& waiter) {
        if (ring) return poll_ring(waiter);
        std::lock_guard lock(mutex);
        if (!queue.empty()) {
            std::optional<T> v(std::move(queue.front()));
            queue.pop_front();
            return v;
        }
        if (senders.load(std::memory_order_relaxed) == 0) return std::optional<T>{};
        if (waiter) receivers_waiting.add(waiter);
        return std::nullopt;
    }

    // Returns the value back when refused.
    std::optional<std::pair<TrySendErrorKind, T>> push(T&& value) {
        if (ring) return push_ring(std::move(value));
        Woken woken;
        {
            std::lock_guard lock(mutex);
            if (receivers.load(std::memory_order_relaxed) == 0)
                return std::pair{TrySendErrorKind::Closed, std::move(value)};
            queue.push_back(std::move(value));
            if (receivers_waiting.size() != 0) woken = receivers_waiting.take();
        }
        wake_all(woken);
        return std::nullopt;
    }

    void add_sender() { senders.fetch_add(1, std::memory_order_relaxed); }
    void drop_sender() {
        if (ring) {
            if (senders.fetch_sub(1, std::memory_order_seq_cst) == 1) request_wake();
            return;
        }
        Woken woken;
        {
            std::lock_guard lock(mutex);
            if (senders.fetch_sub(1, std::memory_order_relaxed) == 1) woken = receivers_waiting.take();
        }
        wake_all(woken);
    }
    void add_receiver() { receivers.fetch_add(1, std::memory_order_relaxed); }
    void drop_receiver() {
        if (ring) {
            if (receivers.fetch_sub(1, std::memory_order_seq_cst) == 1) {
                std::atomic_thread_fence(std::memory_order_seq_cst);
                discard_queued();
            }
            return;
        }
        std::deque<T> dropped;  // destroyed outside the lock
        std::lock_guard lock(mutex);
        if (receivers.fetch_sub(1, std::memory_order_relaxed) == 1) dropped.swap(queue);
    }
    bool receivers_gone() const { return receivers.load(std::memory_order_acquire) == 0; }

    const std::size_t capacity;  // 0: unbounded
    std::atomic<std::size_t> senders{0};
    std::atomic<std::size_t> receivers{0};
    WaitList receivers_waiting;  // bounded: behind list_locked; unbounded: behind mutex

    // Bounded.
    std::optional<BoundedRing<T>> ring;
    std::atomic<bool> list_locked{false};
    std::atomic<bool> receivers_listed{false};  // set while receivers_waiting may hold a waiter
    std::atomic<bool> wake_pending{false};

    // Unbounded.
    std::mutex mutex;
    std::deque<T> queue;

  private:
    std::optional<std::pair<TrySendErrorKind, T>> push_ring(T&& value) {
        if (receivers.load(std::memory_order_acquire) == 0)
            return std::pair{TrySendErrorKind::Closed, std::move(value)};
        if (!ring->try_push(value)) return std::pair{TrySendErrorKind::Full, std::move(value)};
        // Pairs with the fence of a receiver that listed itself and then looked at the ring again:
        // either it sees this value or this sees it listed.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (receivers_listed.load(std::memory_order_relaxed)) request_wake();
        // The last receiver went while this was offered: nobody will take it.
        if (receivers.load(std::memory_order_relaxed) == 0) discard_queued();
        return std::nullopt;
    }

    std::optional<std::optional<T>> poll_ring(const WaiterPtr& waiter) {
        if (auto v = ring->pop()) return std::optional<T>(std::move(*v));
        if (closed_for_receivers()) return ring_closed();
        if (!waiter) return std::nullopt;
        lock_list();
        receivers_waiting.add(waiter);
        receivers_listed.store(true, std::memory_order_relaxed);
        unlock_list();
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (auto v = ring->pop()) return std::optional<T>(std::move(*v));
        if (closed_for_receivers()) return ring_closed();
        return std::nullopt;
    }

    bool closed_for_receivers() const { return senders.load(std::memory_order_seq_cst) == 0; }
    // A value offered before the last sender went is still taken first.
    std::optional<std::optional<T>> ring_closed() {
        if (auto v = ring->pop()) return std::optional<T>(std::move(*v));
        return std::optional<T>{};
    }

    void discard_queued() {
        while (ring->pop()) {
        }
    }

    // Receivers only: a short hold (adding one waiter), never taken by a sender.
    void lock_list() {
        while (list_locked.exchange(true, std::memory_order_seq_cst)) std::this_thread::yield();
    }
    void unlock_list() {
        list_locked.store(false, std::memory_order_seq_cst);
        run_pending_wakes();
    }

    // Never waits: when the list is held, its holder runs the wake after letting go.
    void request_wake() {
        wake_pending.store(true, std::memory_order_seq_cst);
        run_pending_wakes();
    }
    void run_pending_wakes() {
        while (wake_pending.load(std::memory_order_seq_cst)) {
            if (list_locked.exchange(true, std::memory_order_seq_cst)) return;
            Woken woken;
            if (wake_pending.exchange(false, std::memory_order_seq_cst)) {
                woken = receivers_waiting.take();
                receivers_listed.store(false, std::memory_order_relaxed);
            }
            list_locked.store(false, std::memory_order_seq_cst);
            wake_all(woken);
        }
    }
};

// The receive calls both receivers share, over `Derived::state_` (a state with poll_recv).
template <class Derived, class T>
class ReceiveCalls {
  public:
    // A queued value, or why there is none; never waits.
    Result<T, TryRecvError> try_recv() {
        auto r = state()->poll_recv(nullptr);
        if (!r) return err(TryRecvError::Empty);
        if (!*r) return err(TryRecvError::Closed);
        return std::move(**r);
    }
    // Blocks for the next value; nullopt once the channel is closed and empty.
    std::optional<T> recv() {
        return *block_on([&](const WaiterPtr& w) { return state()->poll_recv(w); }, nullptr, {});
    }
    // Blocks until a value comes or the clock passes the deadline.
    Result<T, RecvTimeoutError> recv_until(const Clock& clock, Instant deadline) {
        auto r = block_on([&](const WaiterPtr& w) { return state()->poll_recv(w); }, &clock, deadline);
        if (!r) return err(RecvTimeoutError::Timeout);
        if (!*r) return err(RecvTimeoutError::Closed);
        return std::move(**r);
    }
    Result<T, RecvTimeoutError> recv_for(const Clock& clock, Duration timeout) {
        return recv_until(clock, clock.now() + timeout);
    }
    // Completes with (error_code, std::optional<T>) on the handler's executor.
    template <class Token>
    auto async_recv(Token&& token) {
        return async_wait<std::optional<T>>(
            std::forward<Token>(token),
            [state = state()](const WaiterPtr& w) { return state->poll_recv(w); });
    }

    // For select: a value, closed (nullopt), or pending after registering `waiter`.
    std::optional<std::optional<T>> poll_recv(const WaiterPtr& waiter) { return state()->poll_recv(waiter); }

  private:
    const auto& state() const { return static_cast<const Derived*>(this)->state_; }
};

template <class T>
class SenderBase {
  public:
    SenderBase(const SenderBase& o) : state_(o.state_) {
        if (state_) state_->add_sender();
    }
    SenderBase(SenderBase&& o) noexcept : state_(std::move(o.state_)) {}
    SenderBase& operator=(SenderBase o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~SenderBase() {
        if (state_) state_->drop_sender();
    }

    // True once every receiver is gone.
    bool is_closed() const { return state_->receivers_gone(); }

  protected:
    explicit SenderBase(std::shared_ptr<ChannelState<T>> s) : state_(std::move(s)) { state_->add_sender(); }
    std::shared_ptr<ChannelState<T>> state_;
};

}  // namespace detail

template <class T>
class Receiver;

// The sending side of a bounded channel.
template <class T>
class Sender : public detail::SenderBase<T> {
  public:
    // Queues the value unless the channel is full or closed; never waits. An rvalue is moved
    // once, into its slot.
    Result<void, TrySendError<T>> try_send(T&& value) {
        if (auto refused = this->state_->push(std::move(value))) {
            return err(TrySendError<T>{refused->first, std::move(refused->second)});
        }
        return {};
    }
    Result<void, TrySendError<T>> try_send(const T& value) { return try_send(T(value)); }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    using detail::SenderBase<T>::SenderBase;
};

// The sending side of an unbounded channel.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
  public:
    // Queues the value unless every receiver is gone.
    Result<void, SendError<T>> send(T value) {
        if (auto refused = this->state_->push(std::move(value)))
            return err(SendError<T>{std::move(refused->second)});
        return {};
    }

  private:
    template <class U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
    using detail::SenderBase<T>::SenderBase;
};

// The receiving side of either kind of channel. Copies share the queue (each value goes to one);
// a receive sees the channel closed once every sender is gone and the queue is empty.
template <class T>
class Receiver : public detail::ReceiveCalls<Receiver<T>, T> {
  public:
    Receiver(const Receiver& o) : detail::ReceiveCalls<Receiver, T>(), state_(o.state_) {
        if (state_) state_->add_receiver();
    }
    Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
    Receiver& operator=(Receiver o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Receiver() {
        if (state_) state_->drop_receiver();
    }

  private:
    friend class detail::ReceiveCalls<Receiver, T>;
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    template <class U>
    friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {
        state_->add_receiver();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>(0);
    return {UnboundedSender<T>(state), Receiver<T>(state)};
}

// ---- one-shot ----

namespace detail {

template <class T>
struct OneshotState {
    std::optional<std::optional<T>> poll_recv(const WaiterPtr& waiter) {
        std::lock_guard lock(mutex);
        if (value) {
            std::optional<T> v(std::move(*value));
            value.reset();
            taken = true;
            return v;
        }
        if (!sender_alive || taken) return std::optional<T>{};
        if (waiter) waiting.add(waiter);
        return std::nullopt;
    }
    void sender_gone() {
        Woken woken;
        {
            std::lock_guard lock(mutex);
            sender_alive = false;
            woken = waiting.take();
        }
        wake_all(woken);
    }

    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    bool taken = false;
    WaitList waiting;
};

}  // namespace detail

template <class T>
class OneshotReceiver;

// Sends one value; dropping it unsent closes the one-shot.
template <class T>
class OneshotSender {
  public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~OneshotSender() { release(); }

    // Stores the value until it is read, even after this sender is gone; refused (value back)
    // when the receiver is already gone.
    Result<void, T> send(T value) && {
        auto state = std::move(state_);
        detail::Woken woken;
        {
            std::lock_guard lock(state->mutex);
            if (!state->receiver_alive) {
                state->sender_alive = false;
                return err(std::move(value));
            }
            state->value.emplace(std::move(value));
            state->sender_alive = false;
            woken = state->waiting.take();
        }
        detail::wake_all(woken);
        return {};
    }
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    void release() {
        if (state_) std::exchange(state_, nullptr)->sender_gone();
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

// Receives the one value; closed (nothing) when the sender went without sending, or after the read.
template <class T>
class OneshotReceiver : public detail::ReceiveCalls<OneshotReceiver<T>, T> {
  public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
        if (this != &o) {
            release();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // True once a value waits to be read.
    bool is_ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->value.has_value();
    }

  private:
    friend class detail::ReceiveCalls<OneshotReceiver, T>;
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
    void release() {
        if (!state_) return;
        std::optional<T> dropped;  // destroyed outside the lock
        auto state = std::exchange(state_, nullptr);
        std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
        dropped.swap(state->value);
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace quilmet::runtime

template <>
struct fmt::formatter<quilmet::runtime::TryRecvError> : fmt::formatter<std::string_view> {
    auto format(quilmet::runtime::TryRecvError e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(
            e == quilmet::runtime::TryRecvError::Empty ? "channel empty" : "channel closed", ctx);
    }
};

template <>
struct fmt::formatter<quilmet::runtime::RecvTimeoutError> : fmt::formatter<std::string_view> {
    auto format(quilmet::runtime::RecvTimeoutError e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e == quilmet::runtime::RecvTimeoutError::Timeout
                                                            ? "timed out waiting on channel"
                                                            : "channel closed",
                                                        ctx);
    }
};

template <class T>
struct fmt::formatter<quilmet::runtime::TrySendError<T>> : fmt::formatter<std::string_view> {
    auto format(const quilmet::runtime::TrySendError<T>& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(
            e.kind == quilmet::runtime::TrySendErrorKind::Full ? "channel full" : "channel closed", ctx);
    }
};

template <class T>
struct fmt::formatter<quilmet::runtime::SendError<T>> : fmt::formatter<std::string_view> {
    auto format(const quilmet::runtime::SendError<T>&, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format("channel closed", ctx);
    }
};
