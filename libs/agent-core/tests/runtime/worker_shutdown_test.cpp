/*
 * Checks how the owners of the scroll and button workers end their threads, and how a session's
 * input is reset. Fixtures start a thread with a body picked by the test and wrap it in a
 * WorkerOwner, so the same shutdown call meets workers that answer, stay silent, throw or are
 * already gone. The wait for an answer runs on the manual clock, and tests pass the second by
 * hand. Captured logs, the owner's thread slot and the values in a copied handle tell the outcomes
 * apart. The reset test runs no worker and reads the channels itself.
 */
#include "quilmet/agent-core/runtime/worker_shutdown.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>
#include <stdexcept>

#include "quilmet/agent-core/runtime/scroll_worker.hpp"
#include "quilmet/agent-core/runtime/session_reset.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::agent_core::input_runtime {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kScrollLate = "smooth-scroll worker did not shut down before the deadline";
constexpr std::string_view kScrollPanicked = "smooth-scroll worker panicked during shutdown";

// Posts are discarded, since these tests look only at how the thread ends.
class NullPoster final : public ScrollPoster {
public:
    void post_smooth(const hook::ScrollDelta&, inject::ScrollPhase) override {}
    void post_precise(const hook::ScrollDelta&) override {}
};

// Tests declare the fixture before the owner, so the owner goes first and stops its worker while
// the clock and poster still exist.
struct ScrollFixture {
    testing::ManualClock clock;
    NullPoster poster;

    // An owner whose thread runs `body` with the worker's inputs.
    template <class Body>
    WorkerOwner<ScrollWorker> owner(Body body) {
        auto [worker, inputs] = make_scroll_worker(std::make_shared<orchestrator::ScrollPreferences>());
        // Copied before the worker is moved into the owner below; afterwards there would be
        // nothing left to copy from.
        auto control = worker.control;
        // The shared pointer lets the lambda be copied whatever the inputs themselves allow. The
        // body takes them by value, so the channels close when the body returns, throws or drops
        // them.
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
    // A copy sees the same flag and counter, which lets the test read them independently of the
    // owner.
    auto handle = owner.handle;
    testing::LogCapture logs;
    shutdown_scroll_worker(owner);
    EXPECT_FALSE(owner.thread);
    EXPECT_FALSE(handle.alive->load());
    EXPECT_EQ(handle.generation->load(), 1U) << "outputs stamped before are recognisably older";
    // The empty thread slot marks the owner as stopped, so the alive flag, the generation and the
    // log stay as the first call left them.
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
        // The parameter keeps the channels open meanwhile, so the stop is delivered but stays
        // unanswered, unlike with a worker that is gone.
        released.wait();  // holds the stop unread
        ended->set_value();
        (void)in;
    });
    testing::LogCapture logs;
    // The call blocks until the clock moves, so it needs its own thread while this one advances
    // the time.
    auto shutdown = std::async(std::launch::async, [&] { shutdown_scroll_worker(owner); });
    // Without this wait the advance could come before the shutdown starts counting, and its second
    // would then never pass.
    f.clock.wait_for_sleepers(1);
    f.clock.advance(999ms);
    // The 20 ms are real time: they give a shutdown that returns too early a chance to show itself
    // at 999 ms on the manual clock.
    EXPECT_EQ(shutdown.wait_for(20ms), std::future_status::timeout);
    f.clock.advance(1ms);
    shutdown.get();
    EXPECT_EQ(logs.count(kScrollLate, kScrollWorkerTarget), 1U);
    EXPECT_FALSE(owner.thread);
    release->set_value();  // the detached thread ends on its own
    // Waits for the detached body to get past its block before the test ends.
    ended->get_future().wait();
}

