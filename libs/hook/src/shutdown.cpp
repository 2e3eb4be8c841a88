/*
 * Stops a running hook from outside its tap thread, and tests whether an event tap can be created
 * at all. Shutdown raises the stop flag, wakes the parked lifecycle watchdog and the tap thread's
 * run loop, then joins the tap thread first and the watchdog second. The tap thread runs the same
 * probe between its slices to notice a revoked permission.
 */
#include "quilmet/hook/shutdown.hpp"

#include "quilmet/platform/accessibility.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::hook {

namespace {

constexpr std::string_view kTarget = "quilmet_hook::macos";

platform::EventRef pass_through(platform::EventTapProxy, std::uint32_t, platform::EventRef event, void*) noexcept {
    return event;
}

struct ProbeContext {};

// join() hands back the thread's panic if there was one; it is only logged, so the remaining
// shutdown steps still run.
void log_join(runtime::JoinableThread& thread, std::string_view what) {
    if (auto panic = thread.join()) {
        log::error(kTarget, fmt::format("{}: {}", what, PANIC_PAYLOAD_TEXT));
    }
}

void trace_startup_panic(std::string_view message, const std::exception_ptr& panic) {
    log::error(kTarget, message, {{"message", runtime::describe_exception(panic)}, {"panic", PANIC_PAYLOAD_TEXT}});
}

}  // namespace

void RetainedRunLoop::reset() {
    // Zeroing ref_ first turns a second reset() into a no-op, so the reference is released at most
    // once.
    const auto ref = std::exchange(ref_, 0);
    if (ref == 0) return;
    if (auto events = platform::Installed<platform::Events>::get()) events->release(ref);
}

bool can_create_event_tap() {
    auto accessibility = platform::Installed<platform::Accessibility>::get();
    if (!accessibility || !accessibility->is_process_trusted()) return false;
    auto events = platform::Installed<platform::Events>::get();
    if (!events) return false;
    auto context = std::make_unique<ProbeContext>();
    // Being trusted is not enough: a tap at the same location as the real one must actually be
    // created. It is invalidated before context goes out of scope.
    auto tap = events->create_event_tap(platform::kCGHIDEventTap, 0, 0, 1, &pass_through, context.get());
    if (tap == 0) return false;
    events->mach_port_invalidate(tap);
    events->release(tap);
    return true;
}

void shutdown_input_hook(std::optional<HookHandle>& slot) {
    if (!slot) return;
    // Emptying the slot before the joins makes a repeated call return at once instead of joining
    // twice.
    HookHandle handle = std::move(*slot);
    slot.reset();
    // Must come before both wake-ups, or a woken thread could find no stop request and go back to
    // waiting.
    handle.lifecycle->stop_requested.store(true, std::memory_order_release);
    if (handle.lifecycle_watchdog_parker) handle.lifecycle_watchdog_parker->unpark();
    auto events = platform::Installed<platform::Events>::get();
    // The tap thread retained this reference for the handle, so the run loop can still be
    // addressed after that thread has released its own.
    if (events && handle.run_loop.get() != 0) events->run_loop_stop(handle.run_loop.get());
    log_join(handle.tap_thread, "hook thread panicked on shutdown");
    // The watchdog may have parked again during the join; woken now, it finds ThreadExited and
    // returns.
    if (handle.lifecycle_watchdog_parker) handle.lifecycle_watchdog_parker->unpark();
    log_join(handle.lifecycle_watchdog, "hook lifecycle watchdog panicked on shutdown");
    handle.run_loop.reset();
}

void trace_hook_thread_startup_panic(const std::exception_ptr& panic) {
    trace_startup_panic("hook thread panicked during startup", panic);
}

void trace_hook_watchdog_startup_panic(const std::exception_ptr& panic) {
    trace_startup_panic("hook lifecycle watchdog panicked during startup", panic);
}

void fmt_hook_error(const HookError& error, std::string& sink) {
    switch (error.kind) {
        case HookError::Kind::Unsupported: sink += "mouse event hook is not supported on this platform"; return;
        case HookError::Kind::AccessibilityNotGranted:
            sink += "macOS Accessibility permission is required to capture mouse events; grant it in System Settings "
                    "→ Privacy & Security → Accessibility";
            return;
        case HookError::Kind::MacSetup: fmt::format_to(std::back_inserter(sink), "CGEventTap setup failed: {}", error.text); return;
        case HookError::Kind::NoLinuxMouseDevice:
            sink += "no mouse device found under /dev/input; ensure a pointing device is connected and the process "
                    "has read permission (add user to the `input` group or add a udev rule)";
            return;
        case HookError::Kind::LinuxInput:
            fmt::format_to(std::back_inserter(sink), "Linux input error: {}", error.io_error.message());
            return;
        case HookError::Kind::WindowsSetup:
            fmt::format_to(std::back_inserter(sink), "Windows mouse hook setup failed: {}", error.text);
            return;
    }
}

}  // namespace quilmet::hook
