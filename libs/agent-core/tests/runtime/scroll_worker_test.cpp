/*
 * Tests the scroll worker on three levels: its step functions on a plain state, the loop on its
 * own thread, and the submitting side with no loop running. In the step tests outputs enter
 * through apply_scroll_output, next_scroll_wake tells when the state next needs attention, and
 * step_due_scrolls posts what is due, with instants chosen by the test. Posts land in a recorder
 * that is emptied by reading, so a check sees only what came since the last one. All streams share
 * one open gesture, which starts with Began and closes with Ended or Cancelled. The loop tests
 * pace the worker by waiting until it sleeps on the manual clock.
 */
#include "quilmet/agent-core/runtime/scroll_worker.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "quilmet/runtime/thread.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::agent_core::input_runtime {
namespace {

using namespace std::chrono_literals;
using inject::ScrollPhase;
using runtime::Instant;

struct Posted {
    double dx;
    double dy;
    std::optional<ScrollPhase> phase;  // none: a plain line scroll
};

// Locked because in the loop tests the worker thread posts while the test thread reads.
class RecordingPoster final : public ScrollPoster {
public:
    void post_smooth(const hook::ScrollDelta& delta, ScrollPhase phase) override {
        EXPECT_EQ(delta.unit, hook::ScrollUnit::Line);
        std::lock_guard lock(mutex_);
        posted_.push_back({delta.dx, delta.dy, phase});
    }
    void post_precise(const hook::ScrollDelta& delta) override {
        EXPECT_EQ(delta.unit, hook::ScrollUnit::Line);
        std::lock_guard lock(mutex_);
        posted_.push_back({delta.dx, delta.dy, std::nullopt});
    }
    // Swaps the list for an empty one under the lock, so a post made meanwhile falls whole into
    // this batch or the next and is never lost or seen twice.
    std::vector<Posted> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(posted_, {});
    }
    // Built on take, so it empties the recorder as well: the distances of these posts are gone
    // afterwards. It must not hold the mutex itself, because take locks it.
    std::vector<std::optional<ScrollPhase>> phases() {
        std::vector<std::optional<ScrollPhase>> out;
        for (const auto& p : take()) out.push_back(p.phase);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<Posted> posted_;
};

InputSource hook_source(std::uint64_t thread = 1) { return InputSource::hook(thread); }
InputSource session(const char* text, std::uint64_t number) {
    return InputSource::session(text, number);
}

// The two bytes differ only in the top bit, so swapping them flips the smooth flag and leaves the
// rest of the preferences alone.
constexpr std::uint8_t kSmoothOn = 0x80 | 14;
constexpr std::uint8_t kSmoothOff = 14;

// The default generation 0 is the one Driver starts its state with; a delta stamped with any other
// would be dropped there.
ScrollOutput delta(ScrollMode mode, InputSource source, double dx, double dy, std::uint64_t generation = 0) {
    return ScrollOutput{ScrollOutput::Delta{mode, generation, std::move(source), dx, dy}};
}
// The instant in the mode is where the animation leg, or for Phased the hold, starts counting.
// Tests can thus place a delta in time without touching a clock.
ScrollMode animated(Instant at) { return ScrollMode{ScrollMode::Animated{at}}; }
ScrollMode phased(Instant at) { return ScrollMode{ScrollMode::Phased{at}}; }

// Drives the worker's steps as the loop would when it wakes exactly at each due instant.
struct Driver {
    SmoothScrollState state;
    RecordingPoster poster;
    Instant now = Instant{} + 1000s;

    explicit Driver(std::uint8_t preferences) : state(start_scroll_state(preferences, 0)) {}

