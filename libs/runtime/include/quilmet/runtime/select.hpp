#pragma once
// Select over several waits on a plain thread: every branch is checked in priority order (or from
// a random start) before the thread waits, so priorities hold when several are ready at once.
// A branch's handler runs outside every lock. Coroutines combine `async_recv`/`async_changed`
// with asio's awaitable operators instead (`a || b`): on one thread the left-most ready branch
// wins, and the cancelled losers lose no value.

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
    template <class T, class F>  // on(std::optional<T>): a value, or nullopt once closed
    Select& recv(Receiver<T>& rx, F on) {
        add([&rx, on = std::move(on)](const detail::WaiterPtr& w) mutable { return fire(rx.poll_recv(w), on); });
        return *this;
    }
    template <class T, class F>  // on(std::optional<T>): the value, or nullopt once closed
    Select& recv(OneshotReceiver<T>& rx, F on) {
        add([&rx, on = std::move(on)](const detail::WaiterPtr& w) mutable { return fire(rx.poll_recv(w), on); });
        return *this;
    }
    template <class T, class F>  // on(bool): true on a change (marked seen), false once closed
    Select& changed(WatchReceiver<T>& rx, F on) {
        add([&rx, on = std::move(on)](const detail::WaiterPtr& w) mutable { return fire(rx.poll_changed(w), on); });
        return *this;
    }

    // Runs the first ready branch and returns its index (in the order added); blocks until one is
    // (returns 0 at once when there are no branches).
    std::size_t wait(SelectOrder order = SelectOrder::Biased);
    // Like wait(); nullopt when the clock passes the deadline with no branch ready.
    std::optional<std::size_t> wait_until(const Clock& clock, Instant deadline, SelectOrder order = SelectOrder::Biased);

private:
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
