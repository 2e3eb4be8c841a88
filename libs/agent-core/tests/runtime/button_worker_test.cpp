/*
 * Drives the button lifecycle from submitted events to the effects it applies, under a manual
 * clock. Presses and releases get their time and generation when they are submitted, wait in a
 * queue, and are turned into fire, action and end effects against a table of active presses. The
 * first tests call the event and due-press steps directly on the test's thread. The later ones run
 * the whole worker loop on a thread of its own, where the test has to wait for the effects and for
 * the worker to sleep before it moves the clock. A recorder turns effects into text lines, so
 * order and press ids can be compared as a list.
 */
#include "quilmet/agent-core/runtime/button_worker.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::agent_core::input_runtime {
namespace {

using core::binding::Action;
using core::binding::ActionKind;
using core::binding::Binding;
using core::binding::ButtonKind;
using core::binding::LongPressBinding;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Presses are submitted with a plain 16-bit control tag, so the button kinds are converted once
// here.
const std::uint16_t BACK = static_cast<std::uint16_t>(ButtonKind::Back);
const std::uint16_t FORWARD = static_cast<std::uint16_t>(ButtonKind::Forward);
const std::uint16_t MIDDLE = static_cast<std::uint16_t>(ButtonKind::MiddleClick);

// The short action is Copy and the long one Paste, and single clicks use Undo. As all three
// differ, a recorded line tells which part of a binding ran.
const Binding LONG = Binding::long_press(LongPressBinding{Action(ActionKind::Copy), Action(ActionKind::Paste)});
const Binding CLICK = Binding::single(Action(ActionKind::Undo));

// Writes each effect as one line ("fire 1 Undo", "action 2 Paste", "end 1 RepeatedDown") with the
// clock's time; may hold the worker inside one effect until released.
class Recorder final : public LifecycleEffectSink {
public:
    // Keeps a reference to the clock, which therefore has to outlive the recorder.
    explicit Recorder(const runtime::Clock& clock) : clock_(clock) {}

    // Runs on the worker's thread in the loop tests. The line is stored and announced before the
    // possible hold, so a test can wait for effect 3 and then find the worker still stuck inside
    // it.
    void apply_lifecycle_effect(LifecycleEffect effect) override {
        std::string line = std::visit([](const auto& e) { return describe(e); }, effect);
        std::unique_lock lock(mutex_);
        lines_.push_back(line);
        times_.push_back(clock_.now());
        changed_.notify_all();
        // Waiting gives up the mutex, so the test can still read the lines or release the hold
        // while the worker is blocked. Without a hold, or at any other count, the condition is
        // true at once.
        changed_.wait(lock, [&] { return !hold_at_ || lines_.size() != *hold_at_; });
    }

    Lines lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Returns the time of the first matching line. A missing line fails the test and yields a
    // default instant instead of reading past the end.
    runtime::Instant time_of(const std::string& line) const {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (lines_[i] == line) return times_[i];
        ADD_FAILURE() << "no " << line;
        return {};
    }
    // Has no time limit. The test hangs if fewer effects than expected ever come.
    void wait_for(std::size_t count) const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return lines_.size() >= count; });
    }
    // The effect numbered `count` (1-based) blocks until release_hold().
    void hold_at(std::size_t count) {
        std::lock_guard lock(mutex_);
        hold_at_ = count;
    }
    // The notification is needed because the blocked worker checks its condition again only when
    // woken.
    void release_hold() {
        std::lock_guard lock(mutex_);
        hold_at_.reset();
        changed_.notify_all();
    }
    // Lines and times are cleared together, as they are matched by index. Counting for wait_for
    // and hold_at starts again at 1.
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
        times_.clear();
    }

