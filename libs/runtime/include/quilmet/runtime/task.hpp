#pragma once
// Tasks: a coroutine started with co_spawn whose outcome (completed, panicked, cancelled) lands in
// a one-shot that a join handle reads. A panic goes to the panic hook (panic.hpp). A task whose
// io_context is destroyed before it ends, or that is aborted, is cancelled.

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/panic.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::runtime {

template <class T>
struct TaskCompleted {
    T value;
};
template <>
struct TaskCompleted<void> {};
struct TaskPanicked {
    std::string message;
};
struct TaskCancelled {};

// Cancelled first, so that a default outcome means "never finished".
template <class T>
using TaskOutcome = std::variant<TaskCancelled, TaskCompleted<T>, TaskPanicked>;

// True for the error a cancelled asio wait throws into its coroutine.
bool is_cancellation(const std::exception_ptr& e);

template <class T>
class JoinHandle {
public:
    // Blocks until the task ends.
    TaskOutcome<T> join() { return to_outcome(outcome_.recv()); }
    // The outcome if the task has ended; never waits.
    std::optional<TaskOutcome<T>> try_join() {
        auto r = outcome_.try_recv();
        if (r) return std::move(r).value();
        if (r.error() == TryRecvError::Closed) return TaskOutcome<T>{TaskCancelled{}};
        return std::nullopt;
    }
    // Completes with (error_code, TaskOutcome<T>) on the handler's executor; the handle must outlive it.
    template <class Token>
    auto async_join(Token&& token) {
        return detail::async_wait<TaskOutcome<T>>(
            std::forward<Token>(token), [this](const detail::WaiterPtr& w) -> std::optional<TaskOutcome<T>> {
                auto r = outcome_.poll_recv(w);
                if (!r) return std::nullopt;
                if (!*r) return TaskOutcome<T>{TaskCancelled{}};
                return std::move(**r);
            });
    }
    bool is_finished() const { return outcome_.is_ready(); }
    // Asks the task to stop at its current wait (that wait ends with operation_aborted); call it
    // only while the task's io_context exists.
    void abort() {
        asio::post(executor_, [signal = signal_] { signal->emit(asio::cancellation_type::terminal); });
    }

    OneshotReceiver<TaskOutcome<T>>& outcome() { return outcome_; }

private:
    template <class U, class Executor>
    friend JoinHandle<U> spawn_task(const Executor& executor, asio::awaitable<U> task);
    JoinHandle(OneshotReceiver<TaskOutcome<T>> rx, asio::any_io_executor ex,
               std::shared_ptr<asio::cancellation_signal> signal)
        : outcome_(std::move(rx)), executor_(std::move(ex)), signal_(std::move(signal)) {}
    static TaskOutcome<T> to_outcome(std::optional<TaskOutcome<T>> r) {
        if (!r) return TaskCancelled{};
        return std::move(*r);
    }

    OneshotReceiver<TaskOutcome<T>> outcome_;
    asio::any_io_executor executor_;
    std::shared_ptr<asio::cancellation_signal> signal_;
};

// Starts `task` on `executor`.
template <class T, class Executor>
JoinHandle<T> spawn_task(const Executor& executor, asio::awaitable<T> task) {
    auto [tx, rx] = oneshot<TaskOutcome<T>>();
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto finish = [tx = std::make_shared<OneshotSender<TaskOutcome<T>>>(std::move(tx)),
                   signal](std::exception_ptr e, auto... value) mutable {
        TaskOutcome<T> outcome;
        if (!e) {
            if constexpr (std::is_void_v<T>) {
                outcome = TaskCompleted<void>{};
            } else {
                outcome = TaskCompleted<T>{std::move(value)...};
            }
        } else if (is_cancellation(e)) {
            outcome = TaskCancelled{};
        } else {
            auto message = describe_exception(e);
            run_panic_hook(e);
            outcome = TaskPanicked{std::move(message)};
        }
        (void)std::move(*tx).send(std::move(outcome));
    };
    asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(signal->slot(), std::move(finish)));
    return JoinHandle<T>(std::move(rx), asio::any_io_executor(executor), std::move(signal));
}

// The display text of a join that did not complete normally; nothing for a completed task.
template <class T>
std::optional<std::string> join_failure_text(const TaskOutcome<T>& outcome) {
    if (const auto* panicked = std::get_if<TaskPanicked>(&outcome)) return "task panicked: " + panicked->message;
    if (std::holds_alternative<TaskCancelled>(outcome)) return std::string("task was cancelled");
    return std::nullopt;
}

}  // namespace quilmet::runtime