    // Applies the output without stepping, so posts seen right after it come from the arrival of
    // the delta and not from a due frame.
    void give(ScrollOutput output) { apply_scroll_output(state, poster, std::move(output)); }
    // Wakes at each due instant up to and including `until`.
    void run_until(Instant until) {
        // Relies on every step moving the next wake forward or clearing it; a wake that stayed put
        // at or before the limit would keep this loop running.
        while (auto wake = next_scroll_wake(state)) {
            if (*wake > until) break;
            // Time never runs backwards here: a wake that is already past is handled at the
            // current instant.
            now = std::max(now, *wake);
            step_due_scrolls(state, poster, now);
        }
        now = std::max(now, until);
    }
};

double sum_dy(const std::vector<Posted>& posted) {
    double sum = 0;
    for (const auto& p : posted) sum += p.dy;
    return sum;
}

// Frames lie 8 ms apart from the start: 8, 16 and so on to 96 make twelve. The next would be at
// 104, past the 100 ms length, so the thirteenth falls at 100 instead.
TEST(SmoothScroll, OneDeltaAnimatesInThirteenFramesThatSumToIt) {
    Driver d(kSmoothOn);
    Instant t = d.now;
    d.give(delta(animated(t), hook_source(), 0, 3));
    EXPECT_TRUE(d.poster.take().empty()) << "nothing before the first frame";

    std::vector<Instant> frame_times;
    std::vector<Posted> posted;
    // Ends by itself, because a finished animation leaves no wake behind.
    while (auto wake = next_scroll_wake(d.state)) {
        frame_times.push_back(*wake);
        step_due_scrolls(d.state, d.poster, *wake);
        auto frame = d.poster.take();
        posted.insert(posted.end(), frame.begin(), frame.end());
    }
    ASSERT_EQ(posted.size(), 13U);
    EXPECT_EQ(posted.front().phase, ScrollPhase::Began);
    for (std::size_t i = 1; i < 12; ++i) EXPECT_EQ(posted[i].phase, ScrollPhase::Changed) << i;
    EXPECT_EQ(posted.back().phase, ScrollPhase::Ended);
    // Each frame posts the distance since the previous one, so the frames must add up to the whole
    // delta; the tolerance allows only for rounding.
    EXPECT_NEAR(sum_dy(posted), 3.0, 1e-12);
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(frame_times[i], t + 8ms * (i + 1));
    EXPECT_EQ(frame_times.back(), t + 100ms);
    EXPECT_FALSE(d.state.gesture_open);
}

TEST(SmoothScroll, MissedFramesAreSkippedNotReplayed) {
    // Starts at rest in the origin with a target of 3 and the first frame due 8 ms after the
    // start.
    SmoothScrollAnimation animation{{}, {}, {0, 3}, Instant{} + 1s, Instant{} + 1s + 8ms};
    // At 37 ms the frames at 8, 16, 24 and 32 have passed. One step covers them all, and the next
    // frame is the following multiple of 8, which is 40.
    auto step = step_smooth_scroll(animation, animation.start + 37ms);
    EXPECT_FALSE(step.finished);
    EXPECT_EQ(animation.next_frame, animation.start + 40ms);
    // The next multiple of 8 after 99 is 104, but the animation must not run past its end, so 100
    // is chosen.
    step = step_smooth_scroll(animation, animation.start + 99ms);
    EXPECT_EQ(animation.next_frame, animation.start + 100ms) << "lowered to the end";
    step = step_smooth_scroll(animation, animation.start + 100ms);
    EXPECT_TRUE(step.finished);
    EXPECT_DOUBLE_EQ(animation.current.y, 3.0);
}

TEST(SmoothScroll, ASecondDeltaCatchesUpAndStartsANewLeg) {
    Driver d(kSmoothOn);
    Instant t = d.now;
    d.give(delta(animated(t), hook_source(), 0, 3));
    // The limit is inclusive, so the sixth frame at 48 ms is posted and only the 2 ms up to the
    // new delta remain to be caught up.
    d.run_until(t + 48ms);
    double before = sum_dy(d.poster.take());

    d.give(delta(animated(t + 50ms), hook_source(), 0, 3));
    auto catch_up = d.poster.take();
    ASSERT_EQ(catch_up.size(), 1U);
    EXPECT_EQ(catch_up[0].phase, ScrollPhase::Changed);
    EXPECT_NEAR(before + catch_up[0].dy, 1.5, 1e-12) << "the eased position at half time";

    // The new leg starts from where the scroll stands, 1.5, and heads for the old target plus the
    // new delta, 3 + 3 = 6. Starting from 3 would skip the 1.5 not yet posted.
    const auto& leg = d.state.animations.at(0).second;
    EXPECT_DOUBLE_EQ(leg.from.y, 1.5);
    EXPECT_DOUBLE_EQ(leg.to.y, 6.0);
    EXPECT_EQ(leg.start, t + 50ms);
    // The full 100 ms count again from the second delta, so the end moves from 100 to 150 ms after
    // the first.
    d.run_until(t + 150ms);
    auto rest = d.poster.take();
    EXPECT_EQ(rest.back().phase, ScrollPhase::Ended);
    EXPECT_NEAR(before + catch_up[0].dy + sum_dy(rest), 6.0, 1e-12);
    EXPECT_TRUE(d.state.animations.empty());
}

TEST(SmoothScroll, ADeltaThatCancelsTheRestEndsAtOnce) {
    Driver d(kSmoothOn);
    Instant t = d.now;
    d.give(delta(animated(t), hook_source(), 0, 3));
    d.run_until(t + 48ms);
    d.poster.take();
    // At +50 ms the eased position is 1.5: moving the target from 3 to 1.5 leaves nothing to do.
    d.give(delta(animated(t + 50ms), hook_source(), 0, -1.5));
    auto posted = d.poster.take();
    // The catch-up from 48 to 50 ms is itself the last movement, so a single post both moves and
    // closes. No empty Ended follows it.
    ASSERT_EQ(posted.size(), 1U);
    EXPECT_EQ(posted[0].phase, ScrollPhase::Ended) << "the catch-up closes the gesture";
    EXPECT_TRUE(d.state.animations.empty());
    EXPECT_FALSE(d.state.gesture_open);
}

// A delta that arrives after the running animation should have ended must not extend it. The old
// remainder goes out at once and the new delta gets its own animation.
TEST(SmoothScroll, AStaleAnimationPostsItsRemainderFirst) {
    struct Case {
        const char* name;
        bool stepped_before;  // a frame went out, so the gesture is open
        std::vector<std::optional<ScrollPhase>> closing;
    };
    for (const auto& c : std::vector<Case>{
             {"open gesture", true, {ScrollPhase::Ended}},
             {"never stepped", false, {ScrollPhase::Began, ScrollPhase::Ended}},
         }) {
        SCOPED_TRACE(c.name);
        Driver d(kSmoothOn);
        Instant t = d.now;
        d.give(delta(animated(t), hook_source(), 0, 3));
        // Posts one frame and opens the gesture; without this step the state holds an animation of
        // which nothing has been posted.
        if (c.stepped_before) step_due_scrolls(d.state, d.poster, t + 8ms);
        double before = sum_dy(d.poster.take());
        // 300 ms is 200 ms past the old end, with no step taken in between.
        d.give(delta(animated(t + 300ms), hook_source(), 0, 2));
        auto posted = d.poster.take();
        std::vector<std::optional<ScrollPhase>> phases;
        for (const auto& p : posted) phases.push_back(p.phase);
        EXPECT_EQ(phases, c.closing);
        EXPECT_NEAR(before + sum_dy(posted), 3.0, 1e-12);
        ASSERT_EQ(d.state.animations.size(), 1U);
        // The target is 2 and not 3 + 2 = 5, since the old distance has already been posted in
        // full.
        EXPECT_DOUBLE_EQ(d.state.animations[0].second.to.y, 2.0) << "the new delta starts afresh";
        EXPECT_EQ(d.state.animations[0].second.start, t + 300ms);
    }
}

TEST(SmoothScroll, PhasedDeltasHoldTheGestureOpenFor120ms) {
    Driver d(kSmoothOff);
    Instant t = d.now;
    d.give(delta(phased(t), hook_source(), 0.5, 0));
    d.give(delta(phased(t + 50ms), hook_source(), 0.5, 0));
    auto posted = d.poster.take();
    ASSERT_EQ(posted.size(), 2U);
    EXPECT_EQ(posted[0].phase, ScrollPhase::Began);
    EXPECT_EQ(posted[1].phase, ScrollPhase::Changed);
    EXPECT_DOUBLE_EQ(posted[1].dx, 0.5);
    // The second delta renews the hold: 50 + 120 = 170 ms, where the first alone would have ended
    // it at 120.
    EXPECT_EQ(next_scroll_wake(d.state), t + 170ms);
    step_due_scrolls(d.state, d.poster, t + 169ms);
    EXPECT_TRUE(d.poster.take().empty());
    step_due_scrolls(d.state, d.poster, t + 170ms);
    posted = d.poster.take();
    ASSERT_EQ(posted.size(), 1U);
    EXPECT_EQ(posted[0].phase, ScrollPhase::Ended);
    // The distance went out with the deltas, so the closing post only carries the phase.
    EXPECT_EQ(posted[0].dx, 0.0);
    EXPECT_FALSE(next_scroll_wake(d.state));
}

TEST(SmoothScroll, AZeroPhasedDeltaOnlyOpensAHold) {
    Driver d(kSmoothOff);
    d.give(delta(phased(d.now), hook_source(), 0, 0));
    // A delta without distance posts nothing and must not open the gesture, yet its hold is still
    // kept and needs a wake to expire.
    EXPECT_TRUE(d.poster.take().empty());
    EXPECT_FALSE(d.state.gesture_open);
    EXPECT_EQ(next_scroll_wake(d.state), d.now + 120ms);
    step_due_scrolls(d.state, d.poster, d.now + 120ms);
    EXPECT_TRUE(d.poster.take().empty()) << "no gesture was open, nothing to end";
}

TEST(SmoothScroll, DirectCancelsTheStreamThenScrollsPlainly) {
    Driver d(kSmoothOn);
    Instant t = d.now;
    d.give(delta(animated(t), hook_source(), 0, 3));
    step_due_scrolls(d.state, d.poster, t + 8ms);
    d.poster.take();
    d.give(delta(ScrollMode{ScrollMode::Direct{}}, hook_source(), 0, -2));
    auto posted = d.poster.take();
    // The order matters: the smooth gesture is closed before the plain scroll is posted.
    ASSERT_EQ(posted.size(), 2U);
    EXPECT_EQ(posted[0].phase, ScrollPhase::Cancelled);
    EXPECT_EQ(posted[0].dy, 0.0) << "the remainder is not posted";
    // An empty phase means the post came through post_precise.
    EXPECT_EQ(posted[1].phase, std::nullopt);
    EXPECT_EQ(posted[1].dy, -2.0);
    EXPECT_TRUE(d.state.animations.empty());
}

TEST(SmoothScroll, ModesAgainstTheSmoothFlagAndStaleGenerationsAreDropped) {
    struct Case {
        const char* name;
        std::uint8_t preferences;
        std::uint64_t worker_generation;
        ScrollOutput output;
        bool kept;
    };
    Instant t = Instant{} + 1000s;
    auto direct = ScrollMode{ScrollMode::Direct{}};
    std::vector<Case> cases;
    // Animated needs the smooth flag on and Phased needs it off, while Direct passes under either.
    cases.push_back({"animated, smooth off", kSmoothOff, 0, delta(animated(t), hook_source(), 0, 1), false});
    cases.push_back({"phased, smooth on", kSmoothOn, 0, delta(phased(t), hook_source(), 0, 1), false});
    cases.push_back({"direct, smooth on", kSmoothOn, 0, delta(direct, hook_source(), 0, 1), true});
    cases.push_back({"generation 4 while at 5", kSmoothOn, 5, delta(direct, hook_source(), 0, 1, 4), false});
    cases.push_back({"current generation", kSmoothOn, 5, delta(direct, hook_source(), 0, 1, 5), true});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPoster poster;
        auto state = start_scroll_state(c.preferences, c.worker_generation);
        apply_scroll_output(state, poster, std::move(c.output));
        // An accepted delta can show up in three places: Direct as a post, Animated as an
        // animation, Phased as a hold. A dropped one leaves no trace in any of them.
        bool kept = !poster.take().empty() || !state.animations.empty() || !state.holds.empty();
        EXPECT_EQ(kept, c.kept);
    }
}