private:
    // Gives "-" for any plan that is not a click, so a long press and a press without a binding
    // both read "fire 1 -".
    static std::string plan_action(const ActivePress& press) {
        if (const auto* click = std::get_if<press_plan::Click>(&press.plan))
            return std::string(core::binding::action_name(click->action.kind()));
        return "-";
    }
    static std::string describe(const lifecycle_effect::Fire& e) {
        return "fire " + std::to_string(e.press.press.id) + " " + plan_action(e.press);
    }
    static std::string describe(const lifecycle_effect::FireAction& e) {
        return "action " + std::to_string(e.press.press.id) + " " +
               std::string(core::binding::action_name(e.action.kind()));
    }
    // A normal release has no reason and gives "end 1", while a cancelled press adds one, as in
    // "end 1 RepeatedDown".
    static std::string describe(const lifecycle_effect::End& e) {
        std::string line = "end " + std::to_string(e.press.press.id);
        if (e.reason) line += " " + std::string(lifecycle_cancel_reason_name(*e.reason));
        return line;
    }

    const runtime::Clock& clock_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Lines lines_;
    std::vector<runtime::Instant> times_;
    std::optional<std::size_t> hold_at_;
};

// Everything the worker needs, without a thread. The clock comes first because the queue and the
// recorder are built from it.
struct Rig {
    testing::ManualClock clock;
    ButtonLifecycleQueue queue = make_button_lifecycle(clock);
    // A reference into queue, so moving the sender out of handle closes the same queue that the
    // worker reads.
    ButtonLifecycle& handle = queue.handle;
    std::pair<runtime::UnboundedSender<ButtonWorkerStop>, runtime::Receiver<ButtonWorkerStop>> control =
        runtime::unbounded_channel<ButtonWorkerStop>();
    Recorder recorder{clock};
    ActivePressTable table{42};
    // The generation the worker has taken over so far. Events from an older one are dropped.
    std::uint64_t held = 0;

    InputSource hook = InputSource::hook(11);
    InputSource session = InputSource::session("dev-1", 1);
    ActionTarget generic{ActionTargetMode::Generic, 0, std::nullopt};

    // Uses the real submission path, so the press is stamped with the clock's current time and
    // numbered in order of submission, starting at 1 for each rig. The returned handle names this
    // one press, even after a newer press of the same control.
    PressHandle press(std::uint16_t control_tag, const std::optional<Binding>& binding,
                      std::optional<InputSource> source = {}, std::optional<ActionTarget> target = {}) {
        auto h = submit_button_press(handle, source.value_or(hook), std::nullopt, control_tag, 0, binding,
                                     target.value_or(generic));
        EXPECT_TRUE(h);
        return *h;
    }
    // The release is stamped now, though it may be handled much later. The tests rely on this gap
    // to tell when the button went up from when the worker noticed.
    void release(std::uint16_t control_tag, std::optional<InputSource> source = {}) {
        submit_button_release(handle, source.value_or(hook), control_tag, 0);
    }

    // Handles everything queued, one event at a time, as the loop's "event arrived" step would
    // (without due presses).
    void handle_queued() {
        while (auto event = queue.events.try_recv()) handle_button_event(table, std::move(event).value(), held, recorder);
    }
    // The pending event is one already taken from the queue, as the loop would pass it on. True
    // means that a stop was handled and the loop has to end.
    bool due_pass(std::optional<ButtonLifecycleEvent> pending = {}) {
        return fire_due_presses(queue.events, control.second, *handle.generation, held, table, std::move(pending),
                                recorder, clock);
    }
};

