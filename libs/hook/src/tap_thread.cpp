/*
 * Owns the event tap for its whole life on one dedicated thread. The thread builds the tap and its
 * run loop source, starts the callback watchdog, enables the tap and hands its run loop to the
 * parent. It then runs the loop in short slices, checking between them that permission still holds
 * and the system has not disabled the tap too often. Progress stamps and phases in the shared
 * HookLifecycle let the watchdogs tell a slow step from a stuck one. Ending the loop tears the tap
 * down before the thread reports its exit.
 */
#include "quilmet/hook/tap_thread.hpp"

#include "quilmet/hook/shutdown.hpp"
#include "quilmet/hook/tap_callback.hpp"
#include "quilmet/hook/thread_spawn.hpp"
#include "quilmet/hook/watchdog.hpp"
#include "quilmet/platform/accessibility.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::hook {

namespace {

constexpr std::string_view kTarget = "quilmet_hook::macos";
constexpr std::string_view kGrantTarget = "quilmet_hook::macos::grant";

// The tap's C callback: nothing may cross into the system, so anything handle_tap_event let escape
// ends the process (noexcept).
platform::EventRef tap_trampoline(platform::EventTapProxy proxy, std::uint32_t type, platform::EventRef event,
                                  void* user_info) noexcept {
    auto* context = static_cast<TapCallbackContext*>(user_info);
    // Returning 0 in place of the event is how an active tap swallows it.
    return handle_tap_event(*context, proxy, type, event) == TapDecision::Pass ? event : 0;
}

// Stores ThreadExited as the thread's very last step, also while unwinding.
struct ThreadExitGuard {
    std::shared_ptr<HookLifecycle> lifecycle;
    ~ThreadExitGuard() { lifecycle->store_phase(TapPhase::ThreadExited); }
};

// What the thread holds of the platform; whatever is still held is released on every way out.
struct TapResources {
    platform::Events& events;
    platform::MachPortRef tap = 0;
    platform::RunLoopSourceRef source = 0;
    platform::RunLoopRef run_loop = 0;
    bool source_added = false;
    std::unique_ptr<TapCallbackContext> context;

    void release_source() {
        if (source == 0) return;
        // Needs run_loop to be held still, which is why the run loop is released last.
        if (source_added) events.run_loop_remove_source(run_loop, source);
        events.release(std::exchange(source, 0));
    }
    void release_tap() {
        if (tap != 0) {
            // The tap carries a raw pointer to context, so it is invalidated before context is
            // destroyed below; the other way round a late callback would read freed memory.
            events.mach_port_invalidate(tap);
            events.release(std::exchange(tap, 0));
        }
        context.reset();
    }
    void release_run_loop() {
        if (run_loop != 0) events.release(std::exchange(run_loop, 0));
    }
    ~TapResources() {
        release_source();
        release_tap();
        release_run_loop();
    }
};

}  // namespace

// Tells whether the tap may be enabled again. The window is fixed at its first disable rather than
// sliding: that one sets the count to 1, later ones add to it, and the answer turns false once the
// count exceeds REENABLE_LIMIT. A disable at least REENABLE_WINDOW after the start opens a new
// window.
bool ReenableWindow::note_disable(runtime::Duration now) {
    // Checking the order first means a time before the start stays in the current window.
    if (!window_start || (now >= *window_start && now - *window_start >= REENABLE_WINDOW)) {
        window_start = now;
        disable_count = 1;
        return true;
    }
    ++disable_count;
    return disable_count <= REENABLE_LIMIT;
}

