/*
 * Runs hooks against the simulated macOS input system and checks what shutdown does and leaves
 * behind. A running hook sits in an optional slot; shutdown empties the slot, raises the stop
 * flag, stops the run loop and joins the tap thread and the lifecycle watchdog. The shared
 * lifecycle record outlives the handle, which lets the tests read the final phase and use its
 * reference count to see that the threads let go. The remaining tests cover the trial creation of
 * an event tap, the error texts and the log events for a panic during startup.
 */
#include "quilmet/hook/shutdown.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "hook_test_support.hpp"
#include "quilmet/platform/sim/input_platform.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::hook {
namespace {

using namespace std::chrono_literals;
using platform::sim::SimEvent;
using test::RecordingHandler;
using test::start_hook;

class HookShutdown : public ::testing::Test {
protected:
    // The tap thread looks at its flags between slices, so slices of 20 ms keep the wait for a
    // changed grant short.
    HookShutdown() { sim.events->set_slice_length(20ms); }
    platform::sim::ScopedSimInput sim;
    RecordingHandler recorder;
};

TEST_F(HookShutdown, EmptySlotOrSecondCallDoesNothing) {
    std::optional<HookHandle> slot;
    shutdown_input_hook(slot);
    EXPECT_EQ(sim.events->calls().count("CFRunLoopStop"), 0u);

    slot = start_hook(recorder.handler());
    ASSERT_TRUE(slot);
    // Take a reference before shutdown empties the slot, because the stop flag and the phase are
    // read afterwards.
    auto lifecycle = slot->lifecycle;
    shutdown_input_hook(slot);
    EXPECT_FALSE(slot);
    // The slot is empty by now, so this call must not reach the run loop again; the count below
    // stays at 1.
    shutdown_input_hook(slot);
    EXPECT_EQ(sim.events->calls().count("CFRunLoopStop"), 1u);
    EXPECT_TRUE(lifecycle->stop_requested.load());
    EXPECT_EQ(lifecycle->load_phase(), TapPhase::ThreadExited);
    test::wait_for_last_reference(lifecycle);
    EXPECT_EQ(sim.events->live_objects(), 0u);
}

TEST_F(HookShutdown, JoinsBothThreadsOfAHookWhoseTapAlreadyEnded) {
    auto slot = start_hook(recorder.handler());
    ASSERT_TRUE(slot);
    // The tap thread learns of the lost trust through the notification: it probes the grant after
    // the current slice, the probe fails and the thread ends without a stop request.
    sim.accessibility->set_trusted(false);
    sim.accessibility->post_tcc_access_changed_notification();
    // The tap thread tears down by itself and the lifecycle watchdog returns at TapStopped.
    while (slot->lifecycle->load_phase() != TapPhase::ThreadExited) std::this_thread::sleep_for(1ms);
    auto lifecycle = slot->lifecycle;
    // The handle still holds its retained run loop, so the stop call has a valid target although
    // the thread that ran the loop is gone.
    shutdown_input_hook(slot);
    EXPECT_FALSE(slot);
    EXPECT_EQ(lifecycle->load_phase(), TapPhase::ThreadExited);
    EXPECT_EQ(sim.events->calls().count("CFRunLoopStop"), 1u);  // no effect on the ended thread's loop
    EXPECT_EQ(sim.events->live_objects(), 0u);
    test::wait_for_last_reference(lifecycle);
}

TEST_F(HookShutdown, ThrowingTapThreadIsLoggedOnceAndTheWatchdogStillJoined) {
    testing::LogCapture logs;
    auto lifecycle = std::make_shared<HookLifecycle>(runtime::real_clock());
    auto parker = std::make_shared<runtime::Parker>();
    // The handle is filled by hand, without a run loop, so that the tap thread can be one that
    // throws while the watchdog is the real one.
    HookHandle handle;
    handle.lifecycle = lifecycle;
    handle.lifecycle_watchdog_parker = parker;
    handle.lifecycle_watchdog = runtime::spawn_joinable_thread("quilmet-hook-lifecycle-watchdog", [lifecycle, parker] {
        run_hook_lifecycle_watchdog(lifecycle, parker);
    });
    handle.tap_thread = runtime::spawn_joinable_thread("quilmet-hook", [lifecycle] {
        lifecycle->store_phase(TapPhase::ThreadExited);  // as the tap thread's guard does while unwinding
        throw std::runtime_error("tap thread broke");
    });
    std::optional<HookHandle> slot(std::move(handle));
    shutdown_input_hook(slot);
    // The join hands the exception back instead of letting it end the process. The log line shows
    // only the opaque payload, not the text "tap thread broke".
    auto records = logs.find("hook thread panicked on shutdown: Any { .. }", "quilmet_hook::macos");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_EQ(logs.count("hook lifecycle watchdog panicked on shutdown: Any { .. }"), 0u);
    EXPECT_EQ(lifecycle.use_count(), 1);  // the watchdog was joined
}

// The probe creates a tap with the event mask 0x1 and takes it down again without ever enabling
// it. A failed creation gives false. Without trust it gives false before trying, which is why the
// creation count is still 2 after the third call.
TEST_F(HookShutdown, ProbeUntrustedCreatesNoTap) {
    EXPECT_TRUE(can_create_event_tap());
    auto creates = sim.events->calls().calls("CGEventTapCreate");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].args, "0 0 0 0x1");
    EXPECT_EQ(sim.events->live_taps(), 0u);
    EXPECT_EQ(sim.events->calls().count("CGEventTapEnable"), 0u);

    sim.events->calls().fail("CGEventTapCreate", 0, 1);
    EXPECT_FALSE(can_create_event_tap());

    sim.accessibility->set_trusted(false);
    EXPECT_FALSE(can_create_event_tap());
    EXPECT_EQ(sim.events->calls().count("CGEventTapCreate"), 2u);
    EXPECT_EQ(sim.events->live_objects(), 0u);
}