// Each script submits all its events first and they are handled afterwards in one go, so clock
// moves inside a script act through the stamps on the events.
TEST(ButtonWorkerEvents, LifecyclesFollowTheirPlans) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> script;
        Lines expected;
    } cases[] = {
        {"click runs at the press, release only ends",
         [](Rig& r) {
             r.press(BACK, CLICK);
             r.release(BACK);
         },
         {"fire 1 Undo", "end 1"}},
        {"long press released early runs the short action",
         [](Rig& r) {
             r.press(BACK, LONG);
             // 300 ms is short of the 500 ms a long press needs, so the release picks the short
             // action.
             r.clock.advance(300ms);
             r.release(BACK);
         },
         {"fire 1 -", "action 1 Copy", "end 1"}},
        {"release stamped at the deadline runs the long action",
         [](Rig& r) {
             r.press(BACK, LONG);
             // The deadline itself already counts as long: 500 ms gives Paste, where 499 ms would
             // give Copy.
             r.clock.advance(500ms);
             r.release(BACK);
         },
         {"fire 1 -", "action 1 Paste", "end 1"}},
        {"repeated down ends the first before the second starts",
         [](Rig& r) {
             r.press(BACK, CLICK);
             // A second press with no release in between ends the first as RepeatedDown, and the
             // one release then belongs to press 2.
             r.press(BACK, CLICK);
             r.release(BACK);
         },
         {"fire 1 Undo", "end 1 RepeatedDown", "fire 2 Undo", "end 2"}},
        {"one control on two sources keeps two lifecycles",
         [](Rig& r) {
             r.press(BACK, CLICK);
             // The same control on another source is a separate lifecycle. The hook's release ends
             // press 1, and press 2 stays active.
             r.press(BACK, CLICK, r.session);
             r.release(BACK);
         },
         {"fire 1 Undo", "fire 2 Undo", "end 1"}},
        {"pulse with a long press runs the short action and ends",
         [](Rig& r) { submit_hidpp_button_press(r.handle, r.session, std::nullopt, BACK, 0, LONG, std::nullopt); },
         {"fire 1 -", "action 1 Copy", "end 1"}},
        {"release without a press does nothing", [](Rig& r) { r.release(FORWARD); }, {}},
        {"gesture runs for its own press and keeps the lifecycle",
         [](Rig& r) {
             auto first = r.press(BACK, LONG);
             // The gesture's action does not use up the press: the release that follows at 0 ms
             // still runs Copy and ends it.
             submit_gesture_completion(r.handle, first, Action(ActionKind::MissionControl));
             r.release(BACK);
         },
         {"fire 1 -", "action 1 MissionControl", "action 1 Copy", "end 1"}},
        {"stale gesture and stale cancel leave the newer press alone",
         [](Rig& r) {
             auto first = r.press(BACK, CLICK);
             r.press(BACK, CLICK);
             // The handle names press 1, which the repeated press has already ended. Both events
             // are dropped although press 2 is on the same control and source.
             submit_gesture_completion(r.handle, first, Action(ActionKind::MissionControl));
             submit_button_event(r.handle, lifecycle_event::CancelLifecycle{first});
         },
         {"fire 1 Undo", "end 1 RepeatedDown", "fire 2 Undo"}},
        {"cancel of the current press",
         [](Rig& r) {
             auto first = r.press(BACK, CLICK);
             submit_button_event(r.handle, lifecycle_event::CancelLifecycle{first});
             // The cancel has already removed the press, so this release finds nothing and adds no
             // second end.
             r.release(BACK);
         },
         {"fire 1 Undo", "end 1 StaleHold"}},
        {"hook stopped ends hook lifecycles only",
         [](Rig& r) {
             r.press(BACK, std::nullopt);
             r.press(FORWARD, std::nullopt, r.session);
             submit_button_event(r.handle, lifecycle_event::HookStopped{});
             r.release(FORWARD, r.session);
         },
         {"fire 1 -", "fire 2 -", "end 1 SourceEnded", "end 2"}},
        {"cancel source ends that source only",
         [](Rig& r) {
             r.press(BACK, std::nullopt);
             r.press(FORWARD, std::nullopt, r.session);
             // The source is built anew from the same id and number and still matches, so sources
             // are compared by value.
             submit_button_event(r.handle, lifecycle_event::CancelSource{InputSource::session("dev-1", 1)});
         },
         {"fire 1 -", "fire 2 -", "end 2 SourceEnded"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case gives an empty table and press ids that start at 1 again.
        Rig rig;
        c.script(rig);
        rig.handle_queued();
        EXPECT_EQ(rig.recorder.lines(), c.expected);
    }
}

TEST(ButtonWorkerEvents, PointerTargetChangeEndsOnlyPressesAimedElsewhere) {
    using inject::PointerTarget;
    namespace pointer = inject::pointer;
    Rig rig;
    auto aimed = [](ActionTargetMode mode, std::optional<PointerTarget> owner) {
        return ActionTarget{mode, 0, std::move(owner)};
    };
    rig.press(1, std::nullopt, {}, aimed(ActionTargetMode::Check, pointer::Window{4, 7}));     // same window
    rig.press(2, std::nullopt, {}, aimed(ActionTargetMode::Check, pointer::Window{4, 8}));     // other window
    rig.press(3, std::nullopt, {}, aimed(ActionTargetMode::CheckSafari, pointer::Other{}));    // other kind
    rig.press(4, std::nullopt, {}, aimed(ActionTargetMode::Safari, std::nullopt));             // not checked
    rig.press(5, std::nullopt, {}, aimed(ActionTargetMode::Generic, pointer::Desktop{}));      // not checked
    rig.handle_queued();
    // The five fire lines are not of interest here, so the list holds just what the pointer change
    // causes.
    rig.recorder.clear();
    submit_button_event(rig.handle, lifecycle_event::PointerTargetChanged{pointer::Window{4, 7}});
    rig.handle_queued();
    auto lines = rig.recorder.lines();
    // The test does not depend on the order in which the table is walked.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (Lines{"end 2 Invalidated", "end 3 Invalidated"}));
    // Presses 1, 4 and 5 remain: one still matches its window, and two have modes that are never
    // checked against the pointer.
    EXPECT_EQ(rig.table.size(), 3u);
}

TEST(ButtonWorkerEvents, EventsOfAnOlderGenerationAreDropped) {
    Rig rig;
    rig.press(BACK, CLICK);
    rig.release(BACK);
    // Both events were submitted under generation 0, so with 1 held neither leaves an effect, not
    // even the press.
    rig.held = 1;  // the worker already saw a newer generation
    rig.handle_queued();
    EXPECT_TRUE(rig.recorder.lines().empty());
}

TEST(ButtonWorkerDuePass, LongActionFiresOnceAtTheDeadline) {
    Rig rig;
    rig.press(BACK, LONG);
    rig.handle_queued();
    // One millisecond before the deadline the pass must do nothing. The next runs Paste at 500 ms,
    // and the third must not run it again. The release then ends the press without Copy.
    rig.clock.advance(499ms);
    EXPECT_FALSE(rig.due_pass());
    rig.clock.advance(1ms);
    EXPECT_FALSE(rig.due_pass());
    EXPECT_FALSE(rig.due_pass());
    rig.release(BACK);
    rig.handle_queued();
    EXPECT_EQ(rig.recorder.lines(), (Lines{"fire 1 -", "action 1 Paste", "end 1"}));
}

// Presses 1 and 2 start at 0 ms and are due at 500, press 3 starts at 100 ms and is due at 600.
// Their fate is decided at 650 ms from the stamps: 1 was released at 450 ms and gets Copy, 2 at
// 550 ms and gets Paste, 3 is still held and gets Paste.
TEST(ButtonWorkerDuePass, LateReleasesDecideByTheirOwnTimeAndDueOutcomesGoFirst) {
    Rig rig;
    rig.press(BACK, LONG);     // 1: released before its deadline, noticed late
    rig.press(FORWARD, LONG);  // 2: released after its deadline
    rig.clock.advance(100ms);
    rig.press(MIDDLE, LONG);  // 3: still held, falls due 100 ms later
    rig.handle_queued();
    rig.recorder.clear();

    rig.clock.advance(350ms);
    rig.release(BACK);
    rig.clock.advance(100ms);
    rig.release(FORWARD);
    rig.press(1, CLICK, rig.session);  // 4: an unrelated press in the same batch
    rig.clock.advance(100ms);          // 650 ms: 1, 2 and 3 are all past their deadline

    // Takes the first event, the release of press 1, out of the queue as the loop does before its
    // due pass. The other events are still queued.
    auto pending = rig.queue.events.try_recv();
    ASSERT_TRUE(pending);
    EXPECT_FALSE(rig.due_pass(std::move(pending).value()));
    // The overdue long actions of 2 and 3 come first, in the order of their deadlines. The early
    // release of 1 and the unrelated press 4 follow in queue order.
    EXPECT_EQ(rig.recorder.lines(),
              (Lines{"action 2 Paste", "end 2", "action 3 Paste", "action 1 Copy", "end 1", "fire 4 Undo"}));
    EXPECT_EQ(rig.table.size(), 2u);  // 3 (long fired) and 4 stay until released
}

// At 600 ms press 1 is past its deadline and the release of press 2 is pending. The stop wins over
// both, so there is no Paste and both presses end as Shutdown.
TEST(ButtonWorkerDuePass, StopEndsEverythingWithoutRunningTheDueLongActions) {
    Rig rig;
    rig.press(BACK, LONG);
    rig.press(FORWARD, CLICK);
    rig.handle_queued();
    rig.recorder.clear();
    rig.clock.advance(600ms);
    rig.release(FORWARD);
    auto [ack_tx, ack_rx] = runtime::oneshot<ButtonWorkerAck>();
    ASSERT_TRUE(rig.control.first.send(ButtonWorkerStop{std::move(ack_tx)}));
    EXPECT_TRUE(rig.due_pass(rig.queue.events.try_recv().value()));
    // The acknowledgement is already there when the pass returns.
    EXPECT_TRUE(ack_rx.try_recv());
    auto lines = rig.recorder.lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (Lines{"end 1 Shutdown", "end 2 Shutdown"}));
    EXPECT_TRUE(rig.table.empty());
}

