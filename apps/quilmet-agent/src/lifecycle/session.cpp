// The armed session's start, its loop over the six sources, the role watchers' drain before a
// replacement, and the teardown.

#include "quilmet/agent/lifecycle/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "quilmet/agent-core/runtime/hook_startup.hpp"
#include "quilmet/agent-core/watchers/camera.hpp"
#include "quilmet/agent-core/watchers/gesture_watcher.hpp"
#include "quilmet/agent-core/watchers/host_switch.hpp"
#include "quilmet/agent-core/watchers/inventory_ports.hpp"
#include "quilmet/agent-core/watchers/keyboard.hpp"
#include "quilmet/agent-core/watchers/pointer.hpp"
#include "quilmet/agent-core/watchers/poll.hpp"
#include "quilmet/agent-core/watchers/threads.hpp"
#include "quilmet/agent/lifecycle/action_ring.hpp"
#include "quilmet/agent/lifecycle/armed_session.hpp"
#include "quilmet/agent/relaunch.hpp"
#include "quilmet/agent/shutdown.hpp"
#include "quilmet/core/config/build_profile.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/process_exit.hpp"
#include "quilmet/runtime/select.hpp"
#include "quilmet/runtime/take_once.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::agent::lifecycle {

namespace watchers = agent_core::watchers;
namespace input = agent_core::input_runtime;

