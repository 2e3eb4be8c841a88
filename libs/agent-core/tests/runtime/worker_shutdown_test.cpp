#include "quilmet/agent-core/runtime/worker_shutdown.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "quilmet/agent-core/runtime/scroll_worker.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::agent_core::input_runtime {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kScrollLate = "smooth-scroll worker did not shut down before the deadline";
constexpr std::string_view kScrollPanicked = "smooth-scroll worker panicked during shutdown";

class NullPoster final : public ScrollPoster {
public:
    void post_smooth(const hook::ScrollDelta&, inject::ScrollPhase) override {}
    void post_precise(const hook::ScrollDelta&) override {}
};

struct ScrollFixture {
    testing::ManualClock clock;
    NullPoster poster;

    // An owner whose thread runs `body` with the worker's inputs.
    template <class Body>
    WorkerOwner<ScrollWorker> owner(Body body) {
        auto [worker, inputs] = make_scroll_worker(std::make_shared<orchestrator::ScrollPreferences>());
        auto control = worker.control;
        auto thread = runtime::spawn_joinable_thread(
            std::string(kScrollWorkerThread),
            [body = std::move(body), in = std::make_shared<ScrollWorkerInputs>(std::move(inputs))]() mutable {
                body(std::move(*in));
            });
        return WorkerOwner<ScrollWorker>(std::move(worker), std::move(control), std::move(thread), clock);
    }
};

TEST(ScrollWorkerShutdown, AnAcknowledgingWorkerIsJoinedQuietlyAndOnlyOnce) {
    ScrollFixture f;
    auto owner = f.owner([&](ScrollWorkerInputs in) { scroll_worker_thread_main(std::move(in), f.clock, f.poster); });
    auto handle = owner.handle;
    testing::LogCapture logs;
    shutdown_scroll_worker(owner);
    EXPECT_FALSE(owner.thread);
    EXPECT_FALSE(handle.alive->load());
    EXPECT_EQ(handle.generation->load(), 1U) << "outputs stamped before are recognisably older";
    shutdown_scroll_worker(owner);
    EXPECT_EQ(handle.generation->load(), 1U) << "the second call does nothing";
    EXPECT_TRUE(logs.records().empty());
}

TEST(ScrollWorkerShutdown, AWorkerThatNeverAnswersIsDetachedAfterOneSecond) {
    ScrollFixture f;
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    auto ended = std::make_shared<std::promise<void>>();
    auto owner = f.owner([released, ended](ScrollWorkerInputs in) {
        released.wait();  // holds the stop unread
        ended->set_value();
        (void)in;
    });
    testing::LogCapture logs;
    auto shutdown = std::async(std::launch::async, [&] { shutdown_scroll_worker(owner); });
    f.clock.wait_for_sleepers(1);
    f.clock.advance(999ms);
    EXPECT_EQ(shutdown.wait_for(20ms), std::future_status::timeout);
    f.clock.advance(1ms);
    shutdown.get();
    EXPECT_EQ(logs.count(kScrollLate, kScrollWorkerTarget), 1U);
    EXPECT_FALSE(owner.thread);
    release->set_value();  // the detached thread ends on its own
    ended->get_future().wait();
}

TEST(ScrollWorkerShutdown, AWorkerThatThrowsAfterAnsweringIsReported) {
    ScrollFixture f;
    auto owner = f.owner([](ScrollWorkerInputs in) {
        auto message = in.control.recv();
        auto& stop = std::get<ScrollControl::Stop>(message->message);
        (void)std::move(stop.ack).send(ScrollAck{});
        throw std::runtime_error("boom");
    });
    testing::LogCapture logs;
    shutdown_scroll_worker(owner);
    EXPECT_EQ(logs.count(kScrollPanicked, kScrollWorkerTarget), 1U);
    EXPECT_EQ(logs.count(kScrollLate), 0U);
}

TEST(ScrollWorkerShutdown, AWorkerAlreadyGoneIsJoinedWithoutWaiting) {
    ScrollFixture f;
    testing::LogCapture logs;
    auto gone = std::make_shared<std::promise<void>>();
    auto owner = f.owner([gone](ScrollWorkerInputs in) {
        { auto dropped = std::move(in); }
        gone->set_value();
        throw std::runtime_error("ended early");
    });
    gone->get_future().wait();
    shutdown_scroll_worker(owner);  // no clock advance needed: it never waits
    EXPECT_FALSE(owner.thread);
    EXPECT_EQ(logs.count(kScrollPanicked), 0U) << "an end before the request is not reported";
    EXPECT_EQ(logs.count(kScrollLate), 0U);
}

TEST(ScrollWorkerShutdown, DroppingTheOwnerStopsTheWorker) {
    ScrollFixture f;
    std::optional<ScrollWorker> handle;
    {
        auto owner =
            f.owner([&](ScrollWorkerInputs in) { scroll_worker_thread_main(std::move(in), f.clock, f.poster); });
        handle = owner.handle;
        auto moved = std::move(owner);  // the moved-from owner has nothing to stop
    }
    EXPECT_FALSE(handle->alive->load());
    EXPECT_EQ(handle->generation->load(), 1U);
    EXPECT_FALSE(submit_scroll_output(*handle, InputSource{HookSource{1}}, ScrollMode{ScrollMode::Direct{}}, 0, 1));
}

}  // namespace
}  // namespace quilmet::agent_core::input_runtime
