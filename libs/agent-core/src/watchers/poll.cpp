/*
 * Samples a permission and sends its value whenever it changes. Privacy notices and a periodic
 * heartbeat both put ticks on one queue, and each wake-up leads to a fresh sample, so a tick never
 * carries the value itself. If the notices cannot be watched, the loop sleeps for the heartbeat
 * interval instead. The watcher ends when the receiver of the changes is gone, and then takes its
 * tick sources down.
 */
#include "quilmet/agent-core/watchers/poll.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "quilmet/agent-core/watchers/threads.hpp"
#include "quilmet/hook/shutdown.hpp"
#include "quilmet/platform/hid.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::watchers {

using namespace std::chrono_literals;

// The second text completes the warning logged if the thread cannot be spawned; 5s is the
// heartbeat, the longest a missed notice stays unnoticed.
PermissionWatcherSpec accessibility_watcher_spec() {
    return {std::string(kAccessibilityWatcherThread), "the permission gate won't auto-dismiss", 5s};
}

PermissionWatcherSpec input_monitoring_watcher_spec() {
    return {std::string(kInputMonitoringWatcherThread), "the permission status won't auto-refresh", 5s};
}

// ---- heartbeat ----

Result<PrivacyHeartbeat, std::string> PrivacyHeartbeat::start(const runtime::Clock& clock, runtime::Duration interval,
                                                              std::function<void()> callback,
                                                              const ThreadStarter& start_thread) {
    // No value is ever sent on this channel: dropping the sender is the stop signal, and the
    // receive deadline serves as the timer.
    auto [stop_tx, stop_rx] = runtime::channel<std::monostate>(1);
    PrivacyHeartbeat heartbeat;
    try {
        // Only a pointer to the clock is captured, so the clock must outlive the thread.
        heartbeat.thread_ = start_thread(std::string(kPrivacyHeartbeatThread),
                                         [clock = &clock, interval, callback = std::move(callback),
                                          stop_rx = std::move(stop_rx)]() mutable {
                                             for (;;) {
                                                 // The deadline is counted from the end of the
                                                 // previous callback. With a 5 s interval and a
                                                 // callback taking 1 s, calls start about 6 s apart.
                                                 auto woken = stop_rx.recv_until(*clock, clock->now() + interval);
                                                 if (woken || woken.error() == runtime::RecvTimeoutError::Closed) return;
                                                 callback();
                                             }
                                         });
    } catch (const std::system_error& e) {
        return err(std::string(e.what()));
    }
    heartbeat.stop_.emplace(std::move(stop_tx));
    return heartbeat;
}

// The sender has to go first: its closing wakes the thread, whereas joining first would wait
// forever. A second call does nothing, as the thread is no longer joinable.
void PrivacyHeartbeat::stop() {
    stop_.reset();
    if (thread_.joinable()) thread_.join();
}

// ---- the privacy-notification watch ----

PrivacyWatch watch_privacy_notifications(const PermissionWatcherSpec& spec, const PermissionWatcherDeps& deps) {
    auto [tick_tx, tick_rx] = runtime::unbounded_channel<std::monostate>();
    // Runs on any thread: the notice's, the heartbeat's. A closed channel is ignored.
    std::function<void()> tick = [tx = std::move(tick_tx)]() mutable { (void)tx.send(std::monostate{}); };

    auto fail = [&](const std::string& error) -> PrivacyWatch {
        log::warn(kPollTarget, "could not watch privacy notifications — sampling on the heartbeat alone",
                  {{"error", error}, {"watcher", spec.watcher}, {"heartbeat", runtime::duration_text(spec.heartbeat)}});
        return HeartbeatOnlyWatch{spec.heartbeat};
    };
    auto accessibility = platform::Installed<platform::Accessibility>::get();
    if (!accessibility) return fail("no notification centre");
    // Passes a copy, since the heartbeat needs the same callback below. The tick queue closes only
    // when both are gone.
    auto observation = accessibility->watch_trust_changes(tick);
    if (!observation) return fail(observation.error());
    auto heartbeat = PrivacyHeartbeat::start(*deps.clock, spec.heartbeat, std::move(tick), deps.start_thread);
    if (!heartbeat) {
        observation->reset();  // removes both observers
        return fail(heartbeat.error());
    }
    return ArmedPrivacyWatch{std::move(tick_rx), std::move(*observation), std::move(*heartbeat)};
}