namespace {

// Without an installed HID implementation the answer is `Unknown`. The start treats that like a
// refusal and makes the request.
platform::AccessStatus check_input_monitoring(const ArmedSession& session) {
    if (session.ports.check_input_monitoring) return session.ports.check_input_monitoring();
    auto hid = platform::Installed<platform::Hid>::get();
    return hid ? hid->check_input_monitoring_access() : platform::AccessStatus::Unknown;
}

bool request_input_monitoring_now() {
    auto hid = platform::Installed<platform::Hid>::get();
    if (!hid) return false;
    (void)hid->request_input_monitoring_access();  // its answer is not trusted: check again
    return hid->check_input_monitoring_access() == platform::AccessStatus::Granted;
}

// The request blocks on the user, so it runs on a thread of its own; the core thread only waits
// for its answer. Fails with the text of what went wrong.
asio::awaitable<Result<bool, std::string>> request_input_monitoring(std::function<bool()> request) {
    // Carries the answer from the thread back to the coroutine: a boolean, or the text of an
    // error.
    auto [tx, rx] = runtime::oneshot<Result<bool, std::string>>();
    try {
        // Joining would block the core thread, so the thread is detached. It owns the sender and
        // the request, and therefore does not depend on the coroutine's frame.
        std::thread([tx = std::move(tx), request = std::move(request)]() mutable {
            Result<bool, std::string> answer = false;
            // An exception that leaves a thread's function terminates the process, so it is turned
            // into the answer's text.
            try {
                answer = request();
            } catch (...) {
                answer = err(runtime::describe_exception(std::current_exception()));
            }
            (void)std::move(tx).send(std::move(answer));
        }).detach();
    } catch (const std::system_error& e) {
        co_return err(std::string(e.what()));
    }
    auto wait = rx.async_recv(asio::use_awaitable);
    auto answer = co_await std::move(wait);
    // The sender was dropped without a value.
    if (!answer) co_return err(std::string("the request task ended without an answer"));
    co_return std::move(*answer);
}

Result<void, std::error_code> schedule(const ArmedSession& session, const std::filesystem::path& path) {
    return session.ports.schedule_relaunch ? session.ports.schedule_relaunch(path)
                                           : shutdown::schedule_relaunch(path);
}

// Called before the ends that were asked for: a signal, a tray quit, an uninstall. The relaunch
// paths leave the record in place. Clearing it there would make the new process dormant when
// `launch_at_login` is off.
void clear_record(const ArmedSession& session) {
    if (session.ports.clear_armed_session_record) {
        session.ports.clear_armed_session_record();
    } else {
        armed_session::clear_armed_session_record();
    }
}

// Runs the three graceful stops as a task of their own on `executor`; its answer arrives on the
// returned receiver (closed without one when the task died).
runtime::OneshotReceiver<bool> start_role_watcher_stop(watchers::RoleWatcherSet set,
                                                       const asio::any_io_executor& executor) {
    auto [tx, rx] = runtime::oneshot<bool>();
    // The lambda takes its data as parameters and captures nothing. Its closure is a temporary
    // that is gone while the coroutine still runs, whereas parameters are kept in the coroutine's
    // own frame.
    asio::co_spawn(
        executor,
        [](watchers::RoleWatcherSet set, runtime::OneshotSender<bool> tx) -> asio::awaitable<void> {
            auto stops = watchers::join_role_watcher_stops(std::move(set));
            const bool clean = co_await std::move(stops);
            (void)std::move(tx).send(clean);
        }(std::move(set), std::move(tx)),
        asio::detached);
    return std::move(rx);
}

// Starts `body` with `value` on the detached thread `name`; the error's text when it cannot, in
// which case `value` is dropped unused.
template <class T, class Body>
std::optional<std::string> start_watcher_thread(std::string_view name, T value, Body body) {
    try {
        // `TakeOnce` lets a closure that is not `mutable` give its move-only value away, once.
        runtime::spawn_detached_thread(
            std::string(name), [carried = runtime::TakeOnce<T>(std::move(value)), body = std::move(body)] {
                if (auto v = carried.take()) body(std::move(*v));
            });
    } catch (const std::system_error& e) {
        // The value is usually the sending end of a channel. Dropping it closes the channel, so a
        // thread that did not start shows up as a `Closed` event in the merged stream.
        return std::string(e.what());
    }
    return std::nullopt;
}

// Builds the watcher's inputs from the handles the runtime already shares. On false,
// `start_armed_session` reports the inventory as unavailable.
bool spawn_runtime_inventory_watcher(ArmedSession& session, InventoryChannels channels) {
    const auto& handles = session.runtime.handles;
    const runtime::Clock* clock = session.ports.clock;
    // The passes publish every device's channel where the device writes and watchers look.
    watchers::InventoryDeps deps{session.runtime.backend,
                                 handles.device_io,
                                 session.runtime.probe_cache,
                                 watchers::device_inventory_ports(*clock),
                                 clock,
                                 {},
                                 handles.inventory_channels};
    return watchers::spawn_inventory_watcher(
        std::move(deps), handles.receiver_access, std::move(channels.updates),
        std::move(channels.confirmation_requests), std::move(channels.rescan_requests));
}

// Needs `rescan_tx`, so it has to run after the inventory channels exist; without it, or without
// the shared cell, it does nothing.
void publish_inventory_refresh(ArmedSession& session) {
    auto& cell = session.runtime.handles.inventory_refresh;
    if (!cell || !session.rescan_tx) return;
    // A poisoned lock means that a writer failed part way. The old sender stays in place and the
    // start goes on.
    if (cell->is_poisoned()) {
        log::warn(agent_core::orchestrator::kOrchestratorTarget, "lock poisoned — keeping stale value",
                  {{"error", "poisoned lock: another task failed inside"}, {"lock", "inventory refresh"}});
        return;
    }
    auto guard = cell->write();
    *guard = *session.rescan_tx;
}

void release_and_exit(ArmedSession& session, std::string_view reason, std::optional<Ack> reply) {
    // Moved out of the session, so the hook has a single owner and cannot be released a second
    // time through `session`.
    auto hook = std::exchange(session.hook, std::nullopt);
    if (session.ports.release_hook_and_exit) {
        session.ports.release_hook_and_exit(std::move(hook), session.runtime, reason, std::move(reply));
    } else {
        // The reply stays unanswered: the tray's side learns of the end when the process is gone.
        [[maybe_unused]] auto held = std::move(reply);
        shutdown::release_hook_and_exit(std::move(hook), session.runtime, reason);
    }
    // A backstop in case the release above returns, as a port may.
    runtime::exit_process_now(0);
}

// The relaunch once the request at the start granted Input Monitoring; false when it could not be
// made (after its warning), and the start goes on.
asio::awaitable<bool> relaunch_after_input_monitoring_grant(ArmedSession& session) {
    // The order matters: the path is resolved and the relaunch scheduled while the agent is still
    // whole. If either fails, nothing has been taken down and the start can go on with the current
    // process.
    auto path = session.ports.own_executable ? session.ports.own_executable()
                                             : core::config::current_executable_path();
    if (!path) {
        log::warn(kRelaunchTarget,
                  "could not resolve own executable after Input Monitoring was granted — restart the agent "
                  "manually",
                  {{"error", "the own executable's path could not be read"}});
        co_return false;
    }
    log::info(kRelaunchTarget, "Input Monitoring granted — relaunching the macOS agent");
    auto scheduled = schedule(session, *path);
    if (!scheduled) {
        log::warn(kRelaunchTarget,
                  "could not schedule agent relaunch after Input Monitoring was granted — restart the agent "
                  "manually",
                  {{"error", scheduled.error().message()}});
        co_return false;
    }
    // The record stays: the relaunched agent finds it and arms at once.
    auto teardown = teardown_armed_session(session, kInputMonitoringRelaunchReason, std::nullopt);
    co_await std::move(teardown);
    // True makes `start_armed_session` answer false, which keeps the loop from running on a
    // session that has been torn down.
    co_return true;
}

}  // namespace

