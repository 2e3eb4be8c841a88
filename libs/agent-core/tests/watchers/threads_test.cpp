/*
 * Real watcher threads and hand-built handles are put through starting, stopping and failing, and
 * the retry delay is tested beside them. Two one-shot channels carry the protocol: a StopRequest
 * travels to the watcher and a bool comes back, false for an end on request and true for an end of
 * its own accord, while a closed channel means no answer. start_role gives a live watcher;
 * handle_with gives a handle whose answer is settled beforehand, so outcomes can be checked
 * without a thread. Log captures and a manual clock make the warnings and the delays checkable.
 */
#include "quilmet/agent-core/watchers/threads.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

#include "quilmet/agent-core/watchers/shutdown.hpp"
#include "quilmet/runtime/async_poll.hpp"
#include "quilmet/runtime/thread.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using namespace std::chrono_literals;

// Sets its flag when destroyed.
struct DropFlag {
    explicit DropFlag(std::shared_ptr<std::atomic<bool>> f) : flag(std::move(f)) {}
    // The move empties the source's shared_ptr, so along a chain of moves just the last holder
    // sets the flag. Declaring it also rules out copies, which would set the flag too early.
    DropFlag(DropFlag&&) = default;
    ~DropFlag() {
        // Null after a move, as when a coroutine parameter has been moved into the coroutine's
        // frame.
        if (flag) flag->store(true);
    }
    std::shared_ptr<std::atomic<bool>> flag;
};

// The well-behaved watcher: it waits on its stop channel and answers false, which the stopping
// side counts as graceful.
asio::awaitable<bool> until_stopped(StopReceiver stop) {
    (void)co_await stop.async_recv(asio::use_awaitable);
    co_return false;
}

struct Started {
    runtime::OneshotSender<StopRequest> stop;
    runtime::OneshotReceiver<bool> completion;
};

Started start_role(std::string name, RoleWatcherOperation operation, const RunTimeBuilder& build = build_watcher_run_time) {
    auto [stop_tx, stop_rx] = runtime::oneshot<StopRequest>();
    auto [done_tx, done_rx] = runtime::oneshot<bool>();
    auto started =
        spawn_watcher_thread(std::move(name), role_watcher_body(std::move(operation), std::move(stop_rx), std::move(done_tx)), build);
    // EXPECT rather than ASSERT: GoogleTest's ASSERT macros return without a value, so they need a
    // void function.
    EXPECT_TRUE(started.has_value());
    return Started{std::move(stop_tx), std::move(done_rx)};
}

TEST(WatcherThread, AStopSentBeforeTheFirstPollIsHonouredOnANamedThread) {
    std::string logical;
    char os_name[32] = {};
    auto [stop_tx, stop_rx] = runtime::oneshot<StopRequest>();
    auto [done_tx, done_rx] = runtime::oneshot<bool>();
    // Sent before the thread exists, so the request has to wait in the channel until the operation
    // looks for it.
    ASSERT_TRUE(std::move(stop_tx).send(StopRequest{}).has_value());
    // Not a coroutine itself: the body runs in full when called, and until_stopped's coroutine
    // does the waiting.
    auto operation = [&](StopReceiver stop) -> asio::awaitable<bool> {
        logical = std::string(runtime::current_thread_name());
        pthread_getname_np(pthread_self(), os_name, sizeof os_name);
        return until_stopped(std::move(stop));
    };
    ASSERT_TRUE(spawn_watcher_thread(std::string(kInputMonitoringWatcherThread),
                                     role_watcher_body(operation, std::move(stop_rx), std::move(done_tx)))
                    .has_value());
    // Blocks until the watcher has answered, so both names written on its thread are complete
    // before they are read here.
    EXPECT_EQ(done_rx.recv(), std::optional<bool>(false));
    EXPECT_EQ(logical, "quilmet-input-monitoring-watcher");
    // The operating system holds just the first 15 bytes of the name, the Linux limit of 16 with
    // the terminating null; the logical name above stays whole.
    EXPECT_STREQ(os_name, "quilmet-input-m");
}

