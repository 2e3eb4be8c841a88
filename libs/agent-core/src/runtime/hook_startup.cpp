/*
 * Starts the input hook and runs the loop that carries out its queued actions. start_input_hook
 * brings up the action thread, the watchdog and the tap thread in that order, then waits for the
 * tap thread to send its run loop. With that it returns a handle owning both joinable threads and
 * what belongs to them; on failure it logs a warning and returns nothing. The jobs that the event
 * handler queues are taken off by run_action_queue, one after another.
 */
#include "quilmet/agent-core/runtime/hook_startup.hpp"

#include <fmt/format.h>

#include <functional>
#include <string>
#include <system_error>
#include <utility>

#include "quilmet/hook/tap_thread.hpp"
#include "quilmet/hook/thread_spawn.hpp"
#include "quilmet/hook/watchdog.hpp"
#include "quilmet/inject/foreground.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/take_once.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::agent_core::input_runtime {

namespace {

// Logs and returns the empty handle in one go, so that a failing step can end with a single return
// statement.
std::optional<HookHandle> failed(std::string_view error) {
    log::warn(kHookTarget, "could not install OS input hook — events will not be captured", {{"error", error}});
    return std::nullopt;
}

std::optional<HookHandle> failed(const hook::HookError& error) { return failed(fmt::format("{}", error)); }

}  // namespace

std::optional<HookHandle> start_input_hook(std::shared_ptr<orchestrator::HookMapsCell> hook_maps,
                                           std::shared_ptr<orchestrator::KeyboardBindingsCell> key_bindings,
                                           ActionHandles actions, ScrollWorker scroll,
                                           std::shared_ptr<EventMonitor> event_monitor, const runtime::Clock& clock) {
    // Asked before any thread exists, so a missing permission leaves nothing to undo.
    if (!hook::can_create_event_tap()) {
        log::warn(kHookTarget,
                  "Accessibility not granted — events will not be captured. Open System Settings → Privacy & "
                  "Security → Accessibility.");
        return std::nullopt;
    }

    auto queue = make_action_queue();
    // Without its action thread the hook would look installed while every bound key is refused, so a
    // thread that cannot start fails the start-up like the hook's own threads.
    try {
        // The receiver is moved, but the action context is copied because the HookContext below
        // needs it as well. The thread is detached, so nobody joins it; its loop ends when recv()
        // yields no job.
        runtime::spawn_detached_thread(std::string(kActionThread),
                                       [jobs = std::move(queue.receiver), context = actions.action_context]() mutable {
                                           action_thread_main(std::move(jobs), std::move(context));
                                       });
    } catch (const std::system_error& e) {
        return failed(fmt::format("could not spawn action thread: {}", e.what()));
    }

    HookContext context{std::move(actions.lifecycle), std::move(actions.action_context), std::move(scroll),
                        std::move(queue.sender),      std::move(event_monitor),          std::move(hook_maps),
                        std::move(key_bindings)};

    // The permission may have changed since the first test.
    if (!hook::can_create_event_tap()) return failed(hook::HookError::accessibility_not_granted());

    // Before the first event: the handler reads the frontmost Safari's pid.
    (void)inject::current_foreground_app();

    auto handler = make_hook_event_handler(std::move(context));
    auto lifecycle = std::make_shared<hook::HookLifecycle>(clock);
    auto parker = std::make_shared<runtime::Parker>();

    // Declared outside the try block so that the failure paths further down can join it. The
    // watchdog and the tap thread share one HookLifecycle.
    runtime::JoinableThread watchdog;
    try {
        watchdog = hook::spawn_joinable_hook_thread(std::string(kHookLifecycleWatchdogThread), [lifecycle, parker] {
            hook::run_hook_lifecycle_watchdog(lifecycle, parker);
        });
    } catch (const std::system_error& e) {
        return failed(hook::HookError::mac_setup(fmt::format("could not spawn tap watchdog: {}", e.what())));
    }

    auto [ready_tx, ready_rx] = runtime::oneshot<platform::RunLoopRef>();
    runtime::JoinableThread tap;
    try {
        tap = hook::spawn_joinable_hook_thread(
            std::string(kHookThread),
            [handler = std::move(handler), ready = runtime::TakeOnce(std::move(ready_tx)), lifecycle]() mutable {
                hook::run_input_hook_thread(std::move(handler), *ready.take(), lifecycle);
            });
    } catch (const std::system_error& e) {
        // No tap thread will set this phase, so it is stored here, before the unpark, for the
        // watchdog to find when it wakes. The join then waits for the watchdog to finish.
        lifecycle->store_phase(hook::TapPhase::ThreadExited);
        parker->unpark();
        (void)watchdog.join();
        return failed(hook::HookError::mac_setup(e.what()));
    }

    // An empty result means that the tap thread ended without handing over its run loop.
    if (auto run_loop = ready_rx.recv()) {
        log::info(kHookTarget, "OS input hook installed");
        return HookHandle{std::move(tap), std::move(watchdog), std::move(parker), std::move(lifecycle),
                          hook::RetainedRunLoop(*run_loop)};
    }
    // The tap thread is joined first, so it has finished by the time the watchdog is unparked. A
    // panic from either thread is logged before the general failure.
    if (auto panic = tap.join()) hook::trace_hook_thread_startup_panic(panic);
    parker->unpark();
    if (auto panic = watchdog.join()) hook::trace_hook_watchdog_startup_panic(panic);
    return failed(hook::HookError::mac_setup(std::string(hook::TAP_THREAD_EXITED_EARLY)));
}

void action_thread_main(ActionQueueReceiver jobs, ActionContext context) {
    run_action_queue(std::move(jobs), std::move(context));
}

// Runs on the action thread, in queue order. A slow action delays the jobs behind it but not the
// hook, which lets a key through when the queue is full.
void run_action_queue(ActionQueueReceiver jobs, ActionContext context) {
    while (auto job = jobs.recv()) {
        write_hook_note(job->note, job->action);
        run_action(context, job->action, std::nullopt, job->target);
    }
}

}  // namespace quilmet::agent_core::input_runtime