ArmedSession make_armed_session(startup::InputRuntime runtime, runtime::Receiver<int> signals,
                                StopRequestReceiver stop_requests, bool capture_mouse_events,
                                ArmedSessionPorts ports) {
    ArmedSession session(std::move(runtime), std::move(signals), std::move(stop_requests),
                         capture_mouse_events, std::move(ports));
    // A missing button or scroll worker leaves its handle empty, which
    // `runtime_role_watcher_operations` takes as the sign to run no real role watchers.
    if (session.runtime.buttons) session.lifecycle = session.runtime.buttons->handle;
    if (session.runtime.scroll) session.scroll = session.runtime.scroll->handle;
    return session;
}

// Prepares the gesture, host-switch and keyboard watchers as operations that take a stop receiver
// and answer whether they ended cleanly. It subscribes afresh on every call, so it can be used
// again when the watchers are restarted after a failed drain.
watchers::RoleWatcherOperations runtime_role_watcher_operations(ArmedSession& session) {
    auto& rt = session.runtime;
    if (!rt.context || !session.lifecycle || !session.scroll || !rt.actions) {
        // Without the input workers there is nothing to hand presses to.
        auto ended = [](watchers::StopReceiver) -> asio::awaitable<bool> { co_return true; };
        return watchers::RoleWatcherOperations{ended, ended, ended};
    }
    auto& state = rt.context->state;
    const auto& handles = rt.handles;
    const runtime::Clock* clock = session.ports.clock;

    // Every watcher gets a claims subscription of its own; a shared one would let one watcher
    // consume a change that the others also have to see.
    watchers::GestureWatcherInputs gesture{
        watchers::GestureDispatch{*session.lifecycle, *rt.actions, *session.scroll},
        state.capture_plan.subscribe(),
        watchers::CaptureSessionEnv{handles.inventory_channels, handles.receiver_access, handles.device_io,
                                    handles.capture_channel, watchers::device_gesture_capture_steps(), clock},
        handles.receiver_access.subscribe_claims(),
    };
    gesture.dispatch.clock = clock;

    watchers::HostSwitchWatcherInputs host_switch{
        state.host_switch_targets.subscribe(),
        device::ChannelPool(rt.backend),
        handles.inventory_channels,
        handles.receiver_access,
        handles.receiver_access.subscribe_claims(),
        handles.device_io,
        clock,
    };

    watchers::KeyboardWatcherInputs keyboard{
        *session.lifecycle,
        state.keyboard_capture_plan.subscribe(),
        handles.inventory_channels,
        handles.receiver_access,
        handles.device_io,
        handles.receiver_access.subscribe_claims(),
        clock,
    };
    keyboard.keyboard_channel = handles.keyboard_channel;

    // An operation can be called repeatedly, but its inputs serve one run. `TakeOnce` makes a
    // second call find nothing and finish at once as clean.
    return watchers::RoleWatcherOperations{
        watchers::gesture_watcher_operation(std::move(gesture)),
        [inputs = runtime::TakeOnce(std::move(host_switch))](
            watchers::StopReceiver stop) -> asio::awaitable<bool> {
            auto taken = inputs.take();
            if (!taken) return []() -> asio::awaitable<bool> { co_return true; }();
            return watchers::run_host_switch_watcher(std::move(*taken), std::move(stop));
        },
        [inputs =
             runtime::TakeOnce(std::move(keyboard))](watchers::StopReceiver stop) -> asio::awaitable<bool> {
            auto taken = inputs.take();
            if (!taken) return []() -> asio::awaitable<bool> { co_return true; }();
            return watchers::run_keyboard_watcher(std::move(*taken), std::move(stop));
        },
    };
}

