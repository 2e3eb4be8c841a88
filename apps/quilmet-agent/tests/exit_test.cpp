// The armed agent's one exit routine.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "quilmet/agent-core/orchestrator/state.hpp"
#include "quilmet/agent-core/runtime/worker_shutdown.hpp"
#include "quilmet/agent/shutdown.hpp"
#include "quilmet/hook/lifecycle.hpp"
#include "quilmet/testing/exit_trap.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::agent::shutdown {
namespace {

// Runs both ways into the exit routine with no hook and no workers, so neither may depend on
// having something to stop.
TEST(ReleaseHookAndExit, LogsTheReasonAndExitsWithZero) {
    // Turns the process exit into a ProcessExitCalled exception, which lets the test read the
    // status and go on.
    quilmet::testing::ScopedExitTrap trap;
    quilmet::testing::LogCapture logs;
    for (std::string_view reason : {"SIGTERM", "binary update"}) {
        startup::InputRuntime runtime;  // no workers, no hook
        // Stays at -1 if the routine returns without exiting, which then fails the check for 0.
        int status = -1;
        try {
            if (reason == "binary update") {
                // Takes no reason from the caller, so the "binary update" found in the log below
                // is supplied by the routine itself.
                exit_for_binary_update(std::nullopt, runtime);
            } else {
                release_hook_and_exit(std::nullopt, runtime, reason);
            }
        } catch (const quilmet::testing::ProcessExitCalled& exit) {
            status = exit.status;
        }
        EXPECT_EQ(status, 0);
    }
    auto lines = logs.find("releasing the input hook and exiting", "quilmet_agent::shutdown");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(*lines[0].field("reason"), "SIGTERM");
    EXPECT_EQ(*lines[1].field("reason"), "binary update");
}

// The names of the stand-ins, each noted when it is told to stop.
struct StopOrder {
    // The hook, scroll and button threads all append to the same list.
    std::mutex mutex;
    std::vector<std::string> names;
    void note(std::string name) {
        std::lock_guard lock(mutex);
        names.push_back(std::move(name));
    }
};

TEST(ReleaseHookAndExit, StopsTheHookThenTheScrollWorkerThenTheButtonWorker) {
    namespace ir = agent_core::input_runtime;
    using namespace std::chrono_literals;
    quilmet::testing::ScopedExitTrap trap;
    const auto& clock = runtime::real_clock();
    // Each thread holds its own reference, so the list lives as long as the last thread that may
    // write to it.
    auto order = std::make_shared<StopOrder>();

    // A tap thread that runs until the hook is asked to stop.
    auto lifecycle = std::make_shared<hook::HookLifecycle>(clock);
    hook::HookHandle hook;
    hook.lifecycle = lifecycle;
    hook.tap_thread = runtime::spawn_joinable_thread("quilmet-hook", [lifecycle, order] {
        // Bounded at 20,000 sleeps of 1 ms, about 20 seconds or more: without a stop request the
        // thread ends without noting "hook", and the comparison of names fails.
        for (int i = 0; i < 20'000; ++i) {
            if (lifecycle->stop_requested.load()) return order->note("hook");
            std::this_thread::sleep_for(1ms);
        }
    });

    // Workers that answer their stop at once.
    startup::InputRuntime runtime;
    auto preferences = std::make_shared<agent_core::orchestrator::ScrollPreferences>();
    auto [scroll, scroll_inputs] = ir::make_scroll_worker(std::move(preferences));
    // Copied out before `scroll` is moved into the owner, which takes the control sender as a
    // separate argument.
    auto scroll_control = scroll.control;
    auto scroll_thread = runtime::spawn_joinable_thread(
        std::string(ir::kScrollWorkerThread),
        [in = std::make_shared<ir::ScrollWorkerInputs>(std::move(scroll_inputs)), order] {
            // Other control messages are ignored. The loop also ends when recv() yields nothing,
            // so the thread does not outlive its channel.
            while (auto message = in->control.recv()) {
                if (auto* stop = std::get_if<ir::ScrollControl::Stop>(&message->message)) {
                    order->note("scroll");
                    (void)std::move(stop->ack).send(ir::ScrollAck{});
                    // Leaving right after the acknowledgement ends the thread, so a join on it can
                    // complete.
                    return;
                }
            }
        });
    runtime.scroll = std::make_unique<ir::WorkerOwner<ir::ScrollWorker>>(
        std::move(scroll), std::move(scroll_control), std::move(scroll_thread), clock);
    auto buttons = ir::make_button_lifecycle(clock);
    // The button worker is stopped over a channel of its own that carries just the stop request,
    // so a single recv() is enough.
    auto [stop_tx, stop_rx] = runtime::unbounded_channel<ir::ButtonWorkerStop>();
    auto button_thread = runtime::spawn_joinable_thread(
        std::string(ir::kButtonWorkerThread),
        [rx = std::make_shared<runtime::Receiver<ir::ButtonWorkerStop>>(std::move(stop_rx)), order] {
            if (auto stop = rx->recv()) {
                order->note("buttons");
                (void)std::move(stop->ack).send(ir::ButtonWorkerAck{});
            }
        });
    runtime.buttons = std::make_unique<ir::WorkerOwner<ir::ButtonLifecycle>>(
        std::move(buttons.handle), std::move(stop_tx), std::move(button_thread), clock);

    int status = -1;
    try {
        release_hook_and_exit(std::move(hook), runtime, "SIGTERM");
    } catch (const quilmet::testing::ProcessExitCalled& exit) {
        status = exit.status;
    }
    EXPECT_EQ(status, 0);
    // Compares the whole list, so a missing stop, a repeated one or a swapped pair fails alike.
    EXPECT_EQ(order->names, (std::vector<std::string>{"hook", "scroll", "buttons"}));
    // The owners remain in `runtime`, but after the exit routine neither holds a thread any more.
    EXPECT_FALSE(runtime.scroll->thread);
    EXPECT_FALSE(runtime.buttons->thread);
}

}  // namespace
}  // namespace quilmet::agent::shutdown
