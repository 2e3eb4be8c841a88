#pragma once
// The main thread's ways out: the tray's Quit and the quit hand-off to the core, which waits for the
// core to end the process and ends it itself only when no core does.

#include <functional>
#include <optional>
#include <string_view>

#include "quilmet/agent/bundle_ids.hpp"
#include "quilmet/agent/lifecycle/stop_request.hpp"
#include "quilmet/agent/startup.hpp"
#include "quilmet/hook/shutdown.hpp"
#include "quilmet/runtime/process_table.hpp"

namespace quilmet::agent::shutdown {

inline constexpr std::string_view kShutdownTarget = "quilmet_agent::shutdown";

inline constexpr std::string_view kAgentBundleId = kAgentBundleIdentifier;
inline constexpr std::string_view kCompanionBundleId = kCompanionBundleIdentifier;

// The core-handle slot of the main thread: the sender of the core's stop-request channel, stored by
// the AppKit loop. Main thread only.
std::optional<lifecycle::StopRequestSender>& core_handle();

// Steps of the Quit that other modules provide; an empty one is skipped.
struct QuitPorts {
    // Asks the overlay helper to leave (and logs its outcome); empty: ask_overlay_to_leave.
    std::function<void()> evict_overlay;
    // Removes the armed-session record before a direct exit; empty: the record of this profile.
    std::function<void()> clear_armed_session_record;
};
QuitPorts& quit_ports();

// Sends TrayQuit and blocks until the core ends the process; without a core, or when the core ends
// without doing so, clears the armed-session record and exits with `status`.
[[noreturn]] void request_tray_quit(std::optional<lifecycle::StopRequestSender> core, int status);
// The status menu's Quit: asks a running companion application and the overlay helper to leave,
// then hands the quit to the core with status 0.
[[noreturn]] void handle_tray_quit();
// Whether the companion application (or its development build) runs.
bool companion_running();

void log_tray_quit_without_core();

// The Quit's eviction: 0.75 s in all, a check every 0.1 s, SIGKILL after 0.15 s, nothing unconfirmed.
runtime::EvictionPolicy tray_quit_eviction_policy();
// Reads the overlay role of this profile's configuration directory and, when a claim holds it,
// asks that tenant to leave and logs the outcome; skips silently otherwise.
void ask_overlay_to_leave();

// The one exit of an armed agent, on the core thread: logs the reason, stops the input hook (when
// there is one), then the smooth-scroll worker, then the button worker, and exits with status 0.
[[noreturn]] void release_hook_and_exit(std::optional<hook::HookHandle> hook, startup::InputRuntime& runtime,
                                        std::string_view reason);
// After a relaunch was scheduled for a changed executable.
[[noreturn]] void exit_for_binary_update(std::optional<hook::HookHandle> hook,
                                         startup::InputRuntime& runtime);

}  // namespace quilmet::agent::shutdown