// Used at the start and again after a drain that did not lead to a replacement.
void spawn_role_watchers(ArmedSession& session) {
    auto operations = session.ports.role_watchers ? session.ports.role_watchers(session)
                                                  : runtime_role_watcher_operations(session);
    // Filled by the spawn call. If it stays empty the session's slot is left as it was, and an
    // executable change is then refused because nothing is running.
    std::optional<watchers::RoleWatcherSet> field;
    watchers::spawn_role_watchers(field, std::move(operations));
    if (field) session.role_watchers = std::move(*field);
}

// False means that a relaunch has taken over and the caller must not enter the loop. A refused
// permission, a failed request or a thread that cannot be created gives a warning at most, and the
// session runs with what is left.
asio::awaitable<bool> start_armed_session(ArmedSession& session) {
    auto& ports = session.ports;
    // 1. Input Monitoring, before anything starts.
    if (check_input_monitoring(session) != platform::AccessStatus::Granted) {
        auto request = request_input_monitoring(
            ports.request_input_monitoring ? ports.request_input_monitoring : request_input_monitoring_now);
        auto granted = co_await std::move(request);
        if (!granted) {
            log::warn(kSessionTarget, "Input Monitoring permission request task failed",
                      {{"error", granted.error()}});
        } else if (*granted) {
            // Done before any watcher below is started, so a relaunch does not have to stop
            // threads and channels that were just set up.
            auto relaunch = relaunch_after_input_monitoring_grant(session);
            if (co_await std::move(relaunch)) co_return false;
        }
    }

    // 2. The role watchers.
    spawn_role_watchers(session);

    // 3. The inventory watcher.
    auto [updates_tx, updates_rx] = runtime::unbounded_channel<watchers::InventoryUpdate>();
    // With capacity 1, at most one request waits in each of these channels while the watcher is
    // busy.
    auto [refresh_tx, refresh_rx] = runtime::channel<watchers::InventoryRequest>(1);
    auto [rescan_tx, rescan_rx] = runtime::channel<watchers::InventoryRequest>(1);
    {
        // A second sender, since the first moves into the watcher. It is needed to report a failed
        // start, and the enclosing block ends it right after: kept longer, it would hold the
        // updates channel open after the watcher has gone.
        auto spare = updates_tx;
        InventoryChannels channels{std::move(updates_tx), std::move(refresh_rx), std::move(rescan_rx)};
        const bool started = ports.spawn_inventory_watcher
                                 ? ports.spawn_inventory_watcher(session, std::move(channels))
                                 : spawn_runtime_inventory_watcher(session, std::move(channels));
        // After this one message the stream finds no sender and closes.
        if (!started) (void)spare.send(watchers::InventoryUpdate{watchers::InventoryUpdate::Unavailable{}});
    }
    // Kept in the session, because the watcher's request channels stay open just as long as a
    // sender exists.
    session.refresh_tx.emplace(std::move(refresh_tx));
    session.rescan_tx.emplace(std::move(rescan_tx));

    // 4. The rescan sender for the RPC side.
    publish_inventory_refresh(session);

    // A body that is set replaces the real watcher loop. The threads below copy it, since they are
    // detached and may outlive the session; for the same reason `clock` must stay valid as long as
    // they run.
    const auto& bodies = ports.bodies;
    const runtime::Clock* clock = ports.clock;

    // 5. Pointer context.
    auto [pointer_tx, pointer_rx] = runtime::watch(inject::PointerContext{});
    // On failure the dropped sender closes the watch, and the stream reports the pointer source as
    // closed. The receiver is merged below in either case, as with the other watchers.
    if (auto error = start_watcher_thread(
            watchers::kPointerContextThread, std::move(pointer_tx),
            [body = bodies.pointer, clock](runtime::WatchSender<inject::PointerContext> tx) {
                if (body) return body(std::move(tx));
                watchers::PointerWatcherDeps deps;
                deps.clock = clock;
                watchers::run_pointer_context_watcher(std::move(tx), std::move(deps));
            })) {
        log::warn("quilmet_agent_core::watchers::pointer",
                  "could not start pointer context watcher — pointer context remains unidentified",
                  {{"error", *error}});
    }

    // 6. Camera.
    auto [camera_tx, camera_rx] = runtime::unbounded_channel<bool>();
    if (auto error = start_watcher_thread(watchers::kCameraWatcherThread, std::move(camera_tx),
                                          [body = bodies.camera, clock](runtime::UnboundedSender<bool> tx) {
                                              if (body) return body(std::move(tx));
                                              watchers::run_camera_watcher(std::move(tx), kCameraPollInterval,
                                                                           *clock);
                                          })) {
        log::warn(watchers::kCameraTarget, "could not spawn camera watcher", {{"error", *error}});
    }

    // 7. Foreground application.
    auto [app_tx, app_rx] = runtime::unbounded_channel<watchers::ForegroundAppReport>();
    if (auto error = start_watcher_thread(
            watchers::kAppWatcherThread, std::move(app_tx),
            [body = bodies.app, clock](runtime::UnboundedSender<watchers::ForegroundAppReport> tx) {
                if (body) return body(std::move(tx));
                watchers::run_foreground_app_watcher(std::move(tx), *clock);
            })) {
        log::warn(watchers::kForegroundAppTarget,
                  "could not spawn foreground-app watcher — per-app profiles are disabled",
                  {{"error", *error}});
    }

    // 8, 9. The permission pollers.
    auto start_permission = [clock](const watchers::PermissionWatcherSpec& spec,
                                    const std::function<void(runtime::UnboundedSender<bool>)>& fake,
                                    watchers::PermissionWatcherBody real) {
        // Makes a channel per call and returns its receiver even when the thread did not start;
        // the merged stream then sees it as closed.
        auto [tx, rx] = runtime::unbounded_channel<bool>();
        if (auto error =
                start_watcher_thread(spec.watcher, std::move(tx),
                                     [fake, real, spec, clock](runtime::UnboundedSender<bool> changes) {
                                         if (fake) return fake(std::move(changes));
                                         watchers::PermissionWatcherDeps deps;
                                         deps.clock = clock;
                                         real(std::move(changes), spec, deps);
                                     })) {
            log::warn(watchers::kPollTarget, fmt::format("could not spawn watcher — {}", spec.consequence),
                      {{"error", *error}, {"watcher", spec.watcher}});
        }
        return std::move(rx);
    };
    auto accessibility_rx = start_permission(watchers::accessibility_watcher_spec(), bodies.accessibility,
                                             &watchers::run_accessibility_watcher);
    auto input_monitoring_rx =
        start_permission(watchers::input_monitoring_watcher_spec(), bodies.input_monitoring,
                         &watchers::run_input_monitoring_watcher);

    // 10. One merged stream; a source whose thread did not start reports closed at once.
    std::vector<WatcherEventStream> streams;
    // The order of the six carries no priority, because the merge starts at a random one for every
    // poll.
    streams.push_back(channel_event_stream(std::move(updates_rx)));
    streams.push_back(channel_event_stream(std::move(camera_rx), ChangeSource::Camera));
    streams.push_back(channel_event_stream(std::move(app_rx)));
    streams.push_back(pointer_event_stream(std::move(pointer_rx)));
    streams.push_back(channel_event_stream(std::move(accessibility_rx), ChangeSource::Accessibility));
    streams.push_back(channel_event_stream(std::move(input_monitoring_rx), ChangeSource::InputMonitoring));
    session.changes.emplace(merge_event_streams(std::move(streams)));

    // 11. The ring state, its current version taken as seen.
    if (session.runtime.ring) session.ring_state_rx.emplace(session.runtime.ring->invocation.subscribe());

    log::info(kSessionTarget, "quilmet-agent started");
    co_return true;
}