// Joins the heartbeat and removes the observers before the receiver is dropped. The watch left
// behind is no longer armed, so calling this again returns at once.
void stop_privacy_watch(PrivacyWatch& watch) {
    auto* armed = std::get_if<ArmedPrivacyWatch>(&watch);
    if (armed == nullptr) return;
    armed->heartbeat.stop();
    armed->observation.reset();
    watch = HeartbeatOnlyWatch{};  // drops the tick receiver
}

void wait_for_next_sample(PrivacyWatch& watch, const runtime::Clock& clock, runtime::Duration heartbeat) {
    if (auto* armed = std::get_if<ArmedPrivacyWatch>(&watch)) {
        if (armed->ticks.recv()) {
            // Collapses a burst into one sample: five waiting ticks cause one wake-up. A tick that
            // arrives after this drain stays queued and wakes the next wait, so its change is not
            // missed.
            while (armed->ticks.try_recv()) {
            }
            return;
        }
        // Every tick source went away: only the heartbeat's pace is left.
    }
    clock.sleep_for(heartbeat);
}

void run_permission_watcher(runtime::UnboundedSender<bool> changes, const PermissionWatcherSpec& spec,
                            const std::function<bool()>& sample, const PermissionWatcherDeps& deps) {
    PrivacyWatch watch = watch_privacy_notifications(spec, deps);
    // Empty until the first send, and an empty optional differs from both true and false, so the
    // first sample goes out in any case. Samples false, false, true send false, then true.
    std::optional<bool> sent;
    for (;;) {
        const bool value = sample();
        if (sent != value) {
            log::debug(kPollTarget, "changed", {{"watcher", spec.watcher}, {"value", value}});
            if (!changes.send(value)) break;
            sent = value;
        }
        wait_for_next_sample(watch, *deps.clock, spec.heartbeat);
        // An unchanged value is not sent, so a failed send alone would not reveal a departed
        // receiver; this check does so after each wait.
        if (changes.is_closed()) break;
    }
    log::debug(kPollTarget, "receiver dropped — exiting", {{"watcher", spec.watcher}});
    stop_privacy_watch(watch);
}

void run_accessibility_watcher(runtime::UnboundedSender<bool> changes, const PermissionWatcherSpec& spec,
                               const PermissionWatcherDeps& deps) {
    run_permission_watcher(std::move(changes), spec, hook::can_create_event_tap, deps);
}

// Without an installed HID platform the permission counts as not granted.
bool input_monitoring_granted() {
    auto hid = platform::Installed<platform::Hid>::get();
    return hid && hid->check_input_monitoring_access() == platform::AccessStatus::Granted;
}

void run_input_monitoring_watcher(runtime::UnboundedSender<bool> changes, const PermissionWatcherSpec& spec,
                                  const PermissionWatcherDeps& deps) {
    run_permission_watcher(std::move(changes), spec, input_monitoring_granted, deps);
}

// The receiver is returned even if the thread was refused; it is then closed, and the caller sees
// no values.
runtime::Receiver<bool> spawn_permission_watcher(const PermissionWatcherSpec& spec, PermissionWatcherBody body,
                                                 PermissionWatcherDeps deps) {
    auto [changes_tx, changes_rx] = runtime::unbounded_channel<bool>();
    try {
        // Copied out first because deps is moved into the body within the very call that uses the
        // starter.
        const ThreadStarter start_thread = deps.start_thread;
        start_thread(spec.watcher, [changes = std::move(changes_tx), spec, body, deps = std::move(deps)]() mutable {
            body(std::move(changes), spec, deps);
        }).detach();
    } catch (const std::system_error& e) {
        // The sending end went with the refused body.
        log::warn(kPollTarget, "could not spawn watcher — " + spec.consequence,
                  {{"error", e.what()}, {"watcher", spec.watcher}});
    }
    return changes_rx;
}

}  // namespace quilmet::agent_core::watchers
