/*
 * Watches which application is in front and reports each change once. Activation notifications
 * only send an empty tick; the watcher thread then reads the current application itself and
 * compares it with the last reported value. A heartbeat triggers the same read when no tick
 * arrives, and it also notices a receiver that has gone away. If the tick channel closes, the
 * observer is registered again after a pause, with the last value kept so that a restart does not
 * repeat a report.
 */
#include "quilmet/agent-core/watchers/foreground_app.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/platform/applications.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::watchers {

using namespace std::chrono_literals;

namespace {

// Longest wait without a tick before the application is read again and the receiver checked.
constexpr runtime::Duration kHeartbeat = 30s;
constexpr runtime::Duration kRestartPause = 2s;

void log_receiver_dropped() {
    log::debug(kForegroundAppTarget, "foreground-app watcher receiver dropped — exiting");
}

struct Registration {
    runtime::Receiver<std::monostate> ticks;
    platform::ObserverToken token = 0;
};

// A fresh tick channel whose only sending end the observer's block holds, so the channel closes
// when the notification centre lets go of the block. The first tick is sent here, so the first
// wait returns at once and the current application is read.
Registration register_activation_observer() {
    auto [tick_tx, tick_rx] = runtime::channel<std::monostate>(1);
    auto sender = std::make_shared<runtime::Sender<std::monostate>>(std::move(tick_tx));
    // A full channel already holds a tick: pending ticks collapse into one.
    const inject::ForegroundAppCallback tick = [sender](const ForegroundAppReport&) {
        (void)sender->try_send(std::monostate{});
    };
    // Drops the local reference. The callback's copies now own the sender, and the one in this
    // function goes away on return.
    sender.reset();
    platform::ObserverToken token = 0;
    {
        platform::AutoreleasePool pool;
        if (auto applications = platform::Installed<platform::Applications>::get()) {
            token = applications->add_activation_observer(
                [tick](platform::NotificationRef notification) { inject::on_app_activation_notification(notification, tick); });
        }
    }
    // When no observer could be added, this still allows one read. The channel then closes as the
    // function returns, and the watcher loop retries after its pause.
    tick(std::nullopt);
    return {std::move(tick_rx), token};
}

}  // namespace

// Returns false only when the receiver is gone. An unchanged application returns true without
// sending anything, so repeated ticks and heartbeats stay silent.
bool forward_foreground_app_changes(runtime::UnboundedSender<ForegroundAppReport>& reports, LastForegroundApp& last) {
    ForegroundAppReport current = inject::current_foreground_app();
    if (last && *last == current) return true;
    last = current;
    core::DebugSpec debug;
    debug.debug = true;
    log::debug(kForegroundAppTarget, "foreground application changed", {{"value", core::debug_value(current, debug)}});
    if (!reports.send(std::move(current))) {
        log_receiver_dropped();
        return false;
    }
    return true;
}

void remove_app_activation_observer(platform::ObserverToken token) {
    platform::AutoreleasePool pool;
    if (auto applications = platform::Installed<platform::Applications>::get()) applications->remove_observer(token);
}

void run_foreground_app_watcher(runtime::UnboundedSender<ForegroundAppReport> reports, const runtime::Clock& clock) {
    LastForegroundApp last;
    Registration registration = register_activation_observer();
    runtime::Instant deadline = clock.now() + kHeartbeat;
    for (;;) {
        auto tick = registration.ticks.recv_until(clock, deadline);
        if (!tick && tick.error() == runtime::RecvTimeoutError::Closed) {
            log::warn(kForegroundAppTarget, "native foreground-app observer disconnected; restarting");
            // The token is zeroed as it is handed over, so leaving the loop just below does not
            // remove the same observer twice.
            remove_app_activation_observer(std::exchange(registration.token, 0));
            if (reports.is_closed()) {
                log_receiver_dropped();
                break;
            }
            clock.sleep_for(kRestartPause);
            registration = register_activation_observer();  // the last reported value stays
            deadline = clock.now() + kHeartbeat;
            continue;
        }
        if (tick) {
            // One read covers all ticks that are already waiting. Draining comes before the read,
            // so a tick arriving later causes another one.
            while (registration.ticks.try_recv()) {
            }
        } else if (reports.is_closed()) {  // a heartbeat with nobody listening
            log_receiver_dropped();
            break;
        }
        if (!forward_foreground_app_changes(reports, last)) break;
        // Counted from the last read, so the heartbeat fires only after a full quiet interval.
        deadline = clock.now() + kHeartbeat;
    }
    if (registration.token != 0) remove_app_activation_observer(registration.token);
}

}  // namespace quilmet::agent_core::watchers