TEST(SmoothScroll, AFlippedSmoothFlagOrANewGenerationCancelsTheGesture) {
    for (bool flip_flag : {true, false}) {
        SCOPED_TRACE(flip_flag ? "flag" : "generation");
        Driver d(kSmoothOn);
        // Planted so the test can tell the two refreshes apart: both cancel the gesture, but only
        // one empties this map.
        d.state.cancelled.emplace("A", 3);
        d.give(delta(animated(d.now), hook_source(), 0, 3));
        step_due_scrolls(d.state, d.poster, d.now + 8ms);
        d.poster.take();
        refresh_scroll_state(d.state, d.poster, flip_flag ? kSmoothOff : kSmoothOn, flip_flag ? 0 : 1);
        EXPECT_EQ(d.poster.phases(), std::vector<std::optional<ScrollPhase>>{ScrollPhase::Cancelled});
        EXPECT_TRUE(d.state.animations.empty());
        EXPECT_EQ(d.state.cancelled.empty(), !flip_flag) << "only a new generation forgets the cancels";
        // Repeating the call shows that the state took over the new values; otherwise each refresh
        // would cancel again.
        refresh_scroll_state(d.state, d.poster, flip_flag ? kSmoothOff : kSmoothOn, flip_flag ? 0 : 1);
        EXPECT_TRUE(d.poster.take().empty()) << "the same values again change nothing";
    }
}

