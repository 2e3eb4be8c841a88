#pragma once
// A watched value: one sender replaces or edits it, each receiver reads the latest and waits for
// the next change. Versions count changes; a receiver remembers the version it has seen.
// Waits work on plain threads (blocking, timed) and on any number of io_contexts
// (`co_await rx.async_changed(asio::use_awaitable)` yields true on a change, false once closed).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/detail/wait.hpp"

namespace quilmet::runtime {

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    mutable std::shared_mutex value_mutex;
    T value;
    std::uint64_t version = 0;  // under value_mutex

    std::mutex mutex;  // the rest
    bool closed = false;
    std::size_t receivers = 0;
    WaitList waiting;

    void notify() {
        Woken woken;
        {
            std::lock_guard lock(mutex);
            if (waiting.size() != 0) woken = waiting.take();
        }
        wake_all(woken);
    }
    std::uint64_t current_version() const {
        std::shared_lock lock(value_mutex);
        return version;
    }
};

}  // namespace detail

// A read lock on the value; keep it short, the sender waits for it.
template <class T>
class WatchRef {
public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }
    // True when this read marked a version the receiver had not seen yet.
    bool has_changed() const { return changed_; }

private:
    template <class U>
    friend class WatchReceiver;
    template <class U>
    friend class WatchSender;
    WatchRef(std::shared_lock<std::shared_mutex> lock, const T* value, bool changed)
        : lock_(std::move(lock)), value_(value), changed_(changed) {}
    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
    bool changed_;
};

template <class T>
class WatchSender;

// Reads the latest value and waits for changes; the receiver must outlive its waits.
template <class T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& o) : state_(o.state_), seen_(o.seen_) { add(); }
    WatchReceiver(WatchReceiver&& o) noexcept : state_(std::move(o.state_)), seen_(o.seen_) {}
    WatchReceiver& operator=(WatchReceiver o) noexcept {
        std::swap(state_, o.state_);
        std::swap(seen_, o.seen_);
        return *this;
    }
    ~WatchReceiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }

    // The latest value without marking it seen.
    WatchRef<T> borrow() const {
        std::shared_lock lock(state_->value_mutex);
        bool changed = state_->version != seen_;
        return WatchRef<T>(std::move(lock), &state_->value, changed);
    }
    // The latest value, marking its version seen.
    WatchRef<T> borrow_and_update() {
        std::shared_lock lock(state_->value_mutex);
        bool changed = state_->version != seen_;
        seen_ = state_->version;
        return WatchRef<T>(std::move(lock), &state_->value, changed);
    }
    // True when a version newer than the seen one exists.
    bool has_changed() const { return state_->current_version() != seen_; }
    // True once the sender is gone.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }
    std::uint64_t seen_version() const { return seen_; }

    // Blocks for an unseen version and marks it seen: true; false when the sender is gone first.
    bool changed() {
        return *detail::block_on([&](const detail::WaiterPtr& w) { return poll_changed(w); }, nullptr, {});
    }
    // Like changed(); nullopt when the clock passes the deadline first.
    std::optional<bool> changed_until(const Clock& clock, Instant deadline) {
        auto r = detail::block_on([&](const detail::WaiterPtr& w) { return poll_changed(w); }, &clock, deadline);
        if (!r) return std::nullopt;
        return *r;
    }
    // Completes with (error_code, bool changed) on the handler's executor.
    template <class Token>
    auto async_changed(Token&& token) {
        return detail::async_wait<bool>(std::forward<Token>(token),
                                        [this](const detail::WaiterPtr& w) { return poll_changed(w); });
    }

    // For select: true (an unseen version, now marked), false (closed), or pending after registering.
    std::optional<bool> poll_changed(const detail::WaiterPtr& waiter) {
        // The version is read under the wait-list lock, so a send after the read finds the waiter.
        std::lock_guard lock(state_->mutex);
        auto version = state_->current_version();
        if (version != seen_) {
            seen_ = version;
            return true;
        }
        if (state_->closed) return false;
        if (waiter) state_->waiting.add(waiter);
        return std::nullopt;
    }

private:
    friend class WatchSender<T>;
    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen)
        : state_(std::move(s)), seen_(seen) {
        add();
    }
    void add() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

// The one writer of a watched value; receivers see the watch closed once it is gone.
template <class T>
class WatchSender {
public:
    explicit WatchSender(T initial) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& o) noexcept {
        if (this != &o) {
            close();
            state_ = std::move(o.state_);
        }
        return *this;
    }
    ~WatchSender() { close(); }

    // Replaces the value, bumps the version, wakes receivers; returns the old value.
    T send_replace(T value) {
        {
            std::unique_lock lock(state_->value_mutex);
            std::swap(value, state_->value);
            ++state_->version;
        }
        state_->notify();
        return value;
    }
    // Calls modify(T&) under the write lock; bumps the version and wakes receivers only when it
    // returns true.
    template <class F>
    bool send_if_modified(F&& modify) {
        bool modified = false;
        {
            std::unique_lock lock(state_->value_mutex);
            modified = static_cast<bool>(modify(state_->value));
            if (modified) ++state_->version;
        }
        if (modified) state_->notify();
        return modified;
    }
    // The current value (nothing is marked).
    WatchRef<T> borrow() const {
        std::shared_lock lock(state_->value_mutex);
        return WatchRef<T>(std::move(lock), &state_->value, false);
    }
    // A receiver that has seen the current version.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_, state_->current_version()); }
    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }
    std::uint64_t version() const { return state_->current_version(); }

private:
    void close() {
        if (!state_) return;
        auto state = std::exchange(state_, nullptr);
        detail::Woken woken;
        {
            std::lock_guard lock(state->mutex);
            state->closed = true;
            woken = state->waiting.take();
        }
        detail::wake_all(woken);
    }
    std::shared_ptr<detail::WatchState<T>> state_;
};

// The watched value itself is held by its sender.
template <class T>
using Watch = WatchSender<T>;

// A watched value and its first receiver (which has seen the initial value).
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    WatchSender<T> sender(std::move(initial));
    auto receiver = sender.subscribe();
    return {std::move(sender), std::move(receiver)};
}

}  // namespace quilmet::runtime
