// Lighting transactions on their own threads: the colour, the per-route locks and their order,
// waiting for the outcome, cancellation and detaching, and a thread that cannot start.

#include "quilmet/device/write/lighting/worker.hpp"

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <vector>

#include "quilmet/runtime/thread.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::device::write::test {
namespace {

using core::CoreError;
using core::config::Lighting;
using namespace std::chrono_literals;

// Its display text, "slot 2 on receiver QQQQ", is what the tests below expect in the route field
// of the log lines.
const core::hid::DeviceRoute kKeyboard = core::hid::DeviceRoute::Bolt{"QQQQ", 2};

Lighting lighting(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t brightness = 100, bool enabled = true) {
    return Lighting{enabled, core::hid::RgbColor{r, g, b}, brightness};
}

TEST(LightingColourScaling, BrightnessScalesEachChannelAndDisabledIsBlack) {
    struct Case {
        Lighting setting;
        LightingColour colour;
    };
    // The scaled channels are rounded down: at 50 percent, 255 gives 127.5 and becomes 127, 128
    // gives 64, and 1 gives 0.5 and becomes 0. A disabled setting is black even at full
    // brightness.
    const std::vector<Case> cases = {
        {lighting(255, 128, 1, 50), {127, 64, 0}},
        {lighting(255, 255, 255, 100), {255, 255, 255}},
        {lighting(255, 10, 0, 0), {0, 0, 0}},
        {lighting(255, 99, 0, 101), {255, 99, 0}},   // 255 x 101 does not fit: kept; 99 x 101 / 100
        {lighting(255, 255, 255, 100, false), {0, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scaled_lighting_colour(c.setting), c.colour) << unsigned{c.setting.brightness};
    }
}

TEST(RgbLightingLocks, OneLockPerRouteText) {
    auto& registry = rgb_lighting_lock_registry();
    // The display text is the key: a Unifying route with the same uid and slot reads the same.
    auto a = registry.lock_for(kKeyboard);
    auto b = registry.lock_for(core::hid::DeviceRoute::Unifying{"QQQQ", 2});
    auto c = registry.lock_for(core::hid::DeviceRoute::Bolt{"QQQQ", 3});
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

// A body that records its colour under the lighting lock; with `locked` it tells when it holds
// the lock and then blocks until `release` fires.
struct Recorder {
    // Guards both vectors, which the bodies fill from worker threads. The tests read them without
    // it once they have waited for the outcomes of the transactions that paint.
    std::mutex mutex;
    std::vector<LightingColour> painted;
    std::vector<std::string> threads;

    // The coroutine reaches its captures through the lambda object and the recorder through this,
    // so both must outlive the transaction. A shared_future can be copied along with the lambda. A
    // given promise serves one transaction: a second set_value would throw.
    LightingTransactionBody body(std::shared_future<void> release = {}, std::promise<void>* locked = nullptr) {
        return [this, release, locked](const LightingTransactionRequest& request) -> asio::awaitable<LightingOutcome> {
            // The lock is held in the coroutine frame until the body returns, so the order of the
            // entries in painted is the order in which the transactions got it.
            auto held = co_await request.lighting_lock->lock();
            if (locked != nullptr) locked->set_value();
            // This blocks the worker thread instead of suspending the coroutine. A default
            // shared_future has no state and must not be waited on, hence the check.
            if (release.valid()) release.wait();
            std::lock_guard lock(mutex);
            painted.push_back(request.colour);
            threads.emplace_back(runtime::current_thread_name());
            co_return ok;
        };
    }
};

class LightingWorker : public ::testing::Test {
protected:
    // Drives the waiter in slices of up to 10 ms until it has a result. The manual clock stands
    // still meanwhile, so the five-second limit cannot end the wait.
    LightingOutcome wait(LightingTransactionHandle handle) {
        auto done = quilmet::testing::spawn(ctx, wait_lighting_result(std::move(handle), clock));
        // A context that ran out of work stays stopped, and run_one_for would then return without
        // running the waiter.
        ctx.restart();
        while (!done.ready()) ctx.run_one_for(10ms);
        return done.get();
    }

    quilmet::testing::ManualClock clock;
    quilmet::testing::LogCapture logs{"debug"};
    asio::io_context ctx;
};

TEST_F(LightingWorker, TransactionsOfOneRouteRunInOrderAndTheLastColourWins) {
    Recorder recorder;
    std::promise<void> release;
    std::promise<void> locked;
    auto first = start_rgb_lighting_worker(kKeyboard, lighting(1, 0, 0),
                                           recorder.body(release.get_future().share(), &locked));
    ASSERT_TRUE(first);
    // Without this wait the second transaction could reach the lock first and the order would be a
    // matter of chance.
    locked.get_future().wait();
    auto second = start_rgb_lighting_worker(kKeyboard, lighting(2, 0, 0), recorder.body());
    ASSERT_TRUE(second);
    release.set_value();
    EXPECT_TRUE(wait(std::move(*first)));
    EXPECT_TRUE(wait(std::move(*second)));
    EXPECT_EQ(recorder.painted, (std::vector<LightingColour>{{1, 0, 0}, {2, 0, 0}}));
    EXPECT_EQ(recorder.threads, (std::vector<std::string>{"quilmet-rgb", "quilmet-rgb"}));
}

TEST_F(LightingWorker, AWaiterGivesUpAfterFiveSecondsAndCancelsTheTransaction) {
    std::promise<void> waited;
    std::promise<bool> seen_cancel;
    auto body = [&, done = waited.get_future().share()](const LightingTransactionRequest& request)
        -> asio::awaitable<LightingOutcome> {
        // Holds the transaction until the waiter has given up, so the flag read next shows what
        // the waiter did to it.
        done.wait();
        const bool cancelled = request.cancel->load(std::memory_order_acquire);
        seen_cancel.set_value(cancelled);
        if (cancelled) co_return err(CoreError(CoreError::RequestTimedOut{core::HidppOperation::Lighting}));
        co_return ok;
    };
    auto handle = start_rgb_lighting_worker(kKeyboard, lighting(9, 9, 9), body);
    ASSERT_TRUE(handle);
    auto done = quilmet::testing::spawn(ctx, wait_lighting_result(std::move(*handle), clock));
    ctx.restart();
    ctx.poll();
    // The clock may move only when the waiter already sleeps on it. An earlier advance could be
    // missed by the sleep, and the loop below would not end.
    clock.wait_for_sleepers(1);
    clock.advance(kLightingResultWait);
    while (!done.ready()) ctx.run_one_for(10ms);
    auto out = done.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), CoreError(CoreError::RequestTimedOut{core::HidppOperation::Lighting}));
    waited.set_value();
    EXPECT_TRUE(seen_cancel.get_future().get());
    // The worker still logs its own outcome.
    for (int i = 0; i < 500 && !logs.contains("lighting transaction failed"); ++i) std::this_thread::sleep_for(2ms);
    // The worker logs after the body has fulfilled its promise, so the loop above allows it 500 x
    // 2 ms, about one second of real time.
    const auto failed = logs.find("lighting transaction failed", "quilmet_hid::lighting");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::Warn);
    EXPECT_EQ(*failed[0].field("route"), "slot 2 on receiver QQQQ");
    EXPECT_EQ(*failed[0].field("error"), "RequestTimedOut { operation: Lighting }");
}