TEST(SmoothScroll, ACancelDropsTheSessionUpToItsNumber) {
    Driver d(kSmoothOff);
    auto a7 = session("A", 7);
    d.give(delta(phased(d.now), a7, 0, 1));
    d.poster.take();
    EXPECT_FALSE(apply_scroll_control(
        d.state, d.poster, ScrollControl{ScrollControl::Cancel{std::get<SessionKey>(a7.value), 0}}));
    EXPECT_EQ(d.poster.phases(), std::vector<std::optional<ScrollPhase>>{ScrollPhase::Cancelled})
        << "its hold was the last stream";

    struct Case {
        InputSource source;
        bool kept;
    };
    for (const auto& c : std::vector<Case>{{session("A", 5), false},
                                          {session("A", 7), false},
                                          {session("A", 8), true},
                                          {session("B", 7), true},
                                          {hook_source(), true}}) {
        // No stream is left at this point, so a kept Direct delta gives exactly one post, with no
        // Cancelled in front of it. The mark for A stands at 7: numbers 5 and 7 are dropped and 8
        // passes.
        d.give(delta(ScrollMode{ScrollMode::Direct{}}, c.source, 0, 1));
        EXPECT_EQ(d.poster.take().size(), c.kept ? 1U : 0U);
    }

    // A cancel of another generation is ignored; a lower number never lowers the mark.
    apply_scroll_control(d.state, d.poster, ScrollControl{ScrollControl::Cancel{std::get<SessionKey>(session("A", 9).value), 1}});
    apply_scroll_control(d.state, d.poster, ScrollControl{ScrollControl::Cancel{std::get<SessionKey>(session("A", 2).value), 0}});
    // The 9 came with generation 1 while the state is at 0, and the 2 lies below the mark, so
    // neither changes it.
    EXPECT_EQ(d.state.cancelled.at("A"), 7U);
}