// Stops the role watchers within a deadline, then releases the hook and ends the process. It
// accepts any state of the slot: idle waits for nothing, running starts a stop, draining joins the
// one under way. Callers clear the record beforehand if it has to go.
asio::awaitable<void> teardown_armed_session(ArmedSession& session, std::string_view reason,
                                             std::optional<Ack> reply) {
    // Takes the watchers out of the session, so that no other path can stop them a second time.
    auto slot = std::exchange(session.role_watchers, RoleWatcherSlot{});
    std::optional<runtime::OneshotReceiver<bool>> stop;
    if (auto* running = std::get_if<watchers::RoleWatcherSet>(&slot)) {
        stop.emplace(start_role_watcher_stop(std::move(*running), co_await asio::this_coro::executor));
    } else if (auto* draining = std::get_if<RoleWatcherDrain>(&slot)) {
        stop.emplace(std::move(draining->clean));  // the drain goes on; its ack is dropped unanswered
    }
    // Drops what is left of the slot, such as a drain's `ack`, before the wait and not after it.
    slot = RoleWatcherSlot{};
    if (stop) {
        const runtime::Clock& clock = *session.ports.clock;
        const auto deadline = clock.now() + kTeardownDeadline;
        bool timed_out = false;
        runtime::Select select;
        // The answer is ignored: clean or not, the process ends. The branch is there to end the
        // wait early.
        select.recv(*stop, [](std::optional<bool>) {});
        select.timer(clock, deadline, [&] { timed_out = true; });
        // Biased order puts the stop first, so one that completes just as the deadline passes does
        // not count as timed out.
        auto wait = select.async_wait(runtime::SelectOrder::Biased, asio::use_awaitable);
        co_await std::move(wait);
        if (timed_out) {
            // The time in this message is written out by hand, so a change of `kTeardownDeadline`
            // has to be made here as well.
            log::warn(kTransitionTarget, "watcher teardown exceeded the process-exit deadline",
                      {{"timeout", "3s"}});
        }
    }
    release_and_exit(session, reason, std::move(reply));
}

