#pragma once
// Select over several waits: at every wake-up each branch is checked in priority order (or from a
// fresh random start) before waiting again, so priorities hold when several are ready at once.
// Plain threads call wait(); coroutines `co_await select.async_wait(order, asio::use_awaitable)`.
// A branch's handler runs outside the primitives' locks (on the awaiting executor for async_wait).
// (asio's `a || b` over async_recv also works: the left-most ready side wins, losers lose nothing.)

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/watch.hpp"

namespace quilmet::runtime {

enum class SelectOrder { Biased, Random };

class Select {
public:
    // Branches must outlive the select.
    // A channel's or a one-shot's receiver.
    template <class Rx, class T, class F>  // on(std::optional<T>): a value, or nullopt once closed
    Select& recv(detail::ReceiveCalls<Rx, T>& rx, F on) {
        add([&rx, on = std::move(on)](const detail::WaiterPtr& w) mutable { return fire(rx.poll_recv(w), on); });
        return *this;
    }
    template <class T, class F>  // on(bool): true on a change (marked seen), false once closed
    Select& changed(WatchReceiver<T>& rx, F on) {
        add([&rx, on = std::move(on)](const detail::WaiterPtr& w) mutable { return fire(rx.poll_changed(w), on); });
        return *this;
    }

    // Any other wait: poll(waiter) yields a value when ready, or nothing after registering `waiter`.
    template <class P, class F>  // on(value)
    Select& poll(P poll, F on) {
        add([poll = std::move(poll), on = std::move(on)](const detail::WaiterPtr& w) mutable { return fire(poll(w), on); });
        return *this;
    }

    template <class F>  // on(): the clock has passed the deadline
    Select& timer(const Clock& clock, Instant deadline, F on) {
        add([&clock, deadline, on = std::move(on)](const detail::WaiterPtr& w) mutable {
            if (clock.now() < deadline && (!w || clock.notify_at(deadline, w))) return false;
            on();
            return true;
        });
        return *this;
    }

    // Runs the first ready branch and returns its index (in the order added); blocks until one is
    // (returns 0 at once when there are no branches).
    std::size_t wait(SelectOrder order = SelectOrder::Biased);
    // Like wait(); nullopt when the clock passes the deadline with no branch ready.
    std::optional<std::size_t> wait_until(const Clock& clock, Instant deadline, SelectOrder order = SelectOrder::Biased);

    // Completes with (error_code, index) on the handler's executor after running the ready branch;
    // operation_aborted when cancelled. The select must outlive the wait.
    template <class Token>
    auto async_wait(SelectOrder order, Token&& token) {
        return detail::async_wait<std::size_t>(std::forward<Token>(token), [this, order](const detail::WaiterPtr& w) {
            return poll_all(w, order);
        });
    }

private:
    std::optional<std::size_t> poll_all(const detail::WaiterPtr& waiter, SelectOrder order);
    using Branch = detail::UniqueFunction<bool(const detail::WaiterPtr&)>;
    template <class R, class F>
    static bool fire(std::optional<R> ready, F& on) {
        if (!ready) return false;
        on(std::move(*ready));
        return true;
    }
    void add(Branch b) { branches_.push_back(std::move(b)); }
    std::optional<std::size_t> run(const Clock* clock, std::optional<Instant> deadline, SelectOrder order);

    std::vector<Branch> branches_;
};

}  // namespace quilmet::runtime