TEST(WatcherThread, AWatcherEndingByItselfCompletesTrueAfterItsTasksAreGone) {
    auto task_dropped = std::make_shared<std::atomic<bool>>(false);
    auto operation = [task_dropped](StopReceiver) -> asio::awaitable<bool> {
        auto executor = co_await asio::this_coro::executor;
        // The parameter lives in the coroutine's frame, so the flag turns true when that frame is
        // destroyed. Having no captures, the lambda may go out of scope while its coroutine still
        // waits.
        auto pending = [](DropFlag) -> asio::awaitable<void> { co_await runtime::pending_until_cancelled(); };
        asio::co_spawn(executor, pending(DropFlag(task_dropped)), asio::detached);
        co_return true;
    };
    auto role = start_role(std::string(kGestureWatcherThread), operation);
    EXPECT_EQ(role.completion.recv(), std::optional<bool>(true));
    // Loaded straight after the completion, with no waiting: the pending task must be destroyed
    // before true is sent, not merely soon afterwards.
    EXPECT_TRUE(task_dropped->load());
}

TEST(WatcherThread, ARunTimeThatCannotBeBuiltStartsNothingAndDropsTheStartAtOnce) {
    auto start_dropped = std::make_shared<std::atomic<bool>>(false);
    bool ran = false;
    // The guard makes the closure move-only, so its flag can be set by nothing but the destruction
    // of the start itself.
    WatcherStart start = [&ran, guard = DropFlag(start_dropped)](WatcherRunTime) { ran = true; };
    auto failing = []() -> Result<WatcherRunTime, std::string> { return err(std::string("no event queue")); };
    auto started = spawn_watcher_thread(std::string(kCameraWatcherThread), std::move(start), failing);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "no event queue");
    EXPECT_TRUE(start_dropped->load());
    EXPECT_FALSE(ran);
}

TEST(WatcherThread, ACompletionNobodyAwaitsAnyMoreIsDroppedQuietly) {
    testing::LogCapture logs;
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto [gate_tx, gate_rx] = runtime::oneshot<StopRequest>();
    // Copies of the closure share one receiver through the shared_ptr. A coroutine lambda reads
    // its captures from the closure and not from its frame, so the closure must outlive the wait.
    auto operation = [released, gate = std::make_shared<runtime::OneshotReceiver<StopRequest>>(std::move(gate_rx))](
                         StopReceiver) -> asio::awaitable<bool> {
        (void)co_await gate->async_recv(asio::use_awaitable);
        released->store(true);
        co_return true;
    };
    {
        // The operation ignores its stop receiver and waits on the gate, so it cannot finish
        // before this handle, with its completion receiver, is gone.
        auto role = start_role("quilmet-test-watcher", operation);
    }  // the handle goes before the watcher ends
    ASSERT_TRUE(std::move(gate_tx).send(StopRequest{}).has_value());
    while (!released->load()) std::this_thread::yield();
    EXPECT_EQ(logs.count("agent panicked: {}"), 0u);
    for (const auto& r : logs.records()) EXPECT_NE(r.level, log::Level::Warn) << r.message;
}

// ---- stops ----

WatcherHandle handle_with(std::optional<bool> completion, runtime::OneshotReceiver<StopRequest>* stop_seen = nullptr) {
    auto [stop_tx, stop_rx] = runtime::oneshot<StopRequest>();
    auto [done_tx, done_rx] = runtime::oneshot<bool>();
    // The answer is stored before anyone waits for it. With nullopt the sender is destroyed unused
    // on return, so the reader finds the channel closed.
    if (completion) (void)std::move(done_tx).send(*completion);
    // Without stop_seen the stop receiver dies on return and the request has no taker; the
    // completion alone then decides the outcome.
    if (stop_seen) *stop_seen = std::move(stop_rx);
    return WatcherHandle{std::move(stop_tx), std::move(done_rx)};
}