TEST(HookError, DisplayTexts) {
    // The texts are compared whole. The setup errors append the string they were given, and the
    // Linux input error appends the message of its error code.
    const std::pair<HookError, std::string_view> cases[] = {
        {HookError::unsupported(), "mouse event hook is not supported on this platform"},
        {HookError::accessibility_not_granted(),
         "macOS Accessibility permission is required to capture mouse events; grant it in System Settings → "
         "Privacy & Security → Accessibility"},
        {HookError::mac_setup(std::string(TAP_THREAD_EXITED_EARLY)),
         "CGEventTap setup failed: background thread exited before the run loop started; CGEventTapCreate likely "
         "returned null"},
        {HookError::no_linux_mouse_device(),
         "no mouse device found under /dev/input; ensure a pointing device is connected and the process has read "
         "permission (add user to the `input` group or add a udev rule)"},
        {HookError::linux_input(std::make_error_code(std::errc::permission_denied)),
         "Linux input error: Permission denied"},
        {HookError::windows_setup("hook refused"), "Windows mouse hook setup failed: hook refused"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(fmt::format("{}", error), text);
}

TEST(HookStartupEvents, CarryTheMessageAndTheOpaquePayload) {
    testing::LogCapture logs;
    // One exception goes to both functions: its text must appear in the message field, while the
    // panic field keeps the fixed opaque form.
    auto panic = std::make_exception_ptr(std::runtime_error("boom"));
    trace_hook_thread_startup_panic(panic);
    trace_hook_watchdog_startup_panic(panic);
    for (auto message : {"hook thread panicked during startup", "hook lifecycle watchdog panicked during startup"}) {
        auto records = logs.find(message, "quilmet_hook::macos");
        ASSERT_EQ(records.size(), 1u) << message;
        EXPECT_EQ(*records[0].field("message"), "boom");
        EXPECT_EQ(*records[0].field("panic"), "Any { .. }");
    }
}

}  // namespace
}  // namespace quilmet::hook
