/*
 * Runs the tap thread against the simulated macOS input system from arming to teardown, and tests
 * the window that limits how often a disabled tap is enabled again. Once armed, the thread sends
 * its run loop through the ready channel and then runs that loop in slices, dealing with a stop
 * request, disable notices and the Accessibility grant between them. In manual mode a test waits
 * for slice n, changes something and ends the slice; seeing slice n + 1 begin proves that the work
 * in between is done. Whoever receives the run loop owns a reference and must release it.
 */
#include "quilmet/hook/tap_thread.hpp"

#include <gtest/gtest.h>

#include "hook_test_support.hpp"
#include "quilmet/platform/sim/input_platform.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::hook {
namespace {

using namespace std::chrono_literals;
using core::binding::ButtonKind;
using platform::sim::DeliveryOutcome;
using platform::sim::SimEvent;
using platform::sim::SliceMode;
using test::RecordingHandler;
using test::start_tap_thread;

constexpr std::string_view kKeepsDisabling =
    "the OS keeps disabling the HID tap — releasing it instead of re-arming a tap nothing is servicing";
constexpr std::string_view kRevoked =
    "Accessibility revoked while the event tap was live — disabling the tap to avoid wedging system input";

// A window begins with its first disable and lasts 10 s. Up to ten disables in it are answered
// with true; the eleventh gives false, and the tap is to be released.
TEST(ReenableWindow, CountsDisablesPerWindow) {
    struct Step {
        std::chrono::milliseconds at;
        bool reenable;
        std::uint32_t count;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    std::vector<Step> ten_then_release;
    // The ten steps run from 5000 ms to 13100 ms. The eleventh, at 14999 ms, is 9999 ms after the
    // window's start and so the last millisecond that still belongs to it.
    for (int i = 0; i < 10; ++i) ten_then_release.push_back({std::chrono::milliseconds(5000 + i * 900), true, std::uint32_t(i + 1)});
    ten_then_release.push_back({14'999ms, false, 11});
    // In the second case the window starts at 1000 ms: 10999 is still inside as the third disable,
    // while 11000 is exactly 10 s later and starts again at 1. In the third case the clock goes
    // backwards, which must neither wrap to a huge difference nor open a new window.
    const Case cases[] = {
        {"ten within 10 s are re-enabled, the eleventh releases", ten_then_release},
        {"10 s after the window's start a new window begins",
         {{1000ms, true, 1}, {5000ms, true, 2}, {10'999ms, true, 3}, {11'000ms, true, 1}, {12'000ms, true, 2}}},
        {"a clock reading before the window's start counts in the window",
         {{5000ms, true, 1}, {4000ms, true, 2}}},
    };
    for (const auto& c : cases) {
        ReenableWindow window;
        for (const auto& s : c.steps) {
            EXPECT_EQ(window.note_disable(s.at), s.reenable) << c.name << " at " << s.at.count();
            EXPECT_EQ(window.disable_count, s.count) << c.name << " at " << s.at.count();
        }
    }
    // Disabled once every few seconds, the tap is never released.
    ReenableWindow slow;
    // At one disable every 3 s a window holds four at most, for example 0, 3, 6 and 9 s; the one
    // at 12 s opens the next.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(slow.note_disable(std::chrono::seconds(3 * i)));
}

// Ends the thread the way the hook's shutdown does.
void stop_tap_thread(platform::sim::SimEvents& events, test::TapThread& t, platform::RunLoopRef run_loop) {
    // The flag goes up first, because stopping the loop only ends the current slice. If the thread
    // woke and found the flag down, it would go on with another slice and the join would wait.
    t.lifecycle->stop_requested.store(true);
    events.run_loop_stop(run_loop);
    EXPECT_EQ(t.thread.join(), nullptr);
    // Released last, since the stop call above still needs the run loop.
    events.release(run_loop);
}

class TapThreadTest : public ::testing::Test {
protected:
    // Waits for the run loop, as the hook's start does.
    platform::RunLoopRef armed(test::TapThread& t) {
        // An empty result means that the thread ended before it was armed. The test then fails
        // here and goes on with 0 instead of reading an empty optional.
        auto run_loop = t.ready->recv();
        EXPECT_TRUE(run_loop);
        return run_loop.value_or(0);
    }
    void stop(test::TapThread& t, platform::RunLoopRef run_loop) { stop_tap_thread(*sim.events, t, run_loop); }
    // Counts the probes of the grant. They create a tap with mask 0x1, which tells them apart from
    // the live tap and its much larger mask.
    std::size_t trial_taps() {
        std::size_t n = 0;
        for (const auto& c : sim.events->calls().calls("CGEventTapCreate")) n += c.args.ends_with("0x1") ? 1 : 0;
        return n;
    }

    // A test's TapThread is a local, so it is joined before these members are destroyed. The
    // thread uses both: the simulated system, and the recorder through its handler.
    platform::sim::ScopedSimInput sim;
    RecordingHandler recorder;
};

// Follows three events through a live tap: a click that the handler drops, the same click with the
// marker, and a key that the handler passes. Then it stops the thread and checks that taps,
// watches, heartbeats and other objects are all gone.
TEST_F(TapThreadTest, ClassifiesAndDecides) {
    auto mouse = sim.hid->add_registry_entry({0, {{"Product", std::string("MX Anywhere")}}, 0});
    auto t = start_tap_thread(recorder.handler());
    auto run_loop = armed(t);
    EXPECT_EQ(t.lifecycle->load_phase(), TapPhase::Armed);

    SimEvent click;
    click.type = platform::kCGEventOtherMouseDown;
    click.integer_fields[3] = 3;
    click.hid_sender_id = mouse;
    recorder.answer(TapDecision::Drop);
    EXPECT_EQ(sim.events->deliver_and_wait(click), DeliveryOutcome::Dropped);

    SimEvent own = click;
    own.integer_fields[42] = INJECTED_EVENT_MARKER;
    // The answer is still Drop here, so Passed shows that the marker decided and not the handler.
    EXPECT_EQ(sim.events->deliver_and_wait(own), DeliveryOutcome::Passed);

    recorder.answer(TapDecision::Pass);
    SimEvent key;
    key.type = platform::kCGEventKeyDown;
    key.integer_fields[9] = 12;
    EXPECT_EQ(sim.events->deliver_and_wait(key), DeliveryOutcome::Passed);

    auto seen = recorder.events();
    ASSERT_EQ(seen.size(), 2u);  // the agent's own event never reached the handler
    EXPECT_EQ(std::get<hook_event::Button>(seen[0]),
              (hook_event::Button{EventSourceDevice{"MX Anywhere", {}, {}}, ButtonKind::Back, true}));
    EXPECT_EQ(std::get<hook_event::Key>(seen[1]).key_code, 12);

    stop(t, run_loop);
    EXPECT_EQ(t.lifecycle->load_phase(), TapPhase::ThreadExited);
    EXPECT_NE(t.lifecycle->progress_ms.load(), 0u);
    EXPECT_EQ(sim.events->live_taps(), 0u);
    EXPECT_EQ(sim.events->live_objects(), 0u);
    EXPECT_EQ(sim.accessibility->live_watches(), 0u);
    EXPECT_EQ(sim.accessibility->running_heartbeats(), 0u);
    auto creates = sim.events->calls().calls("CGEventTapCreate");
    ASSERT_FALSE(creates.empty());
    // The mask has one bit for each event type: 0xe401cfe sets bits 1 to 7, 10 to 12, 22 and 25 to
    // 27. The first creation is the live tap; later ones may be probes.
    EXPECT_EQ(creates.front().args, "0 0 0 0xe401cfe");
    EXPECT_EQ(creates.front().thread, "quilmet-hook");
}

// Slices with a notice are what counts, not the notices. Slices 1 to 10 use up the ten allowed
// disables, slice 11 is quiet, and the notice in slice 12 is the eleventh. All this has to happen
// within one window of 10 s.
TEST_F(TapThreadTest, ReenablesTenDisablesAndReleasesOnTheEleventh) {
    testing::LogCapture logs;
    sim.events->set_slice_mode(SliceMode::Manual);
    auto t = start_tap_thread(recorder.handler());
    auto run_loop = armed(t);
    // Arming enables the tap too, so those calls are subtracted from the count further down.
    const auto enables_at_start = sim.events->calls().calls("CGEventTapEnable").size();

    // Slice 1: two notices count once.
    sim.events->wait_for_slices(1);
    sim.events->disable_taps();
    sim.events->disable_taps(platform::kCGEventTapDisabledByUserInput);
    sim.events->end_slice();
    // Slices 2..10: one each; slice 11: none (still re-enabled each slice).
    for (std::uint64_t slice = 2; slice <= 11; ++slice) {
        sim.events->wait_for_slices(slice);
        if (slice <= 10) sim.events->disable_taps();
        sim.events->end_slice();
    }
    // Once slice 12 has begun, the work after slice 11 is finished, so the log, the tap and the
    // enable calls can be checked without a race.
    sim.events->wait_for_slices(12);
    EXPECT_EQ(logs.count(kKeepsDisabling), 0u);
    EXPECT_EQ(sim.events->live_taps(), 1u);
    // Every slice ends with an enable, whether or not the tap was disabled.
    EXPECT_EQ(sim.events->calls().calls("CGEventTapEnable").size() - enables_at_start, 11u);

    // This ends the thread from within, with no stop request. The handler has then seen 12
    // notices: two in slice 1, nine in slices 2 to 10 and this one.
    sim.events->disable_taps();
    sim.events->end_slice();
    EXPECT_EQ(t.thread.join(), nullptr);
    EXPECT_EQ(logs.count(kKeepsDisabling, "quilmet_hook::macos"), 1u);
    EXPECT_EQ(t.lifecycle->load_phase(), TapPhase::ThreadExited);
    EXPECT_EQ(sim.events->live_taps(), 0u);
    EXPECT_EQ(recorder.events().size(), 12u);  // every notice reached the handler as TapDisabled
    sim.events->release(run_loop);
    EXPECT_EQ(sim.events->live_objects(), 0u);
}

TEST_F(TapThreadTest, StopBeforeTheSlicesGoesStraightToTeardown) {
    auto lifecycle = std::make_shared<HookLifecycle>(runtime::real_clock());
    // Raised before the thread exists. The thread still arms the tap and hands over its run loop,
    // so the start does not hang, but it runs no slice: the tap is enabled once and then disabled.
    lifecycle->stop_requested.store(true);
    auto t = start_tap_thread(recorder.handler(), true, std::move(lifecycle));
    auto run_loop = armed(t);
    EXPECT_EQ(t.thread.join(), nullptr);
    EXPECT_EQ(sim.events->calls().count("CFRunLoopRunInMode"), 0u);
    auto enables = sim.events->calls().calls("CGEventTapEnable");
    ASSERT_EQ(enables.size(), 2u);
    EXPECT_EQ(enables[0].args, "true");
    EXPECT_EQ(enables[1].args, "false");
    EXPECT_EQ(t.lifecycle->load_phase(), TapPhase::ThreadExited);
    sim.events->release(run_loop);
    EXPECT_EQ(sim.events->live_objects(), 0u);
}

TEST_F(TapThreadTest, StopDuringASliceEndsItAtOnce) {
    sim.events->set_slice_mode(SliceMode::Manual);  // a slice would otherwise never end
    auto t = start_tap_thread(recorder.handler());
    auto run_loop = armed(t);
    sim.events->wait_for_slices(1);
    // Nobody ends the slice by hand here, so the join returns only if stopping the run loop breaks
    // off the running slice.
    stop(t, run_loop);
    EXPECT_EQ(t.lifecycle->load_phase(), TapPhase::ThreadExited);
    EXPECT_EQ(sim.events->calls().calls("CGEventTapEnable").back().args, "false");
}

// Each fault hits a different step of the start. Whatever was already built must be released, the
// reason must be logged once as an error, and the tap must never be enabled, because an enabled
// tap holds up input until its callback answers.
TEST(TapThreadStart, FailuresSendNothingAndNeverEnable) {
    struct Case {
        const char* name;
        std::function<void(platform::sim::ScopedSimInput&)> fault;
        std::string_view message;
        std::string_view error_field;
    };
    // Missing trust shows up as a failed creation, which is why the first two cases share a
    // message.
    const Case cases[] = {
        {"no tap", [](auto& sim) { sim.events->calls().fail("CGEventTapCreate", 0); },
         "CGEventTapCreate returned null — Accessibility may have been revoked", {}},
        {"untrusted", [](auto& sim) { sim.accessibility->set_trusted(false); },
         "CGEventTapCreate returned null — Accessibility may have been revoked", {}},
        {"no run-loop source", [](auto& sim) { sim.events->calls().fail("CFMachPortCreateRunLoopSource", 0); },
         "CFRunLoopSourceCreate failed for event tap", {}},
        {"no callback watchdog", [](auto&) {}, "could not spawn callback watchdog — refusing to arm HID tap",
         "failed to spawn thread"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::sim::ScopedSimInput sim;
        testing::LogCapture logs;
        RecordingHandler recorder;
        // Lives until the end of the iteration, so it covers the whole start, and it is set only
        // in the case that expects an error field. It fails the spawn by thread name, so the tap
        // thread itself still starts.
        std::optional<ScopedSpawnFailure> no_watchdog;
        if (!c.error_field.empty()) no_watchdog.emplace("quilmet-hook-watchdog");
        c.fault(sim);
        auto t = start_tap_thread(recorder.handler());
        // The sender is destroyed with the thread's work, which closes the channel; recv then
        // returns empty instead of blocking.
        EXPECT_FALSE(t.ready->recv());  // closed without a message
        EXPECT_EQ(t.thread.join(), nullptr);
        auto records = logs.find(c.message, "quilmet_hook::macos");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, log::Level::Error);
        if (!c.error_field.empty()) {
            ASSERT_NE(records[0].field("error"), nullptr);
            EXPECT_NE(records[0].field("error")->find(c.error_field), std::string::npos);
        }
        EXPECT_EQ(sim.events->calls().count("CGEventTapEnable"), 0u);
        EXPECT_EQ(t.lifecycle->load_phase(), TapPhase::ThreadExited);
        EXPECT_NE(t.lifecycle->progress_ms.load(), 0u);
        EXPECT_EQ(sim.events->live_objects(), 0u);
    }
}

// With the receiver gone, the send fails and the run loop comes back to the tap thread, which now
// has to release it. The thread takes the tap down before the first slice and before it starts to
// watch the grant.
TEST_F(TapThreadTest, ReadyReceiverGoneAtTheHandOff) {
    testing::LogCapture logs;
    auto t = start_tap_thread(recorder.handler(), /*keep_receiver=*/false);
    EXPECT_EQ(t.thread.join(), nullptr);
    auto records = logs.find("hook parent dropped before run loop was ready; stopping", "quilmet_hook::macos");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Debug);
    EXPECT_EQ(sim.events->calls().calls("CGEventTapEnable").back().args, "false");
    EXPECT_EQ(sim.events->calls().count("CFRunLoopRunInMode"), 0u);
    EXPECT_EQ(sim.accessibility->calls().count("watch_trust_changes"), 0u);
    EXPECT_EQ(t.lifecycle->load_phase(), TapPhase::ThreadExited);
    EXPECT_EQ(sim.events->live_objects(), 0u);  // the run loop that came back was released too
}

TEST_F(TapThreadTest, WatchedGrantIsProbedOnTheFirstSliceAndAfterANotice) {
    sim.events->set_slice_mode(SliceMode::Manual);
    auto t = start_tap_thread(recorder.handler());
    auto run_loop = armed(t);
    // Slice 2 ends without a notice and so without a probe. That makes two trial taps after three
    // slices, where probing every slice would give three.
    for (std::uint64_t slice = 1; slice <= 3; ++slice) {
        sim.events->wait_for_slices(slice);
        if (slice == 3) sim.accessibility->post_tcc_access_changed_notification();
        sim.events->end_slice();
    }
    sim.events->wait_for_slices(4);
    EXPECT_EQ(trial_taps(), 2u);  // slice 1 (the flag starts raised) and slice 3
    EXPECT_EQ(sim.accessibility->running_heartbeats(), 1u);

    // Revoked: the next probe fails and the tap goes.
    testing::LogCapture logs;
    // Trust is removed and the notice posted while slice 4 is still running, so the probe after it
    // sees both. This is the other kind of notification, which must raise the flag just the same.
    sim.accessibility->set_trusted(false);
    sim.accessibility->post_accessibility_api_notification();
    sim.events->end_slice();
    EXPECT_EQ(t.thread.join(), nullptr);
    auto records = logs.find(kRevoked, "quilmet_hook::macos");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Warn);
    EXPECT_EQ(t.lifecycle->load_phase(), TapPhase::ThreadExited);
    EXPECT_EQ(sim.accessibility->live_watches(), 0u);
    EXPECT_EQ(sim.accessibility->running_heartbeats(), 0u);
    sim.events->release(run_loop);
    EXPECT_EQ(sim.events->live_objects(), 0u);
}

// If either the watch or its heartbeat cannot be set up, the thread cannot rely on being told
// about a change. It then probes after every slice: three ended slices give three trial taps.
TEST_F(TapThreadTest, UnwatchedGrantIsProbedEverySlice) {
    struct Case {
        const char* name;
        bool fail_watch;
    };
    for (const auto& c : {Case{"no watch", true}, Case{"no heartbeat", false}}) {
        SCOPED_TRACE(c.name);
        // A simulated system for each case, hiding the fixture's member, so that calls and faults
        // of one case do not show up in the next.
        platform::sim::ScopedSimInput sim;
        testing::LogCapture logs;
        if (c.fail_watch) {
            sim.accessibility->fail_watch("distributed notification center unavailable");
        } else {
            sim.accessibility->fail_heartbeat("distributed notification center unavailable");
        }
        sim.events->set_slice_mode(SliceMode::Manual);
        auto t = start_tap_thread(recorder.handler());
        auto run_loop = armed(t);
        for (std::uint64_t slice = 1; slice <= 3; ++slice) {
            sim.events->wait_for_slices(slice);
            sim.events->end_slice();
        }
        sim.events->wait_for_slices(4);
        std::size_t trials = 0;
        for (const auto& call : sim.events->calls().calls("CGEventTapCreate")) trials += call.args.ends_with("0x1");
        EXPECT_EQ(trials, 3u);
        auto records = logs.find("could not watch the Accessibility grant — probing it every slice instead",
                                 "quilmet_hook::macos::grant");
        // Logged once when the watch fails, not again with each probe.
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(*records[0].field("error"), "distributed notification center unavailable");
        // Holds for the heartbeat case too: a watch without a heartbeat is not kept.
        EXPECT_EQ(sim.accessibility->live_watches(), 0u);
        // Called directly because the fixture's stop would use the fixture's own simulated system,
        // which this thread does not run on.
        stop_tap_thread(*sim.events, t, run_loop);
    }
}

}  // namespace
}  // namespace quilmet::hook
