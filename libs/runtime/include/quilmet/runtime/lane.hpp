#pragma once
// A lane over another executor: its work runs there in order, one item per turn, and work queued
// "when idle" runs only at a turn where no other work of the lane is waiting. Whatever has already
// been delivered to the lane's operations (a wake-up queued by another thread, and every hand-off it
// leads to) therefore runs before idle work, however many hand-offs it takes.
//
// Destroying the outer execution context drops the lane's queued work with it.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include <memory>
#include <utility>

#include "quilmet/runtime/detail/wait.hpp"

namespace quilmet::runtime {

namespace detail {
class LaneState;
}

class LaneExecutor {
public:
    // A new lane whose turns run on `outer`.
    static LaneExecutor create(const asio::any_io_executor& outer);

    // The same lane; work given to this executor waits until the lane has nothing else to run.
    LaneExecutor when_idle() const {
        LaneExecutor e = *this;
        e.idle_ = true;
        return e;
    }

    asio::execution_context& query(asio::execution::context_t) const noexcept;
    static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
        return asio::execution::blocking.never;
    }
    LaneExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
    // A tracked copy keeps the outer context's work count up while it exists.
    LaneExecutor prefer(asio::execution::outstanding_work_t::tracked_t) const;
    LaneExecutor prefer(asio::execution::outstanding_work_t::untracked_t) const;

    template <class F>
    void execute(F&& f) const {
        push(detail::UniqueFunction<void()>(std::forward<F>(f)));
    }

    friend bool operator==(const LaneExecutor& a, const LaneExecutor& b) noexcept {
        return a.state_ == b.state_ && a.idle_ == b.idle_;
    }
    friend bool operator!=(const LaneExecutor& a, const LaneExecutor& b) noexcept { return !(a == b); }

private:
    void push(detail::UniqueFunction<void()> job) const;

    std::shared_ptr<detail::LaneState> state_;
    asio::any_io_executor work_;  // set in tracked copies only
    bool idle_ = false;
};

// Completes at the first turn of `lane` with no other work waiting (the handler runs right there).
template <class Token>
auto async_when_idle(const LaneExecutor& lane, Token&& token) {
    return asio::async_initiate<Token, void()>(
        [](auto handler, const LaneExecutor& l) {
            l.when_idle().execute([h = std::move(handler)]() mutable { std::move(h)(); });
        },
        token, lane);
}

}  // namespace quilmet::runtime
