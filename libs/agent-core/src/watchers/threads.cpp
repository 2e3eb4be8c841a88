/*
 * Gives each watcher a detached thread with its own run time, and wraps role watchers so that
 * their end can be acknowledged. The run time is built on the calling thread, so a failure there
 * is returned to the caller. A role's body drives its operation to the end, drops the remaining
 * tasks and only then answers on the completion channel.
 */
#include "quilmet/agent-core/watchers/threads.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <system_error>
#include <utility>

#include "quilmet/runtime/async_poll.hpp"
#include "quilmet/runtime/io_context.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::agent_core::watchers {

Result<WatcherRunTime, std::string> build_watcher_run_time() {
    return runtime::new_io_context();
}

Result<void, std::string> spawn_watcher_thread(std::string name, WatcherStart start, const RunTimeBuilder& build) {
    auto run_time = build();
    if (!run_time) {
        start = WatcherStart();  // its channels close here, before the caller logs
        return err(std::move(run_time).error());
    }
    struct Carried {
        WatcherRunTime run_time;
        WatcherStart start;
    };
    // spawn_thread wants a copyable body; the thread takes both out when it begins.
    auto carried = std::make_shared<Carried>(Carried{std::move(*run_time), std::move(start)});
    try {
        std::thread thread = runtime::spawn_thread(std::move(name), [carried] {
            // Moves both out of the shared holder, so they live and die on this thread whoever
            // still holds a copy of the body.
            Carried mine = std::move(*carried);
            mine.start(std::move(mine.run_time));
        });
        thread.detach();
    } catch (const std::system_error& e) {
        return err(std::string(e.what()));
    }
    return {};
}

// The completion has three outcomes: true if the operation ended before a stop request, false if
// it ended after one, and closed without a value if it threw.
WatcherStart role_watcher_body(RoleWatcherOperation operation, StopReceiver stop, CompletionSender completion) {
    return [operation = std::move(operation), stop = std::move(stop),
            completion = std::move(completion)](WatcherRunTime run_time) mutable {
        // Held as a local so that it closes when the body returns, even if the closure itself
        // lives on.
        CompletionSender done = std::move(completion);
        std::optional<bool> ended_before_request;
        std::exception_ptr failure;
        try {
            asio::io_context& context = *run_time;
            asio::co_spawn(context, operation(std::move(stop)), [&](std::exception_ptr e, bool value) {
                context.stop();  // tasks the watcher left behind must not keep the thread
                if (e) {
                    failure = e;
                } else {
                    ended_before_request = value;
                }
            });
            context.run();
        } catch (...) {
            failure = std::current_exception();
        }
        run_time.reset();  // every task still on it is dropped here
        if (failure) {
            // Reported before the completion closes unsent, so the stopper's warning follows it.
            runtime::run_panic_hook(failure);
            return;
        }
        // Sent after the run time is gone, so whoever receives the answer knows that no task of
        // this watcher is left.
        if (ended_before_request) (void)std::move(done).send(*ended_before_request);
    };
}

// No deadline means no retry is due: the wait then ends only by cancellation, which suits a branch
// raced against others.
asio::awaitable<void> retry_sleep(const runtime::Clock& clock, std::optional<runtime::Instant> deadline) {
    if (!deadline) {
        co_await runtime::pending_until_cancelled();
        co_return;
    }
    co_await clock.async_sleep_until(*deadline, asio::use_awaitable);
}

}  // namespace quilmet::agent_core::watchers