TEST(SmoothScroll, ForgettingOneOfTwoStreamsKeepsTheGestureOpen) {
    Driver d(kSmoothOff);
    d.give(delta(phased(d.now), session("A", 1), 0, 1));
    d.give(delta(phased(d.now), session("B", 1), 0, 1));
    d.poster.take();
    d.give(ScrollOutput{ScrollOutput::Forget{session("A", 1)}});
    // B still holds the gesture, so removing A's hold posts nothing.
    EXPECT_TRUE(d.poster.take().empty());
    EXPECT_TRUE(d.state.gesture_open);
    // Forgetting a source with no stream has no effect. The single Cancelled checked below belongs
    // to B, the last stream.
    d.give(ScrollOutput{ScrollOutput::Forget{session("C", 1)}});
    d.give(ScrollOutput{ScrollOutput::Forget{session("B", 1)}});
    EXPECT_EQ(d.poster.phases(), std::vector<std::optional<ScrollPhase>>{ScrollPhase::Cancelled});
}

// ---- the loop on its thread ----

struct RunningWorker {
    // The thread uses the clock and the poster by reference through this object, so the object
    // must stay in place, and the destructor joins before the members are destroyed.
    testing::ManualClock clock;
    RecordingPoster poster;
    std::shared_ptr<orchestrator::ScrollPreferences> preferences = std::make_shared<orchestrator::ScrollPreferences>();
    std::optional<ScrollWorker> worker;
    std::optional<ScrollWorkerInputs> inputs;
    std::thread thread;

    explicit RunningWorker(std::uint8_t prefs, bool start_now = true) {
        preferences->store(prefs);
        auto made = make_scroll_worker(preferences);
        worker.emplace(std::move(made.first));
        inputs.emplace(std::move(made.second));
        if (start_now) start();
    }
    void start() {
        // The inputs are moved into the lambda before the thread starts, which leaves nothing for
        // a second call: start may run only once.
        thread = std::thread([this, in = std::move(*inputs)]() mutable { run_scroll_worker(std::move(in), clock, poster); });
        inputs.reset();
    }
    ~RunningWorker() {
        if (thread.joinable()) {
            // Dropping the senders closes the queue, and that ends the loop. Joining first would
            // wait for a worker that still has senders to listen to.
            worker.reset();
            thread.join();
        }
    }
};