// The worker loop on its own thread, driven through the queue and the manual clock.
struct RunningWorker : ::testing::Test {
    Rig rig;
    std::thread thread;

    // The receivers move into the thread, so the rig's own handling helpers must not be used after
    // this. The thread also works on the rig through this, and has to be joined before the fixture
    // is destroyed.
    void start() {
        auto events = std::move(rig.queue.events);
        auto control = std::move(rig.control.second);
        thread = std::thread([this, events = std::move(events), control = std::move(control)]() mutable {
            run_button_worker(std::move(events), std::move(control), rig.handle.generation, rig.recorder, rig.clock);
        });
    }
    // Waits for `effects`, then for the worker to sleep on its next 10 ms wait.
    void settle(std::size_t effects) {
        rig.recorder.wait_for(effects);
        rig.clock.wait_for_sleepers(1);
    }
    // The stop is sent first, then the clock moves by one wait so that a sleeping worker wakes up
    // and finds it. Moving the clock before the worker sleeps could leave it waiting for time that
    // never comes.
    void stop() {
        auto [ack_tx, ack_rx] = runtime::oneshot<ButtonWorkerAck>();
        ASSERT_TRUE(rig.control.first.send(ButtonWorkerStop{std::move(ack_tx)}));
        rig.clock.wait_for_sleepers(1);
        rig.clock.advance(BUTTON_WORKER_WAIT);
        EXPECT_TRUE(ack_rx.recv());
        thread.join();
    }
    // Covers tests that leave early on a failed assertion, as destroying a joinable std::thread
    // terminates the program. The hold is released first, because a worker stuck in the recorder
    // could not notice that its queue is closed.
    ~RunningWorker() override {
        if (thread.joinable()) {
            rig.recorder.release_hold();
            { auto gone = std::move(rig.handle.events); }
            rig.clock.advance(BUTTON_WORKER_WAIT);
            thread.join();
        }
    }
};