// A tray quit and an uninstall end the process from here. A changed executable just starts a
// drain; its outcome is dealt with later by `handle_drain_completed`.
asio::awaitable<void> handle_stop_request(ArmedSession& session, StopRequest request) {
    if (auto* quit = std::get_if<TrayQuit>(&request)) {
        // Cleared before the teardown, because the teardown ends the process and nothing after it
        // can be relied on to run.
        clear_record(session);
        auto teardown = teardown_armed_session(session, kTrayQuitReason, std::move(quit->reply));
        co_await std::move(teardown);
        co_return;
    }
    if (std::holds_alternative<Uninstalled>(request)) {
        clear_record(session);
        auto teardown = teardown_armed_session(session, kUninstalledReason, std::nullopt);
        co_await std::move(teardown);
        co_return;
    }
    auto& changed = std::get<ExecutableChanged>(request);
    auto* running = std::get_if<watchers::RoleWatcherSet>(&session.role_watchers);
    if (running == nullptr) {
        // Nothing to drain, or a drain already runs: refused, and the watch reports again later.
        if (changed.ack) (void)std::move(*changed.ack).send(std::monostate{});
        co_return;
    }
    auto set = std::move(*running);
    // Replacing the alternative destroys the object `running` points to, so the pointer must not
    // be used from here on.
    session.role_watchers = std::monostate{};
    log::info(kTransitionTarget, "executable changed — draining HID++ sessions before replacement",
              {{"path", changed.path.string()}});
    // Not awaited: the loop goes on serving signals, requests and events while the watchers stop,
    // and its drain branch picks up the answer.
    auto clean = start_role_watcher_stop(std::move(set), co_await asio::this_coro::executor);
    // Path and `ack` wait here for the outcome. While this alternative is in the slot, a second
    // changed executable is refused above.
    session.role_watchers =
        RoleWatcherDrain{std::move(clean), std::move(changed.path), std::move(changed.ack)};
}

