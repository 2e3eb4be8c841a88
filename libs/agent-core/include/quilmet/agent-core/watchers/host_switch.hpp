#pragma once
// The host-switch watcher: one host-switch session per published keyboard link, the restore of
// keys a session left diverted, and the host transition that moves the linked devices and then
// the keyboard to the host whose Easy-Switch key was pressed.
//
// Every job runs as a worker task under a supervising task on the watcher's own run time; the
// supervisor reports the worker's end (a panic or cancellation included) as exactly one
// HostSwitchEvent. The watcher keeps no task handles: dropping a supervisor never stops its
// worker, and a session ends only through its stop signal.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "quilmet/agent-core/orchestrator/bindings.hpp"
#include "quilmet/agent-core/watchers/threads.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/channel/pool.hpp"
#include "quilmet/device/channel/route_table.hpp"
#include "quilmet/device/receiver_access.hpp"
#include "quilmet/device/session/host_change.hpp"
#include "quilmet/device/session/host_switch.hpp"
#include "quilmet/device/session/host_switch_session.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/device_io.hpp"
#include "quilmet/runtime/result.hpp"
#include "quilmet/runtime/task.hpp"
#include "quilmet/runtime/watch.hpp"

namespace quilmet::agent_core::watchers {

inline constexpr std::string_view kHostSwitchWatcherTarget = "quilmet_agent_core::watchers::host_switch";

// The delay of every retry: a failed session's restart, a restore handed back.
inline constexpr std::chrono::seconds kHostSwitchRetryDelay{1};
// How long a transition waits, holding exclusive receiver access, for the keyboard to leave.
inline constexpr std::chrono::seconds kHostDepartureWait{10};

using orchestrator::HostSwitchLink;
using orchestrator::HostSwitchTargets;
using orchestrator::HostSwitchTargetsReceiver;
using orchestrator::HostSwitchTargetsSender;
using ReceiverClaimReceiver = runtime::WatchReceiver<device::ReceiverClaimCounts>;

// The device operations of host switching. Tests put fakes here; each is called and its
// awaitable awaited while the steps object is alive.
struct HostSwitchSteps {
    std::function<asio::awaitable<device::HostSwitchOutcome>(
        core::hid::DeviceRoute, std::shared_ptr<const device::ChannelRouteTable>, runtime::DeviceIoGateReceiver,
        device::HostSwitchStopReceiver)>
        run_session;
    std::function<asio::awaitable<std::optional<device::HostSwitchRestore>>(device::HostSwitchRestore,
                                                                            const device::ChannelRouteTable&)>
        restore;
    std::function<asio::awaitable<device::RouteChannelOpen>(device::ChannelPool, core::hid::DeviceRoute)> open_route;
    std::function<asio::awaitable<Result<device::HostChange, device::HostSwitchError>>(
        std::shared_ptr<hidpp::HidppChannel>, std::uint8_t, std::uint8_t)>
        prepare;
    std::function<asio::awaitable<Result<bool, device::HostSwitchError>>(device::HostChange)> write;
};

// The real sessions, restores, pooled route openings and host-change steps.
std::shared_ptr<const HostSwitchSteps> device_host_switch_steps();

// True when `links` lists `link` as it is: same keyboard, same linked routes.
bool holds(const HostSwitchTargets& links, const HostSwitchLink& link);

// How one host-switch session ended, as the watcher reads it.
struct HostSwitchSessionOutcome {
    std::optional<device::HostSwitchRestore> restore;  // keys still to give back
    std::optional<std::uint8_t> requested_host;        // the pressed Easy-Switch key's host
    bool failed = false;                               // ended with an error (already logged)
};

// The end messages of the watcher's tasks. A result that is not completed is the task join error.
struct SessionFinished {
    std::uint64_t session_id = 0;
    runtime::TaskOutcome<HostSwitchSessionOutcome> result;
};
struct RestoreFinished {
    std::uint64_t session_id = 0;
    runtime::TaskOutcome<std::optional<device::HostSwitchRestore>> result;  // completed: what is left
};
struct TransitionFinished {
    runtime::TaskOutcome<void> result;
};
using HostSwitchEvent = std::variant<SessionFinished, RestoreFinished, TransitionFinished>;
using HostSwitchEventSender = runtime::UnboundedSender<HostSwitchEvent>;

// What spawn_role_watchers hands the host-switch watcher. The pool carries the HID backend.
struct HostSwitchWatcherInputs {
    HostSwitchTargetsReceiver links;
    device::ChannelPool channel_pool;
    std::shared_ptr<device::ChannelRouteTable> inventory_feed;
    device::ReceiverAccess receiver_access;
    ReceiverClaimReceiver claims;
    runtime::DeviceIoGateReceiver device_io;
    const runtime::Clock* clock = &runtime::real_clock();
    std::shared_ptr<const HostSwitchSteps> steps = device_host_switch_steps();
};

// The watcher: false after an orderly stop on request unless one of its tasks ended with a join
// error (then true); true at once when links, claims, the gate or the inventory feed's change
// notification lose their sender.
asio::awaitable<bool> run_host_switch_watcher(HostSwitchWatcherInputs inputs, StopReceiver stop);

// --- the tasks (the watcher starts the supervisors) ---

struct HostSwitchSessionInputs {
    core::hid::DeviceRoute route;
    device::ReceiverAccessLease lease;
    std::shared_ptr<device::ChannelRouteTable> feed;
    runtime::DeviceIoGateReceiver device_io;
    device::HostSwitchStopReceiver stop;
    std::shared_ptr<const HostSwitchSteps> steps;
};
struct HostSwitchRestoreInputs {
    device::HostSwitchRestore record;
    device::ReceiverAccessLease lease;
    runtime::DeviceIoGateReceiver device_io;
    std::shared_ptr<device::ChannelRouteTable> feed;
    std::shared_ptr<const HostSwitchSteps> steps;
};

// Runs the keyboard's session; an error end is logged ("host switch session ended") and only
// `failed` and its record reach the outcome. The lease goes back before the outcome is returned.
asio::awaitable<HostSwitchSessionOutcome> run_host_switch_session_task(HostSwitchSessionInputs session);
// Gate suspended: the record back untouched. Otherwise one restore; its leftover comes back.
asio::awaitable<std::optional<device::HostSwitchRestore>> run_host_switch_restore_task(HostSwitchRestoreInputs restore);

// Supervisors: start the worker, await its end, send one SessionFinished / RestoreFinished.
asio::awaitable<void> spawn_host_switch_session(HostSwitchSessionInputs session, HostSwitchEventSender events,
                                                std::uint64_t session_id);
asio::awaitable<void> spawn_host_switch_restore(HostSwitchRestoreInputs restore, HostSwitchEventSender events,
                                                std::uint64_t session_id);

struct HostTransitionInputs {
    HostSwitchLink link;
    std::uint8_t host = 0;
    HostSwitchTargetsReceiver links;
    device::ChannelPool channel_pool;
    device::ReceiverAccess receiver_access;
    runtime::DeviceIoGateReceiver device_io;
    const runtime::Clock* clock = &runtime::real_clock();
    std::shared_ptr<const HostSwitchSteps> steps;
};

// Claims HostSwitch, waits for exclusive receiver access, checks the gate and the link once,
// moves the linked devices and then the keyboard, and waits for the keyboard to leave; the access
// and its claim are held to the end, also when the task is dropped.
asio::awaitable<void> run_host_transition(HostTransitionInputs transition);
// Starts run_host_transition and sends one TransitionFinished when it ends.
asio::awaitable<void> spawn_host_transition(HostTransitionInputs transition, HostSwitchEventSender events);

// The moves: true when the keyboard's new host was written, false when it already used it.
asio::awaitable<Result<bool, device::HostSwitchError>> switch_devices_to_host(const HostTransitionInputs& transition);
// One linked device's plan, on the keyboard's channel when it shares the keyboard's receiver.
asio::awaitable<Result<device::HostChange, device::HostSwitchError>> prepare_linked_device(
    const HostTransitionInputs& transition, const core::hid::DeviceRoute& route,
    const std::shared_ptr<hidpp::HidppChannel>& keyboard_channel);
// Up to 10 s for the keyboard to leave the published links; warns once when it does not.
asio::awaitable<void> wait_for_departure(HostSwitchTargetsReceiver& links, const core::hid::DeviceRoute& keyboard,
                                         const runtime::Clock& clock);

}  // namespace quilmet::agent_core::watchers