void run_input_hook_thread(HookEventHandler handler, runtime::OneshotSender<platform::RunLoopRef> ready,
                           std::shared_ptr<HookLifecycle> lifecycle) {
    // Declared first and so destroyed last among the locals: ThreadExited becomes visible only
    // after held has released the tap.
    ThreadExitGuard exit_guard{lifecycle};
    lifecycle->record_progress();
    lifecycle->store_phase(TapPhase::Arming);

    auto reenable_requested = std::make_shared<std::atomic<bool>>(false);
    auto callback_entered_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto events = platform::Installed<platform::Events>::get();
    if (!events) {
        log::error(kTarget, "CGEventTapCreate returned null — Accessibility may have been revoked");
        return;
    }
    TapResources held{*events, 0, 0, 0, false, nullptr};
    held.context = std::make_unique<TapCallbackContext>(
        TapCallbackContext{reenable_requested, callback_entered_ms, lifecycle, std::move(handler), events});

    // The context is already in place because the system receives its address here and passes it
    // to each callback.
    held.tap = events->create_event_tap(platform::kCGHIDEventTap, 0, 0, EVENT_TAP_MASK, &tap_trampoline,
                                        held.context.get());
    if (held.tap == 0) {
        log::error(kTarget, "CGEventTapCreate returned null — Accessibility may have been revoked");
        return;
    }
    lifecycle->record_progress();
    held.source = events->create_run_loop_source(held.tap, 0);
    if (held.source == 0) {
        log::error(kTarget, "CFRunLoopSourceCreate failed for event tap");
        return;
    }
    lifecycle->record_progress();
    held.run_loop = events->current_run_loop();
    events->retain(held.run_loop);
    events->run_loop_add_source(held.run_loop, held.source);
    held.source_added = true;

    lifecycle->record_progress();
    try {
        // The watchdog has to exist before the tap is enabled, or a stuck callback could block
        // input with nobody watching. It is detached, so the lambda owns copies of both shared
        // pointers; it ends once it sees TapStopped or ThreadExited.
        spawn_hook_thread("quilmet-hook-watchdog", [lifecycle, callback_entered_ms] {
            run_hook_callback_watchdog(lifecycle, callback_entered_ms);
        }).detach();
    } catch (const std::exception& e) {
        log::error(kTarget, "could not spawn callback watchdog — refusing to arm HID tap", {{"error", e.what()}});
        return;
    }

    lifecycle->record_progress();
    events->tap_enable(held.tap, true);
    lifecycle->record_progress();
    lifecycle->store_phase(TapPhase::Armed);

    std::shared_ptr<std::atomic<bool>> grant_changed;
    std::unique_ptr<platform::TrustWatch> grant_watch;
    auto teardown = [&](bool from_first_step) {
        // After the loop the phase may still be Probing. Going back to Armed with fresh progress
        // gives teardown the normal lifecycle budget, counted from now.
        if (from_first_step) {
            lifecycle->record_progress();
            lifecycle->store_phase(TapPhase::Armed);
        }
        events->tap_enable(held.tap, false);
        held.release_source();
        held.release_tap();
        // Stored only once the tap is gone, because the callback watchdog stops watching at this
        // phase.
        lifecycle->store_phase(TapPhase::TapStopped);
        grant_watch.reset();
        grant_changed.reset();
        held.release_run_loop();
    };

    // A second reference for the parent, separate from the one in held. If the parent has gone,
    // send hands it back and it is released here.
    events->retain(held.run_loop);
    if (auto sent = std::move(ready).send(held.run_loop); !sent) {
        events->release(sent.error());
        log::debug(kTarget, "hook parent dropped before run loop was ready; stopping");
        teardown(false);
        return;
    }

    // Starts as true so the first slice probes, which catches a permission change from before the
    // watch was in place.
    grant_changed = std::make_shared<std::atomic<bool>>(true);
    {
        auto accessibility = platform::Installed<platform::Accessibility>::get();
        auto watch = accessibility ? accessibility->watch_trust_changes([changed = grant_changed] {
            changed->store(true, std::memory_order_release);
        })
                                   : Result<std::unique_ptr<platform::TrustWatch>, std::string>(
                                         err(std::string("Accessibility is unavailable")));
        std::optional<std::string> failure;
        if (!watch) {
            failure = std::move(watch).error();
        } else if (auto heartbeat = (*watch)->add_heartbeat(GRANT_HEARTBEAT); !heartbeat) {
            failure = std::move(heartbeat).error();
        } else {
            grant_watch = std::move(*watch);
        }
        if (failure) {
            log::warn(kGrantTarget, "could not watch the Accessibility grant — probing it every slice instead",
                      {{"error", *failure}});
            // From here on watched is false, and the loop's short-circuit keeps it from
            // dereferencing this null pointer.
            grant_changed.reset();
        }
    }
    const bool watched = grant_watch != nullptr;

    ReenableWindow window;
    while (!lifecycle->stop_is_requested()) {
        lifecycle->record_progress();
        auto result = events->run_loop_run_in_default_mode(TAP_SLICE_SECONDS, false);
        // Any other result, such as the run loop being stopped by shutdown, ends the thread's
        // work.
        if (result != platform::kCFRunLoopRunTimedOut && result != platform::kCFRunLoopRunHandledSource) break;
        lifecycle->record_progress();
        // Probing has its own watchdog budget, since creating a trial tap can take longer or hang
        // in the system.
        lifecycle->store_phase(TapPhase::Probing);
        if (!watched || grant_changed->exchange(false, std::memory_order_acq_rel)) {
            if (!can_create_event_tap()) {
                log::warn(kTarget,
                          "Accessibility revoked while the event tap was live — disabling the tap to avoid wedging "
                          "system input");
                break;
            }
        }
        // The exchange comes first so a pending request is always consumed. Asking the tap itself
        // catches a disable that no callback announced.
        const bool disabled = reenable_requested->exchange(false, std::memory_order_acq_rel) ||
                              !events->tap_is_enabled(held.tap);
        if (disabled && !window.note_disable(lifecycle->elapsed())) {
            log::error(kTarget,
                       "the OS keeps disabling the HID tap — releasing it instead of re-arming a tap nothing is "
                       "servicing");
            break;
        }
        // Reached after each slice that did not break out, whether or not the tap had been
        // disabled.
        events->tap_enable(held.tap, true);
        lifecycle->record_progress();
        lifecycle->store_phase(TapPhase::Armed);
    }
    teardown(true);
}

}  // namespace quilmet::hook
