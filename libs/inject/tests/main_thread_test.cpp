/*
 * Checks the helper that runs a function on the main thread and hands its optional answer back to
 * the caller. On the main thread itself the function runs inline; from elsewhere it is queued and
 * the caller waits up to a deadline. An empty result therefore has two origins, an answer of none
 * or no answer at all, and the warning in the log is what tells them apart. The simulated main
 * queue can be blocked, released and drained to force each outcome.
 */
#include "quilmet/inject/main_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "quilmet/platform/sim/input_platform.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::inject {
namespace {

constexpr std::string_view kLate = "main thread did not answer in time";
constexpr std::string_view kTarget = "quilmet_inject::inject::macos::main_thread";

TEST(RunOnMainThread, InlineOnTheMainThread) {
    platform::sim::ScopedSimInput sim;
    testing::LogCapture logs;
    auto queue = sim.dispatch->sim_main_queue();
    auto [tx, rx] = runtime::oneshot<std::pair<std::optional<int>, std::optional<int>>>();
    // Captures of a non-mutable lambda are const, so a sender captured by value could not be moved
    // from. Holding it through a shared_ptr lets the job give it up when it sends.
    auto sender = std::make_shared<decltype(tx)>(std::move(tx));
    // The job already occupies the main thread. If the inner calls queued their work and waited,
    // they would wait for the very thread they are blocking.
    queue->async([sender] {
        auto some = run_on_main_thread<int>("test", [] { return std::optional<int>(7); });
        auto none = run_on_main_thread<int>("test", [] { return std::optional<int>(); });
        (void)std::move(*sender).send({some, none});
    });
    auto answers = rx.recv();
    ASSERT_TRUE(answers);
    EXPECT_EQ(answers->first, 7);
    EXPECT_EQ(answers->second, std::nullopt);
    // The answer is sent from inside the job, before the queue has finished with it, so the count
    // is read after draining.
    queue->drain();
    EXPECT_EQ(queue->executed(), 1u);  // nothing else was queued
    EXPECT_EQ(logs.count(kLate), 0u);
}

TEST(RunOnMainThread, AnswersFromAnotherThread) {
    platform::sim::ScopedSimInput sim;
    testing::LogCapture logs;
    // Capturing this local by reference works because the function has finished by the time the
    // call returns with its answer.
    bool ran_on_main = false;
    EXPECT_EQ(run_on_main_thread<int>("test",
                                      [&] {
                                          ran_on_main = sim.dispatch->is_main_thread();
                                          return std::optional<int>(3);
                                      }),
              3);
    EXPECT_TRUE(ran_on_main);
    // An answer of none within the deadline is none without the warning.
    EXPECT_EQ(run_on_main_thread<int>("test", [] { return std::optional<int>(); }), std::nullopt);
    EXPECT_EQ(logs.count(kLate), 0u);
}

TEST(RunOnMainThread, BlockedMainThreadTimesOutAndTheLateJobRunsSafely) {
    platform::sim::ScopedSimInput sim;
    testing::LogCapture logs;
    sim.dispatch->block_main_queue();
    // Shared ownership is needed here: the job runs after the call has given up, so it must not
    // refer to anything that belongs to the waiting call.
    auto late_ran = std::make_shared<std::atomic<bool>>(false);
    auto big = std::make_shared<std::vector<int>>(1000, 1);  // something the late job uses and drops
    EXPECT_EQ(run_on_main_thread<std::vector<int>>("keyboard layout",
                                                   [late_ran, big] {
                                                       late_ran->store(true);
                                                       return std::optional(*big);
                                                   }),
              std::nullopt);
    auto records = logs.find(kLate, kTarget);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(*records[0].field("what"), "keyboard layout");
    // Still false before the queue is released, which shows that the timeout returned without
    // having run the function.
    EXPECT_FALSE(late_ran->load());
    sim.dispatch->unblock_main_queue();
    sim.dispatch->sim_main_queue()->drain();
    EXPECT_TRUE(late_ran->load());  // ran with nobody waiting; its answer was dropped
}

TEST(RunOnMainThread, AJobThatEndsWithoutAnsweringIsWarnedAtOnce) {
    platform::sim::ScopedSimInput sim;
    testing::LogCapture logs;
    // With the main thread denied, the caller takes the queued path, and the queued job then finds
    // that it is not on the main thread either. It ends without calling the function, and the
    // caller gets none plus the same warning as for a timeout.
    sim.dispatch->set_main_thread_denied(true);  // the queue's thread is not the main thread
    bool ran = false;
    EXPECT_EQ(run_on_main_thread<int>("menu shortcut", [&] {
                  ran = true;
                  return std::optional<int>(1);
              }),
              std::nullopt);
    EXPECT_FALSE(ran);
    ASSERT_EQ(logs.count(kLate, kTarget), 1u);
    EXPECT_EQ(*logs.find(kLate)[0].field("what"), "menu shortcut");
}

}  // namespace
}  // namespace quilmet::inject