// Same course as the previous test, but the detached wait leaves the cancel flag unset: the caller
// gets the time-out while the body goes on and ends with success.
TEST_F(LightingWorker, ADetachingWaiterGivesUpAfterFiveSecondsAndTheTransactionRunsToItsEnd) {
    std::promise<void> waited;
    std::promise<bool> seen_cancel;
    auto body = [&, done = waited.get_future().share()](
                    const LightingTransactionRequest& request) -> asio::awaitable<LightingOutcome> {
        done.wait();
        seen_cancel.set_value(request.cancel->load(std::memory_order_acquire));
        co_return ok;
    };
    auto handle = start_rgb_lighting_worker(kKeyboard, lighting(9, 9, 9), body);
    ASSERT_TRUE(handle);
    auto done = quilmet::testing::spawn(ctx, wait_lighting_result_detached(std::move(*handle), clock));
    ctx.restart();
    ctx.poll();
    clock.wait_for_sleepers(1);
    // Stops one nanosecond short of the limit to pin the bound: no result yet here, and the
    // time-out after the next nanosecond.
    clock.advance(kLightingResultWait - 1ns);
    ctx.restart();
    ctx.poll();
    EXPECT_FALSE(done.ready());
    clock.advance(1ns);
    while (!done.ready()) ctx.run_one_for(10ms);
    auto out = done.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), CoreError(CoreError::RequestTimedOut{core::HidppOperation::Lighting}));
    waited.set_value();
    EXPECT_FALSE(seen_cancel.get_future().get());
    for (int i = 0; i < 500 && !logs.contains("lighting transaction completed"); ++i)
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(logs.count("lighting transaction completed", "quilmet_hid::lighting"), 1u);
}