TEST(ScrollWorkerShutdown, AWorkerThatThrowsAfterAnsweringIsReported) {
    ScrollFixture f;
    auto owner = f.owner([](ScrollWorkerInputs in) {
        // Answers the stop properly and throws only afterwards, so the deadline is met and the
        // exception surfaces in the join.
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
    // The body signals only after dropping its inputs, so from here on the channels are closed and
    // the stop request has no receiver.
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
        // Outlives both owners, so the effect of their destruction can still be read.
        handle = owner.handle;
        auto moved = std::move(owner);  // the moved-from owner has nothing to stop
    }
    EXPECT_FALSE(handle->alive->load());
    // Two owners are destroyed but the generation rises by one, so only the one holding the thread
    // performed the stop.
    EXPECT_EQ(handle->generation->load(), 1U);
    EXPECT_FALSE(submit_scroll_output(*handle, InputSource{HookSource{1}}, ScrollMode{ScrollMode::Direct{}}, 0, 1));
}

// ---- the button worker ----

class EndRecorder final : public LifecycleEffectSink {
public:
    // Runs on the worker thread while the test waits or reads, hence the lock. Only the reasons of
    // End effects and the number of Fire effects are kept.
    void apply_lifecycle_effect(LifecycleEffect effect) override {
        std::lock_guard lock(mutex_);
        if (const auto* end = std::get_if<lifecycle_effect::End>(&effect)) reasons_.push_back(end->reason);
        if (std::holds_alternative<lifecycle_effect::Fire>(effect)) ++fired_;
        changed_.notify_all();
    }
    void wait_for_fire() {
        std::unique_lock lock(mutex_);
        // Waits on a counter rather than on the signal alone, so a Fire that came before the call
        // is not missed.
        changed_.wait(lock, [&] { return fired_ > 0; });
    }
    std::vector<std::optional<LifecycleCancelReason>> reasons() const {
        std::lock_guard lock(mutex_);
        return reasons_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t fired_ = 0;
    std::vector<std::optional<LifecycleCancelReason>> reasons_;
};

struct ButtonFixture {
    testing::ManualClock clock;  // the owner's: the 1 s wait
    EndRecorder sink;

    template <class Body>
    WorkerOwner<ButtonLifecycle> owner(Body body) {
        // The worker's own clock is the real one: it looks for its stop every 10 ms.
        auto made = make_button_lifecycle(runtime::real_clock());
        auto [control_tx, control_rx] = runtime::unbounded_channel<ButtonWorkerStop>();
        auto inputs = std::make_shared<ButtonWorkerInputs>(
            ButtonWorkerInputs{std::move(made.events), std::move(control_rx), made.handle.generation});
        auto thread = runtime::spawn_joinable_thread(
            std::string(kButtonWorkerThread),
            [body = std::move(body), inputs]() mutable { body(std::move(*inputs)); });
        // The handle is moved last, because the inputs above still take the generation from it.
        return WorkerOwner<ButtonLifecycle>(std::move(made.handle), std::move(control_tx), std::move(thread), clock);
    }
};

TEST(ButtonWorkerShutdown, AnAcknowledgingWorkerEndsItsPressesAndIsJoinedQuietly) {
    ButtonFixture f;
    auto owner = f.owner(
        [&](ButtonWorkerInputs in) { button_worker_thread_main(std::move(in), f.sink, runtime::real_clock()); });
    auto handle = owner.handle;
    // A held click: fired when the worker takes it, live until its release.
    ASSERT_TRUE(submit_button_press(handle, InputSource::hook(1), std::nullopt, 2, 0,
                                    core::binding::Binding::single(core::binding::Action(core::binding::ActionKind::Copy)),
                                    ActionTarget{}));
    // The press must be live before the shutdown; otherwise the worker could stop with nothing to
    // end, and no reason would be recorded.
    f.sink.wait_for_fire();
    testing::LogCapture logs;
    shutdown_button_worker(owner);
    shutdown_button_worker(owner);
    EXPECT_FALSE(owner.thread);
    EXPECT_FALSE(handle.alive->load());
    EXPECT_EQ(handle.generation->load(), 0U) << "the button generation is left alone";
    // One entry in spite of two shutdown calls: the held press is ended once, with Shutdown as the
    // reason.
    EXPECT_EQ(f.sink.reasons(), std::vector<std::optional<LifecycleCancelReason>>{LifecycleCancelReason::Shutdown});
    EXPECT_TRUE(logs.records().empty());
}

TEST(ButtonWorkerShutdown, AWorkerThatNeverAnswersIsDetachedAfterOneSecond) {
    ButtonFixture f;
    auto release = std::make_shared<std::promise<void>>();
    auto released = release->get_future().share();
    // Captures only the shared future and nothing of the fixture, so the detached thread may
    // outlast the test.
    auto owner = f.owner([released](ButtonWorkerInputs in) {
        released.wait();
        (void)in;
    });
    testing::LogCapture logs;
    auto shutdown = std::async(std::launch::async, [&] { shutdown_button_worker(owner); });
    f.clock.wait_for_sleepers(1);
    f.clock.advance(1s);
    shutdown.get();
    EXPECT_EQ(logs.count("button lifecycle worker did not shut down before the deadline", kButtonWorkerTarget), 1U);
    EXPECT_FALSE(owner.thread);
    release->set_value();
}

// ---- a session's input reset ----

TEST(SessionInputReset, EndsTheLifecyclesForgetsTheStreamAndClearsTheDispatch) {
    // The reset goes through the scroll queue when there is room, through the control channel when
    // it is full, and must still finish the rest when the worker is gone.
    enum class Queue { Room, Full, Closed };
    for (Queue queue : {Queue::Room, Queue::Full, Queue::Closed}) {
        SCOPED_TRACE(static_cast<int>(queue));
        auto lifecycle = make_button_lifecycle(runtime::real_clock());
        auto made = make_scroll_worker(std::make_shared<orchestrator::ScrollPreferences>());
        auto& scroll = made.first;
        std::optional<ScrollWorkerInputs> inputs(std::move(made.second));
        // A value unlike the starting one, so the Cancel checked below must have read the current
        // generation.
        scroll.generation->store(6);
        if (queue == Queue::Full) {
            // Each call puts one wake into the queue, so this many leave no room for a Forget.
            for (std::size_t i = 0; i < kScrollQueueCapacity; ++i) send_scroll_control(scroll.queue);
        }
        if (queue == Queue::Closed) inputs.reset();

        auto source = InputSource::session("receiver:abc:1", 4);
        std::vector<InputSource> forgotten;
        reset_session_input_state(lifecycle.handle, scroll, source,
                                  [&](const InputSource& s) { forgotten.push_back(s); });

        // Read in all three cases: the button lifecycles are cancelled whatever the state of the
        // scroll queue.
        auto cancel = lifecycle.events.try_recv();
        ASSERT_TRUE(cancel);
        const auto* ended = std::get_if<lifecycle_event::CancelSource>(&cancel.value());
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->source, source);
        EXPECT_EQ(forgotten, std::vector<InputSource>{source});
        if (queue == Queue::Closed) continue;

        auto control = inputs->control.try_recv();
        if (queue == Queue::Room) {
            EXPECT_FALSE(control) << "the queue took the Forget";
            // Starts as a Wake, so an empty queue fails the check below instead of passing
            // unnoticed.
            ScrollOutput last{ScrollOutput::Wake{}};
            while (auto item = inputs->queue.try_recv()) last = std::move(item).value();
            const auto* forget = std::get_if<ScrollOutput::Forget>(&last.item);
            ASSERT_TRUE(forget);
            EXPECT_EQ(forget->source, source);
        } else {
            ASSERT_TRUE(control);
            const auto* sent = std::get_if<ScrollControl::Cancel>(&control.value().message);
            ASSERT_TRUE(sent);
            // The Cancel carries only the session key, so it is wrapped into a source again to
            // compare.
            EXPECT_EQ(InputSource{sent->session}, source);
            EXPECT_EQ(sent->generation, 6U);
        }
    }
}

}  // namespace
}  // namespace quilmet::agent_core::input_runtime