TEST_F(RunningWorker, HeldLongPressFiresWithinOneWaitOfItsDeadline) {
    start();
    auto start_at = rig.clock.now();
    rig.press(BACK, LONG);
    // The worker must have taken the press before the clock moves, otherwise the first step could
    // pass it by.
    settle(1);
    while (rig.recorder.lines().size() < 2) {
        // Turns a long action that never comes into a failure at 700 ms instead of an endless
        // loop.
        ASSERT_LT(rig.clock.now() - start_at, 700ms);
        rig.clock.advance(BUTTON_WORKER_WAIT);
        rig.clock.wait_for_sleepers(1);
    }
    auto fired = rig.recorder.time_of("action 1 Paste") - start_at;
    // Firing early is not allowed at all, and firing late by no more than one 10 ms wait.
    EXPECT_GE(fired, 500ms);
    EXPECT_LE(fired, 510ms);
    // Brings the clock to exactly 700 ms after the start, however many steps the loop took. The
    // release is then clearly late and must not run Copy.
    rig.clock.advance(700ms - (rig.clock.now() - start_at));
    rig.release(BACK);
    settle(3);
    EXPECT_EQ(rig.recorder.lines(), (Lines{"fire 1 -", "action 1 Paste", "end 1"}));
    stop();
}

// The wait ends at a long press's deadline when that comes before the next 10 ms, and a press
// right after the release of the fired long press needs no clock movement to reach its action.
TEST_F(RunningWorker, LongPressFiresAtItsDeadlineAndTheNextPressGoesStraightThrough) {
    start();
    auto start_at = rig.clock.now();
    rig.press(BACK, LONG);
    settle(1);
    rig.clock.advance(4ms);
    rig.press(FORWARD, CLICK);  // moves the worker's 10 ms waits off the deadline's grid
    settle(2);
    // Ten-millisecond waits counted from the press at 4 ms would end at 494 and 504 ms. Steps of 1
    // ms make a firing at exactly 500 ms visible, which is possible only if the wait was cut short
    // at the deadline.
    while (rig.recorder.lines().size() < 3) {
        ASSERT_LT(rig.clock.now() - start_at, 520ms);
        rig.clock.advance(1ms);
        rig.clock.wait_for_sleepers(1);
    }
    EXPECT_EQ(rig.recorder.time_of("action 1 Paste") - start_at, 500ms);
    // The clock stands still from here on, so the release and the new press must wake the worker
    // through the queue. Their effects carry the same 500 ms.
    rig.release(BACK);
    rig.press(BACK, CLICK);
    settle(5);
    EXPECT_EQ(rig.recorder.lines(), (Lines{"fire 1 -", "fire 2 Undo", "action 1 Paste", "end 1", "fire 3 Undo"}));
    EXPECT_EQ(rig.recorder.time_of("fire 3 Undo") - start_at, 500ms);
    stop();
}

