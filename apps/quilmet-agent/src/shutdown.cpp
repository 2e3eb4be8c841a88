/*
 * Ends the agent process, either on the tray's Quit or by releasing the input hook. Quit asks the
 * companion to leave, then the overlay, then hands the stop to the agent core, and exits by itself
 * only when the core is absent, refuses or goes away. The other path shuts down the hook and both
 * input workers before it exits. quit_ports can replace the overlay step and the clearing of the
 * armed session record.
 */
#include "quilmet/agent/shutdown.hpp"

#include <string>
#include <utility>

#include "quilmet/agent/lifecycle/armed_session.hpp"
#include "quilmet/agent/overlay.hpp"
#include "quilmet/agent/tray.hpp"
#include "quilmet/inject/commands.hpp"
#include "quilmet/platform/applications.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/process.hpp"
#include "quilmet/runtime/process_exit.hpp"

namespace quilmet::agent::shutdown {
namespace {

// Each ref found is released before returning. That leaves the list's length alone, so empty()
// still tells whether anything was running.
bool any_running(platform::Applications& apps, std::string_view bundle_id) {
    auto refs = apps.running_applications_with_bundle_identifier(bundle_id);
    for (auto ref : refs) apps.release(ref);
    return !refs.empty();
}

}  // namespace

EvictionPolicy tray_quit_eviction_policy() {
    using namespace std::chrono_literals;
    return EvictionPolicy{750ms, 100ms, 150ms, false};
}

// Does nothing unless the overlay role is read as held, since only then is there a record to
// evict. The outcome is just logged, so an overlay that stays does not stop the quit.
void ask_overlay_to_leave() {
    auto dir = current_config_dir();
    if (!dir) return;
    auto state = read_role(overlay_role_paths(*dir));
    if (!state) return;
    const auto* held = std::get_if<RoleHeld>(&*state);
    if (!held) return;
    const auto outcome = evict_tenant(held->record, tray_quit_eviction_policy());
    log::info(kOverlayTarget, "asked the overlay to leave before exiting", {{"outcome", outcome}});
}

// One slot per thread: a sender stored on one thread is not seen from another. handle_tray_quit
// has to run on the thread that filled the slot, or it finds no core and exits directly.
std::optional<lifecycle::StopRequestSender>& core_handle() {
    thread_local std::optional<lifecycle::StopRequestSender> slot;
    return slot;
}

// One instance for the whole process; a port left empty selects the built-in step.
QuitPorts& quit_ports() {
    static QuitPorts ports;
    return ports;
}

void log_tray_quit_without_core() {
    log::warn(kShutdownTarget, "no live agent core to accept tray Quit — exiting directly");
}

void request_tray_quit(std::optional<lifecycle::StopRequestSender> core, int status) {
    auto [reply, replied] = runtime::oneshot<std::monostate>();
    if (!core) {
        log_tray_quit_without_core();
    } else if (!core->send(lifecycle::TrayQuit{std::move(reply)})) {
        log_tray_quit_without_core();
    } else {
        core.reset();
        // The core ends the process while this waits; the reply resolves only when the core dropped it.
        (void)replied.recv();
        log::warn(kShutdownTarget, "agent core ended without exiting after tray Quit — exiting directly");
    }
    // Reached only when the core did not end the process, so the record is cleared here, before
    // the exit below.
    if (const auto& clear = quit_ports().clear_armed_session_record) {
        clear();
    } else {
        lifecycle::armed_session::clear_armed_session_record();
    }
    runtime::exit_process_now(status);
}

void release_hook_and_exit(std::optional<hook::HookHandle> hook, startup::InputRuntime& runtime,
                           std::string_view reason) {
    log::info(kShutdownTarget, "releasing the input hook and exiting", {{"reason", reason}});
    // The hook goes first, so that it is shut down before the workers behind it stop.
    if (hook) hook::shutdown_input_hook(hook);
    hook.reset();
    if (runtime.scroll) agent_core::input_runtime::shutdown_scroll_worker(*runtime.scroll);
    if (runtime.buttons) agent_core::input_runtime::shutdown_button_worker(*runtime.buttons);
    runtime::exit_process_now(0);
}

void exit_for_binary_update(std::optional<hook::HookHandle> hook, startup::InputRuntime& runtime) {
    release_hook_and_exit(std::move(hook), runtime, "binary update");
}

// Either the plain bundle id or the one with the development suffix counts. With no Applications
// installed the answer is false, and Quit skips the companion.
bool companion_running() {
    auto apps = platform::Installed<platform::Applications>::get();
    if (!apps) return false;
    if (any_running(*apps, kCompanionBundleId)) return true;
    return any_running(*apps, std::string(kCompanionBundleId) + std::string(kDevBundleSuffix));
}

// The companion and the overlay are dealt with first because request_tray_quit ends the process,
// so nothing placed after it would run.
void handle_tray_quit() {
    if (companion_running()) {
        // Asks the companion to quit; its outcome is not looked at.
        runtime::SpawnSpec spec;
        spec.program = std::string(inject::OPEN_PROGRAM);
        spec.args = {tray::companion_url(tray::CompanionUrlPath::Quit)};
        spec.in = runtime::ChildStdio::Null;
        spec.out = runtime::ChildStdio::Pipe;
        spec.err = runtime::ChildStdio::Pipe;
        // Waits for the launched program to exit before going on. If it cannot be started, Quit
        // simply continues.
        if (auto child = runtime::spawn_child(spec)) (void)child->wait_with_output(false, false);
    }
    if (const auto& evict = quit_ports().evict_overlay) {
        evict();
    } else {
        ask_overlay_to_leave();
    }
    log::info(tray::kTrayTarget, "menu-bar Quit — requesting graceful agent shutdown");
    request_tray_quit(core_handle(), 0);
}

}  // namespace quilmet::agent::shutdown