TEST(WatcherStop, EachAcknowledgementHasItsOutcomeAndWarning) {
    struct Case {
        std::optional<bool> completion;
        WatcherStopOutcome outcome;
        const char* warning;  // null: nothing logged
    };
    const Case cases[] = {
        {false, WatcherStopOutcome::Graceful, nullptr},
        {true, WatcherStopOutcome::EndedBeforeRequest, "watcher ended before its graceful stop request"},
        {std::nullopt, WatcherStopOutcome::Unacknowledged, "watcher ended without acknowledging its completion"},
    };
    for (const auto& c : cases) {
        testing::LogCapture logs;
        // Gives stop_rx something to hold until handle_with replaces it with the receiver of the
        // handle under test.
        auto [dummy_tx, stop_rx] = runtime::oneshot<StopRequest>();
        auto outcome = testing::run_awaitable(stop_watcher_gracefully(handle_with(c.completion, &stop_rx), "keyboard"));
        EXPECT_EQ(outcome, c.outcome);
        // Holds for all three rows, even where the completion was settled or closed before the
        // stop began.
        EXPECT_TRUE(stop_rx.try_recv().has_value()) << "the request goes out first";
        auto records = logs.records();
        if (c.warning == nullptr) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, c.warning);
        EXPECT_EQ(records[0].level, log::Level::Warn);
        EXPECT_EQ(records[0].target, kShutdownTarget);
        ASSERT_NE(records[0].field("watcher"), nullptr);
        EXPECT_EQ(*records[0].field("watcher"), "keyboard");
        if (!c.completion) {
            EXPECT_EQ(*records[0].field("error"), "channel closed");
        }
    }
}

TEST(WatcherStop, TheCombinedStopSendsEveryRequestFirstAndIsFalseWhenOneIsNotGraceful) {
    testing::LogCapture logs;
    // Each watcher acknowledges only once all three requests have reached it.
    auto [g_stop, g_stop_rx] = runtime::oneshot<StopRequest>();
    auto [h_stop, h_stop_rx] = runtime::oneshot<StopRequest>();
    auto [k_stop, k_stop_rx] = runtime::oneshot<StopRequest>();
    auto [g_done, g_done_rx] = runtime::oneshot<bool>();
    auto [h_done, h_done_rx] = runtime::oneshot<bool>();
    auto [k_done, k_done_rx] = runtime::oneshot<bool>();
    // The order is gesture, host switch, keyboard, so the h channels belong to the watcher named
    // in the warning below.
    RoleWatcherSet set{{std::move(g_stop), std::move(g_done_rx)},
                       {std::move(h_stop), std::move(h_done_rx)},
                       {std::move(k_stop), std::move(k_done_rx)}};
    asio::io_context io;
    auto joined = testing::spawn(io, join_role_watcher_stops(std::move(set)));
    // poll runs what is ready and returns without blocking. By then the join must have sent all
    // three requests; one that stopped the watchers in turn would still be waiting for the first
    // answer.
    io.poll();
    EXPECT_TRUE(g_stop_rx.try_recv().has_value());
    EXPECT_TRUE(h_stop_rx.try_recv().has_value());
    EXPECT_TRUE(k_stop_rx.try_recv().has_value());
    EXPECT_FALSE(joined.ready());
    (void)std::move(g_done).send(false);
    (void)std::move(k_done).send(false);
    io.poll();
    EXPECT_FALSE(joined.ready());
    (void)std::move(h_done).send(true);
    io.run();
    // The true from the host-switch watcher means it ended before the request, which spoils the
    // combined result although the other two were graceful.
    EXPECT_FALSE(joined.get());
    auto warnings = logs.find("watcher ended before its graceful stop request");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("watcher"), "host-switch");
}

TEST(WatcherStop, AllThreeGracefulMakeTheCombinedStopTrue) {
    RoleWatcherSet set{handle_with(false), handle_with(false), handle_with(false)};
    EXPECT_TRUE(testing::run_awaitable(join_role_watcher_stops(std::move(set))));
}

// ---- the role set ----

TEST(RoleWatchers, APanickingWatcherLeavesTheOthersRunningAndGoesUnacknowledged) {
    testing::LogCapture logs;
    std::optional<RoleWatcherSet> field;
    RoleWatcherOperations operations{
        [](StopReceiver) -> asio::awaitable<bool> {
            throw std::runtime_error("gesture table corrupt");
            // Never reached, but co_return makes the lambda a coroutine, so the exception is
            // raised when the awaitable is resumed and not when the operation is called.
            co_return false;
        },
        until_stopped,
        until_stopped,
    };
    spawn_role_watchers(field, std::move(operations));
    ASSERT_TRUE(field.has_value());
    // The two healthy watchers answer false; the failed one leaves a closed completion channel,
    // which makes the combined result false.
    bool all_graceful = testing::run_awaitable(join_role_watcher_stops(std::move(*field)));
    EXPECT_FALSE(all_graceful);
    EXPECT_EQ(logs.count("agent panicked: panicked at an unknown location:\ngesture table corrupt"), 1u);
    auto unacknowledged = logs.find("watcher ended without acknowledging its completion", kShutdownTarget);
    ASSERT_EQ(unacknowledged.size(), 1u);
    EXPECT_EQ(*unacknowledged[0].field("watcher"), "gesture");
    EXPECT_EQ(logs.count("watcher ended before its graceful stop request"), 0u);
}