asio::awaitable<void> handle_drain_completed(ArmedSession& session, bool clean) {
    // Emptied first, so that `spawn_role_watchers` can fill the slot again; `drain` points into
    // the local copy, which keeps path and `ack` alive.
    auto slot = std::exchange(session.role_watchers, RoleWatcherSlot{});
    auto* drain = std::get_if<RoleWatcherDrain>(&slot);
    if (drain == nullptr) co_return;
    if (clean) {
        // Scheduled just after a clean stop, so that the new process does not meet device sessions
        // the old one left half closed.
        auto scheduled = schedule(session, drain->path);
        if (scheduled) {
            // No teardown and no answer on `ack`: the record stays for the relaunched agent.
            auto hook = std::exchange(session.hook, std::nullopt);
            if (session.ports.exit_for_binary_update) {
                session.ports.exit_for_binary_update(std::move(hook), session.runtime);
            } else {
                shutdown::exit_for_binary_update(std::move(hook), session.runtime);
            }
            runtime::exit_process_now(0);
        }
        log::warn(kSessionTarget,
                  "could not schedule updated agent relaunch — keeping the current image and retrying",
                  {{"error", scheduled.error().message()}});
    } else {
        log::warn(kSessionTarget, "HID++ teardown was unclean — refusing replacement and retrying");
    }
    // The drain has stopped the watchers, so staying with this process means starting them again.
    // This comes before the answer below: the answer may bring the next request, which is refused
    // unless watchers are running.
    spawn_role_watchers(session);
    if (drain->ack) (void)std::move(*drain->ack).send(std::monostate{});
}