TEST_F(RunningWorker, StopEndsHeldPressesBeforeTheAcknowledgement) {
    start();
    rig.press(BACK, CLICK);
    rig.press(FORWARD, LONG, rig.session);
    settle(2);
    stop();
    auto lines = rig.recorder.lines();
    // An assertion and not an expectation, because sorting from the third line on needs the lines
    // to be there.
    ASSERT_EQ(lines.size(), 4u);
    // The two fires have a fixed order. The ends may come in either order, so just these are
    // sorted.
    std::sort(lines.begin() + 2, lines.end());
    EXPECT_EQ(lines, (Lines{"fire 1 Undo", "fire 2 -", "end 1 Shutdown", "end 2 Shutdown"}));
}

TEST_F(RunningWorker, ClosedQueueEndsHeldPressesAsSourceEnded) {
    start();
    rig.press(BACK, CLICK);
    settle(1);
    { auto gone = std::move(rig.handle.events); }
    // The clock is not moved before the join: closing the queue is enough to wake and end the
    // worker.
    thread.join();
    EXPECT_EQ(rig.recorder.lines(), (Lines{"fire 1 Undo", "end 1 SourceEnded"}));
}

TEST_F(RunningWorker, OverflowInvalidatesHeldPressesAndDropsTheirQueuedRelease) {
    start();
    rig.recorder.hold_at(3);  // keep the worker busy while the queue overflows
    rig.press(BACK, CLICK);
    rig.press(FORWARD, CLICK);
    rig.press(MIDDLE, CLICK);
    rig.recorder.wait_for(3);
    // Queued while press 1 is still active, yet it belongs to generation 0. After the overflow
    // press 1 must therefore end as Invalidated and not by a plain release.
    rig.release(BACK);
    // The worker takes nothing out while it is held, so the queue fills up until a submission is
    // refused.
    while (submit_button_event(rig.handle, lifecycle_event::Wake{})) {
    }
    // The refused event has raised the generation from 0 to 1, though the worker cannot have seen
    // this yet.
    EXPECT_EQ(rig.handle.generation->load(), 1u);
    rig.recorder.release_hold();
    // Three fires and three ends make six. The queued wake events leave no lines.
    settle(6);
    // Back is pressed again without its old release having been handled. It starts as press 4
    // without a RepeatedDown, since the overflow has emptied the table, and the ids keep counting
    // across generations.
    rig.press(BACK, CLICK);  // a press of the new generation starts afresh
    settle(7);
    auto lines = rig.recorder.lines();
    ASSERT_EQ(lines.size(), 7u);
    std::sort(lines.begin() + 3, lines.begin() + 6);
    EXPECT_EQ(lines, (Lines{"fire 1 Undo", "fire 2 Undo", "fire 3 Undo", "end 1 Invalidated", "end 2 Invalidated",
                            "end 3 Invalidated", "fire 4 Undo"}));
    stop();
}

}  // namespace
}  // namespace quilmet::agent_core::input_runtime
