// The gesture watcher's session task: what it logs, and that the end message always goes out
// with the watcher's values and what the session left pending.

#include "quilmet/agent-core/watchers/gesture.hpp"

#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "quilmet/hidpp/channel.hpp"
#include "quilmet/platform/sim/hidpp/sim_node.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/sim_node_transport.hpp"

namespace quilmet::agent_core {
namespace {

using namespace std::chrono_literals;
namespace sim = quilmet::platform::sim::hidpp;
using watchers::CaptureEvent;

const core::hid::DeviceRoute kRoute = core::hid::DeviceRoute::Direct{0x046D, 0xB034};

asio::awaitable<void> forwarder_completes() { co_return; }
asio::awaitable<void> forwarder_throws() {
    throw std::runtime_error("dispatch broke");
    // Never reached, but it makes this function a coroutine. Without it the call itself would
    // throw in the test body, before any task was spawned.
    co_return;
}
// Parks on the manual clock, which no test here advances, so the forwarder stays pending until it
// is dropped. It refers to the clock, which must outlive the coroutine.
asio::awaitable<void> forwarder_waits(const runtime::Clock& clock) {
    co_await clock.async_sleep_for(1h, asio::use_awaitable);
}

// Runs one capture task while the test holds the far ends of its channels. Members are destroyed
// in reverse order, so the task handle goes first, and the context goes before the clock its
// handlers may still use.
class CaptureTask : public ::testing::Test {
protected:
    // Takes a forwarder that is already spawned, possibly on another context. The task makes no
    // progress until the test polls ctx, so a test can still change the setup after this returns.
    void start(runtime::JoinHandle<void> forwarder) {
        auto [input_tx, input_rx] = runtime::unbounded_channel<device::CaptureInput>();
        inputs.emplace(std::move(input_rx));
        auto [stop_tx, stop_rx] = runtime::oneshot<std::monostate>();
        stop.emplace(std::move(stop_tx));
        device::CaptureControlsPlan plan;
        plan.diverted_controls = {{0x0052, core::binding::ButtonKind::MiddleClick}};
        GestureSessionInputs session{kRoute, std::move(plan), std::move(input_tx),
                                     device::CaptureResources{std::make_shared<device::ActiveCapture>(), table,
                                                              gate.second, std::move(stop_rx)}};
        auto [end_tx, end_rx] = runtime::unbounded_channel<CaptureEvent>();
        ends.emplace(std::move(end_rx));
        // The local owner dies when this function returns. The weak pointer then tells whether the
        // task still keeps the value alive; the number itself is never read.
        auto shared = std::make_shared<int>(7);
        held = shared;
        task.emplace(runtime::spawn_task(
            ctx.get_executor(),
            run_capture_task(std::move(session), std::move(forwarder), std::move(end_tx), "mouse",
                             watchers::SessionKey{std::make_shared<const std::string>("route"), 3}, shared,
                             watchers::device_gesture_capture_steps())));
    }
    // Runs the context until the task ended; a channel's reader thread works in real time.
    bool run_until_finished() {
        // Measured in real time because the manual clock stands still. A task that hangs fails the
        // test after ten seconds instead of blocking it.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!task->is_finished() && std::chrono::steady_clock::now() < give_up) {
            // A poll that runs out of work leaves the context stopped; without the restart, later
            // polls would return at once and run nothing.
            ctx.restart();
            if (ctx.poll() == 0) std::this_thread::sleep_for(1ms);
        }
        return task->is_finished();
    }
    bool completed() {
        auto outcome = task->try_join();
        return outcome && std::holds_alternative<runtime::TaskCompleted<void>>(*outcome);
    }