TEST_F(LightingWorker, ADetachedTransactionIsNeverCancelled) {
    std::promise<void> detached;
    std::promise<bool> seen_cancel;
    auto body = [&, go = detached.get_future().share()](const LightingTransactionRequest& request)
        -> asio::awaitable<LightingOutcome> {
        go.wait();
        seen_cancel.set_value(request.cancel->load());
        co_return ok;
    };
    auto handle = start_rgb_lighting_worker(kKeyboard, lighting(1, 2, 3), body);
    ASSERT_TRUE(handle);
    detach_lighting_transaction(std::move(*handle));
    // Fired after the handle is given up, so the body reads the flag at a time when a cancellation
    // by detaching would already show.
    detached.set_value();
    EXPECT_FALSE(seen_cancel.get_future().get());
}

TEST_F(LightingWorker, AThreadThatCannotStartIsAHidErrorAndNothingRuns) {
    bool ran = false;
    LightingTransactionBody body = [&](const LightingTransactionRequest&) -> asio::awaitable<LightingOutcome> {
        ran = true;
        co_return ok;
    };
    auto refuse = [](std::string, std::function<void()>) -> Result<void, std::string> {
        return err(std::string("Resource temporarily unavailable"));
    };
    auto out = start_rgb_lighting_worker(kKeyboard, lighting(1, 1, 1), body, refuse);
    ASSERT_FALSE(out);
    EXPECT_EQ(fmt::format("{}", out.error()),
              "HID transport error: could not start lighting worker: Resource temporarily unavailable");
    EXPECT_FALSE(ran);
}

TEST_F(LightingWorker, AWorkerThatEndsWithoutAnOutcomeLeavesTheAgentUnavailable) {
    // A started thread that never runs its transaction drops the outcome's sender.
    auto lose = [](std::string, std::function<void()>) -> Result<void, std::string> { return ok; };
    Recorder recorder;
    // The starter claims success, so a handle is returned, but the function it was given is
    // destroyed unrun. The waiter must notice that without any help from the clock.
    auto handle = start_rgb_lighting_worker(kKeyboard, lighting(1, 1, 1), recorder.body(), lose);
    ASSERT_TRUE(handle);
    auto out = wait(std::move(*handle));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), CoreError(CoreError::AgentUnavailable{}));
}

TEST_F(LightingWorker, ACompletedTransactionIsLoggedAndHandedToTheWaiter) {
    Recorder recorder;
    auto handle = start_rgb_lighting_worker(kKeyboard, lighting(200, 100, 50, 50), recorder.body());
    ASSERT_TRUE(handle);
    EXPECT_TRUE(wait(std::move(*handle)));
    // The body gets the colour already scaled: 200, 100 and 50 at 50 percent arrive as 100, 50 and
    // 25.
    EXPECT_EQ(recorder.painted, (std::vector<LightingColour>{{100, 50, 25}}));
    // No polling here, unlike in the tests above: this relies on the worker logging before it
    // hands over the outcome.
    EXPECT_EQ(*logs.find("lighting transaction completed", "quilmet_hid::lighting").at(0).field("route"),
              "slot 2 on receiver QQQQ");
}

}  // namespace
}  // namespace quilmet::device::write::test