// Waits for one of the sources, then handles what it brought. The branch callbacks just note the
// result in the locals here, and the handlers, which may themselves suspend, run after the wait.
asio::awaitable<void> run_loop_iteration(ArmedSession& session) {
    enum class Fired : std::uint8_t { None, Signal, Stop, Drain, Change, Ring, RingState };
    Fired fired = Fired::None;
    std::optional<StopRequest> request;
    bool clean = false;
    std::optional<WatcherEvent> event;
    std::optional<std::string> ring_device;
    {
        // The enclosing block destroys the wait before a handler runs. Its branches refer to the
        // session's channels and to the drain in its slot, which handlers replace.
        runtime::Select select;
        // Branches whose channel has closed are left out: they can never fire again.
        if (session.signals_open) {
            // Placed first: in a biased wait a pending signal is taken ahead of stop requests, and
            // both ahead of device events, however many of those are queued.
            select.recv(session.signals, [&](std::optional<int> number) {
                if (number) {
                    fired = Fired::Signal;
                } else {
                    session.signals_open = false;
                }
            });
        }
        if (session.stop_requests_open) {
            select.recv(session.stop_requests, [&](std::optional<StopRequest> r) {
                if (r) {
                    fired = Fired::Stop;
                    request = std::move(r);
                } else {
                    session.stop_requests_open = false;
                }
            });
        }
        // The branch exists just while a drain runs. `drain` points into the slot, which nothing
        // may replace until the wait is over.
        if (auto* drain = std::get_if<RoleWatcherDrain>(&session.role_watchers)) {
            select.recv(drain->clean, [&](std::optional<bool> c) {
                fired = Fired::Drain;
                // A stop task that died without an answer counts as unclean, so the executable is
                // not replaced on its account.
                clean = c.value_or(false);
            });
        }
        if (session.changes && !session.changes->finished()) {
            select.poll([&](const runtime::detail::WaiterPtr& w) { return session.changes->poll_next(w); },
                        [&](std::optional<WatcherEvent> e) {
                            // The merged stream has ended. `fired` stays `None`, and the check on
                            // `finished()` leaves the branch out from the next round on.
                            if (!e) return;
                            fired = Fired::Change;
                            event = std::move(e);
                        });
        }
        if (session.runtime.ring_triggers && session.ring_requests_open) {
            // Two levels of optional: an empty outer one means the channel has closed, an empty
            // inner one is a request that names no device and so means the current one.
            select.recv(*session.runtime.ring_triggers, [&](std::optional<std::optional<std::string>> r) {
                if (r) {
                    fired = Fired::Ring;
                    ring_device = std::move(*r);
                } else {
                    session.ring_requests_open = false;
                }
            });
        }
        if (session.ring_state_rx && session.ring_state_open) {
            select.changed(*session.ring_state_rx, [&](bool changed) {
                if (changed) {
                    fired = Fired::RingState;
                } else {
                    session.ring_state_open = false;
                }
            });
        }
        auto wait = select.async_wait(runtime::SelectOrder::Biased, asio::use_awaitable);
        co_await std::move(wait);
    }
    switch (fired) {
        case Fired::None:
            // A channel closed, which has cleared its flag; the next iteration waits without it.
            break;
        case Fired::Signal: {
            // A signal counts as a wanted end. With the record gone, the next start arms by itself
            // just when `launch_at_login` is on.
            clear_record(session);
            auto teardown = teardown_armed_session(session, kShutdownSignalReason, std::nullopt);
            co_await std::move(teardown);
            break;
        }
        case Fired::Stop: {
            // `request` was set together with `fired`, so it holds a value here; the same goes for
            // `event` below.
            auto handled = handle_stop_request(session, std::move(*request));
            co_await std::move(handled);
            break;
        }
        case Fired::Drain: {
            auto handled = handle_drain_completed(session, clean);
            co_await std::move(handled);
            break;
        }
        case Fired::Change: {
            auto handled = handle_watcher_event(session, std::move(*event));
            co_await std::move(handled);
            break;
        }
        case Fired::Ring: {
            if (session.ports.open_action_ring) {
                auto opened = session.ports.open_action_ring(session, std::move(ring_device));
                // Without a port the real ring needs the orchestrator's context. If that is
                // missing too, the request is dropped.
                co_await std::move(opened);
            } else if (session.runtime.context) {
                auto opened = open_action_ring(std::move(ring_device), session.runtime.context,
                                               ring_handles(session.runtime));
                co_await std::move(opened);
            }
            break;
        }
        case Fired::RingState: {
            auto handled = handle_ring_state_changed(session);
            co_await std::move(handled);
            break;
        }
    }
}

// Takes the session by value: it lives in this frame, and the start and every iteration work on it
// by reference. The loop has no exit of its own, as an armed session is meant to end with the
// process.
asio::awaitable<void> run_armed_session(ArmedSession session) {
    auto start = start_armed_session(session);
    if (!co_await std::move(start)) co_return;
    for (;;) {
        auto iteration = run_loop_iteration(session);
        co_await std::move(iteration);
    }
}

// Builds the session from the handed-over parts and runs it.
asio::awaitable<void> run_armed_session(ArmedSessionInputs inputs, ArmedSessionPorts ports) {
    auto session =
        make_armed_session(std::move(inputs.runtime), std::move(inputs.signals),
                           std::move(inputs.stop_requests), inputs.capture_mouse_events, std::move(ports));
    // Watchers that are handed in go into the slot before the start, so a teardown during the
    // Input Monitoring step already finds and stops them.
    if (inputs.role_watchers) session.role_watchers = std::move(*inputs.role_watchers);
    auto run = run_armed_session(std::move(session));
    co_await std::move(run);
}

}  // namespace quilmet::agent::lifecycle