TEST(RoleWatchers, ARoleThatCannotStartIsWarnedAboutAndReadsAsEndedBeforeTheRequest) {
    testing::LogCapture logs;
    std::optional<RoleWatcherSet> field;
    auto failing = []() -> Result<WatcherRunTime, std::string> { return err(std::string("no event queue")); };
    spawn_role_watchers(field, RoleWatcherOperations{until_stopped, until_stopped, until_stopped}, failing);
    auto warnings = logs.find("could not start the watcher's worker thread", kShutdownTarget);
    ASSERT_EQ(warnings.size(), 3u);
    // Start warnings carry the full thread name, whereas stop warnings carry a short role name
    // such as "gesture".
    EXPECT_EQ(*warnings[0].field("watcher"), "quilmet-gesture-watcher");
    EXPECT_EQ(*warnings[1].field("watcher"), "quilmet-host-switch-watcher");
    EXPECT_EQ(*warnings[2].field("watcher"), "quilmet-keyboard-watcher");
    EXPECT_EQ(*warnings[0].field("error"), "no event queue");
    // The set is filled although no thread runs, so a later stop needs no special case. Its
    // outcome is that of a completion of true, not of a closed channel.
    ASSERT_TRUE(field.has_value());
    EXPECT_EQ(testing::run_awaitable(stop_watcher_gracefully(std::move(field->gesture), "gesture")),
              WatcherStopOutcome::EndedBeforeRequest);
}

TEST(RoleWatchers, ASecondStartDropsThePreviousSet) {
    // A placeholder whose sender is gone at once; handle_with puts the old set's stop receiver
    // here so that the fate of its sender can be observed.
    runtime::OneshotReceiver<StopRequest> old_stop = runtime::oneshot<StopRequest>().second;
    std::optional<RoleWatcherSet> field(RoleWatcherSet{handle_with(false, &old_stop), handle_with(false), handle_with(false)});
    spawn_role_watchers(field, RoleWatcherOperations{until_stopped, until_stopped, until_stopped});
    // The replaced set is sent no StopRequest; its receiver finds just a closed channel.
    auto left = old_stop.try_recv();
    ASSERT_FALSE(left.has_value());
    EXPECT_EQ(left.error(), runtime::TryRecvError::Closed);  // its stop sender is gone
    EXPECT_TRUE(testing::run_awaitable(join_role_watcher_stops(std::move(*field))));
}

// ---- retry_sleep ----

asio::awaitable<bool> slept(const runtime::Clock& clock, std::optional<runtime::Instant> deadline) {
    // The clock is held by reference across the wait, so it must outlive the coroutine.
    co_await retry_sleep(clock, deadline);
    co_return true;
}

TEST(RetrySleep, WaitsForItsDeadlineOnlyAndForeverWithoutOne) {
    // Declared before io and so destroyed after it: the sleeper without a deadline is still
    // suspended at the end and refers to this clock.
    testing::ManualClock clock;
    asio::io_context io;
    auto none = testing::spawn(io, slept(clock, std::nullopt));
    auto past = testing::spawn(io, slept(clock, clock.now() - 1s));
    auto future = testing::spawn(io, slept(clock, clock.now() + 1s));
    io.poll();
    EXPECT_TRUE(past.ready());
    EXPECT_FALSE(future.ready());
    // 999 ms falls 1 ms short of the deadline. The next advance lands exactly on it, and that is
    // enough to wake the sleeper.
    clock.advance(999ms);
    io.poll();
    EXPECT_FALSE(future.ready());
    clock.advance(1ms);
    io.poll();
    EXPECT_TRUE(future.ready());
    clock.advance(1h);
    io.poll();
    EXPECT_FALSE(none.ready());
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