TEST(ScrollWorkerLoop, StopResetsAcknowledgesAndAbandonsTheQueue) {
    RunningWorker w(kSmoothOff, false);
    auto [ack_tx, ack_rx] = runtime::oneshot<ScrollAck>();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(submit_scroll_output(*w.worker, hook_source(), phased(w.clock.now()), 0, 1));
    ASSERT_TRUE(w.worker->control.send(ScrollControl{ScrollControl::Stop{std::move(ack_tx)}}));
    // Started only now, so the deltas and the Stop are all waiting when the loop first looks, and
    // the Stop has to win over the queue.
    w.start();
    ASSERT_TRUE(ack_rx.recv());
    w.thread.join();
    EXPECT_TRUE(w.poster.take().empty()) << "the queued deltas were never posted";
}

TEST(ScrollWorkerLoop, AWakeMakesAWaitingWorkerTakeItsStop) {
    RunningWorker w(kSmoothOff);
    ASSERT_TRUE(submit_scroll_output(*w.worker, hook_source(), phased(w.clock.now()), 0, 1));
    w.clock.wait_for_sleepers(1);  // holding the gesture open, waiting on the clock
    EXPECT_EQ(w.poster.phases(), std::vector<std::optional<ScrollPhase>>{ScrollPhase::Began});
    auto [ack_tx, ack_rx] = runtime::oneshot<ScrollAck>();
    ASSERT_TRUE(w.worker->control.send(ScrollControl{ScrollControl::Stop{std::move(ack_tx)}}));
    // Must follow the Stop: a wake taken earlier could find the control channel still empty, and
    // the worker would go back to waiting.
    send_scroll_control(w.worker->queue);
    ASSERT_TRUE(ack_rx.recv());
    w.thread.join();
    EXPECT_EQ(w.poster.phases(), std::vector<std::optional<ScrollPhase>>{ScrollPhase::Cancelled});
}

TEST(ScrollWorkerLoop, FramesComeOnTheClockAndAClosedQueueEndsTheWorker) {
    RunningWorker w(kSmoothOn);
    Instant t = w.clock.now();
    ASSERT_TRUE(submit_scroll_output(*w.worker, hook_source(), animated(t), 0, 3));
    std::size_t frames = 0;
    for (int i = 0; i < 5; ++i) {
        // Time may move only once the worker is parked. Two advances before it looks would be
        // covered by one step, since missed frames are skipped, and the count would fall short.
        w.clock.wait_for_sleepers(1);
        w.clock.advance(8ms);
        // The frame is posted before the worker parks again.
        w.clock.wait_for_sleepers(1);
        frames += w.poster.take().size();
    }
    EXPECT_EQ(frames, 5U);
    // Five frames reach 40 ms of the 100, so the gesture is still open when the queue closes and
    // must be cancelled.
    w.worker.reset();  // every sender gone
    w.thread.join();
    EXPECT_EQ(w.poster.phases(), std::vector<std::optional<ScrollPhase>>{ScrollPhase::Cancelled});
}

TEST(ScrollSubmission, RefusalsWarnAndReturnFalse) {
    auto made = make_scroll_worker(std::make_shared<orchestrator::ScrollPreferences>());
    auto& worker = made.first;
    std::optional<ScrollWorkerInputs> inputs(std::move(made.second));
    // A value other than the starting one, so the stamp found in the queued delta must have been
    // read from the worker handle.
    worker.generation->store(3);
    testing::LogCapture logs;
    for (std::size_t i = 0; i < kScrollQueueCapacity; ++i) {
        ASSERT_TRUE(submit_scroll_output(worker, hook_source(), ScrollMode{ScrollMode::Direct{}}, 0, 1));
    }
    EXPECT_FALSE(submit_scroll_output(worker, hook_source(), ScrollMode{ScrollMode::Direct{}}, 0, 1));
    EXPECT_EQ(logs.count("scroll output queue full — input rejected", kScrollWorkerTarget), 1U);
    auto first = inputs->queue.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<ScrollOutput::Delta>(first.value().item).generation, 3U) << "stamped when submitted";

    inputs.reset();
    // Taking one delta above freed a slot, so this refusal comes from the closed queue and must
    // log the other message.
    EXPECT_FALSE(submit_scroll_output(worker, hook_source(), ScrollMode{ScrollMode::Direct{}}, 0, 1));
    EXPECT_EQ(logs.count("scroll output worker unavailable — input rejected", kScrollWorkerTarget), 1U);
    send_scroll_control(worker.queue);  // ignored on a closed queue
}

}  // namespace
}  // namespace quilmet::agent_core::input_runtime
