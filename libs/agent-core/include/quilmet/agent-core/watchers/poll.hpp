#pragma once
// The permission watchers: one thread per privacy permission samples its grant at start, on every
// privacy notice of the system and at a heartbeat, and sends the armed session each change (the
// first sample always). When the notices cannot be watched it samples on the heartbeat alone.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "quilmet/platform/accessibility.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/result.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::agent_core::watchers {

inline constexpr std::string_view kPollTarget = "quilmet_agent_core::watchers::poll";
inline constexpr std::string_view kPrivacyHeartbeatThread = "quilmet-privacy-heartbeat";

struct PermissionWatcherSpec {
    std::string watcher;      // the thread name, and the `watcher` field of its log records
    std::string consequence;  // what is lost when the thread cannot start
    runtime::Duration heartbeat{};
};

PermissionWatcherSpec accessibility_watcher_spec();
PermissionWatcherSpec input_monitoring_watcher_spec();

// Starts a named thread; throws std::system_error when none can be started.
using ThreadStarter = std::function<std::thread(std::string name, std::function<void()> body)>;

struct PermissionWatcherDeps {
    const runtime::Clock* clock = &runtime::real_clock();
    ThreadStarter start_thread = runtime::spawn_thread;
};

// Calls a callback once per interval on a thread of its own until stopped.
class PrivacyHeartbeat {
public:
    // Fails with the thread start's text.
    static Result<PrivacyHeartbeat, std::string> start(const runtime::Clock& clock, runtime::Duration interval,
                                                       std::function<void()> callback, const ThreadStarter& start_thread);
    PrivacyHeartbeat(PrivacyHeartbeat&&) noexcept = default;
    PrivacyHeartbeat& operator=(PrivacyHeartbeat&&) = delete;
    ~PrivacyHeartbeat() { stop(); }

    // Raises the stop flag, wakes the thread and waits for it to end.
    void stop();

private:
    PrivacyHeartbeat() = default;
    std::optional<runtime::Sender<std::monostate>> stop_;  // closing it is the stop flag and the wake
    std::thread thread_;
};

// What arming the privacy-notification watch yields: the ticks of the observation and the
// heartbeat, or the heartbeat interval alone when the watch could not be armed.
struct ArmedPrivacyWatch {
    runtime::Receiver<std::monostate> ticks;
    std::unique_ptr<platform::TrustWatch> observation;
    PrivacyHeartbeat heartbeat;
};
struct HeartbeatOnlyWatch {
    runtime::Duration heartbeat{};
};
using PrivacyWatch = std::variant<ArmedPrivacyWatch, HeartbeatOnlyWatch>;

// Never fails: a watch that cannot be armed is logged and falls back to the heartbeat alone.
PrivacyWatch watch_privacy_notifications(const PermissionWatcherSpec& spec, const PermissionWatcherDeps& deps);
void stop_privacy_watch(PrivacyWatch& watch);
// Armed: blocks until a tick comes, then takes every tick already queued, so a burst leads to one
// sample. Heartbeat only: sleeps one heartbeat.
void wait_for_next_sample(PrivacyWatch& watch, const runtime::Clock& clock, runtime::Duration heartbeat);

// The generic body: returns once the receiver of `changes` is gone.
void run_permission_watcher(runtime::UnboundedSender<bool> changes, const PermissionWatcherSpec& spec,
                            const std::function<bool()>& sample, const PermissionWatcherDeps& deps = {});
// Samples whether an event tap can be created.
void run_accessibility_watcher(runtime::UnboundedSender<bool> changes, const PermissionWatcherSpec& spec,
                               const PermissionWatcherDeps& deps = {});
// Samples the Input Monitoring access check; only a grant counts as true.
void run_input_monitoring_watcher(runtime::UnboundedSender<bool> changes, const PermissionWatcherSpec& spec,
                                  const PermissionWatcherDeps& deps = {});
bool input_monitoring_granted();

using PermissionWatcherBody = void (*)(runtime::UnboundedSender<bool>, const PermissionWatcherSpec&,
                                       const PermissionWatcherDeps&);

// Starts the detached thread `spec.watcher` running `body`. When it cannot start, the warning is
// logged and the returned receiver finds the channel closed.
runtime::Receiver<bool> spawn_permission_watcher(const PermissionWatcherSpec& spec, PermissionWatcherBody body,
                                                 PermissionWatcherDeps deps = {});

}  // namespace quilmet::agent_core::watchers