    quilmet::testing::LogCapture logs{"debug"};
    quilmet::testing::ManualClock clock;
    asio::io_context ctx;
    std::shared_ptr<device::ChannelRouteTable> table = std::make_shared<device::ChannelRouteTable>();
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate = runtime::make_device_io_gate();
    std::optional<device::CaptureInputReceiver> inputs;
    std::optional<device::CaptureStopSender> stop;
    std::optional<runtime::Receiver<CaptureEvent>> ends;
    std::weak_ptr<int> held;
    std::optional<runtime::JoinHandle<void>> task;
};

TEST_F(CaptureTask, AFailedStartIsLoggedAndTheEndStillReported) {
    struct Case {
        const char* name;
        int forwarder;  // 0 completes, 1 throws, 2 is dropped with its context
        const char* forwarder_error;
    };
    for (const Case& c : {Case{"completed", 0, nullptr}, Case{"panicked", 1, "task panicked: dispatch broke"},
                          Case{"cancelled", 2, "task was cancelled"}}) {
        SCOPED_TRACE(c.name);
        logs.clear();
        // The forwarder gets its own context so that the cancelled case can destroy it while the
        // capture task lives on in ctx.
        auto other = std::make_unique<asio::io_context>();
        auto body = c.forwarder == 0 ? forwarder_completes() : c.forwarder == 1 ? forwarder_throws() : forwarder_waits(clock);
        start(runtime::spawn_task(other->get_executor(), std::move(body)));
        other->poll();
        ctx.restart();
        ctx.poll();
        // The session failed at once (no channel serves the route); the task waits for the forwarder.
        ASSERT_EQ(logs.count("capture session ended", kGestureWatcherTarget), 1u);
        EXPECT_EQ(*logs.find("capture session ended").at(0).field("error"),
                  "no connected device matched the capture route");
        if (c.forwarder == 2) {
            // The session has already failed, but the forwarder is still pending. The end message
            // must wait for it, so nothing may have been sent yet.
            EXPECT_FALSE(task->is_finished());
            EXPECT_FALSE(ends->try_recv());
            other.reset();
        }
        ASSERT_TRUE(run_until_finished());
        EXPECT_TRUE(completed());
        const auto unexpected = logs.find("capture input forwarder ended unexpectedly", kGestureWatcherTarget);
        if (c.forwarder_error == nullptr) {
            EXPECT_TRUE(unexpected.empty());
        } else {
            ASSERT_EQ(unexpected.size(), 1u);
            EXPECT_EQ(*unexpected[0].field("error"), c.forwarder_error);
        }
        auto event = ends->try_recv();
        ASSERT_TRUE(event);
        const auto& end = std::get<CaptureEvent::SessionEnded>(event->value);
        EXPECT_EQ(end.device_key, "mouse");
        EXPECT_FALSE(end.pending.has_value());
        EXPECT_EQ(*end.session.device, "route");
        EXPECT_EQ(end.session.epoch, 3u);
        EXPECT_TRUE(held.expired());
    }
}

TEST_F(CaptureTask, AClosedEndChannelIsNoError) {
    start(runtime::spawn_task(ctx.get_executor(), forwarder_completes()));
    // Drops the receiver before the context is first polled, so the task's end message has nowhere
    // to go.
    ends.reset();
    ASSERT_TRUE(run_until_finished());
    EXPECT_TRUE(completed());
    EXPECT_TRUE(held.expired());
    // The route table is empty here too, so this bounds the level of the failed start as well as
    // that of the undeliverable message.
    for (const auto& r : logs.records()) EXPECT_LT(r.level, log::Level::Warn) << r.message;
}

TEST_F(CaptureTask, WhatTheLoopLeftPendingGoesBackToTheWatcher) {
    sim::DeviceSpec mouse;
    mouse.features = {{sim::feature::kReprogControls5, 0, 6}};
    mouse.controls = {{0x0052, 0, 0x20, 0, 0, 0, 0}};
    // The shared pointer has an empty owner and only points at the fixture's clock. It keeps
    // nothing alive, so the node must not use it after the fixture is gone.
    auto node = std::make_shared<sim::SimNode>(mouse, std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &clock));
    auto channel = hidpp::open_hidpp_raw_channel(quilmet::testing::SimNodeTransport::attach(node, {}, 0x046D, 0xB034),
                                                 nullptr, &clock);
    ASSERT_TRUE(channel);
    table->upsert_channel_routes("node", {kRoute}, *channel);
    start(runtime::spawn_task(ctx.get_executor(), forwarder_completes()));
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!logs.contains("control capture active") && std::chrono::steady_clock::now() < give_up) {
        ctx.restart();
        if (ctx.poll() == 0) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(logs.contains("control capture active"));
    // The device went away: the loop's restore cannot reach it.
    table->remove_channel_routes("node");
    // No stop is ever sent in this test. The session ends because its route has left the table,
    // and the forwarder has long completed.
    ASSERT_TRUE(run_until_finished());
    EXPECT_FALSE(logs.contains("capture session ended"));
    auto event = ends->try_recv();
    ASSERT_TRUE(event);
    const auto& end = std::get<CaptureEvent::SessionEnded>(event->value);
    ASSERT_TRUE(end.pending.has_value());
    ASSERT_TRUE(end.pending->records.has_value());
    // The plan diverts one control, 0x0052, which the simulated mouse also lists, so exactly one
    // record is left to restore.
    EXPECT_EQ(end.pending->records->size(), 1u);
    EXPECT_EQ(end.pending->records->at(0).cid, 0x0052);
    // Lets go of the test's channel and polls once more, so that handlers made ready by this run
    // while the fixture still exists.
    channel->reset();
    ctx.restart();
    ctx.poll();
}

}  // namespace
}  // namespace quilmet::agent_core
