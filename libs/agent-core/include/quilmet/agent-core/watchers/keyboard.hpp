#pragma once
// The keyboard watcher: keeps the one keyboard key capture session that the published key plan
// asks for, hands its keys to the keyboard dispatch, re-arms it after it ended, gives back to the
// firmware the keys an ended session left diverted, and steps aside while a receiver is claimed
// exclusively. It runs the capture manager's loop with a keyboard role; on a stop it winds its
// session down and completes only once no diverted key is left (or the device I/O gate is gone).

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "quilmet/agent-core/runtime/lifecycle.hpp"
#include "quilmet/agent-core/watchers/keyboard_dispatch.hpp"
#include "quilmet/agent-core/watchers/threads.hpp"
#include "quilmet/device/channel/route_table.hpp"
#include "quilmet/device/receiver_access.hpp"
#include "quilmet/device/session/capture_state.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/device_io.hpp"

namespace quilmet::agent_core::watchers {

// What spawn_role_watchers hands the keyboard watcher. The feed is the table the sessions and
// the restoration find their channel in; its change notification wakes a pending restoration.
struct KeyboardWatcherInputs {
    input_runtime::ButtonLifecycle lifecycle;
    KeyboardPlanReceiver plan;
    std::shared_ptr<device::ChannelRouteTable> feed;
    device::ReceiverAccess receiver_access;
    runtime::DeviceIoGateReceiver device_io;
    KeyboardClaimReceiver claims;
    const runtime::Clock* clock = &runtime::real_clock();
    std::shared_ptr<const KeyboardSessionSteps> steps = device_keyboard_session_steps();
    // The hardware handles' `keyboard_channel`: every session publishes its channel there, for the
    // Fn-lock path.
    std::shared_ptr<device::ActiveCapture> keyboard_channel = std::make_shared<device::ActiveCapture>();
};

// The keyboard role's state: the dispatch with its one slot, and what its sessions are made of.
struct KeyboardRoleState {
    KeyboardDispatch dispatch;
    std::shared_ptr<device::ChannelRouteTable> feed;
    device::ReceiverAccess receiver_access;
    runtime::DeviceIoGateReceiver device_io;
    KeyboardInputSender inputs;  // keeps the sessions channel open while the watcher runs
    std::shared_ptr<const KeyboardSessionSteps> steps;
    asio::any_io_executor executor;  // where sessions and forwarders run
    const runtime::Clock* clock = &runtime::real_clock();
    std::shared_ptr<device::ActiveCapture> keyboard_channel = std::make_shared<device::ActiveCapture>();
};

// The reconcile step: follows `target` (none while a claim is pending or no plan is published),
// restores a due pending record under a shared receiver lease, and arms a session from Idle, or
// from Ended once nothing is pending and its re-arm time has come.
asio::awaitable<void> restore_keyboard_captures(KeyboardRoleState& role,
                                                const std::optional<KeyboardDispatchSettings>& target,
                                                const device::ReceiverClaimCounts& claims,
                                                bool plan_published);

// Forwards every key of one session, in order, as a Capture of `session`; ends once the session
// has dropped its queue sender and the queue is drained.
asio::awaitable<void> forward_keyboard_inputs(device::CaptureInputReceiver keys, KeyboardInputSender inputs,
                                              SessionKey session);

// The stop: a Live session is asked to stop; its messages are dispatched until it has ended;
// then a restoration it left is retried about once a second (waiting while device I/O is
// suspended) until nothing is left.
asio::awaitable<void> stop_keyboard_sessions(KeyboardRoleState& role, KeyboardInputReceiver& events,
                                             const KeyboardClaimReceiver& claims,
                                             const KeyboardPlanReceiver& plan);

// The watcher: false after an orderly stop, true at once when the plan, the claims, the gate or
// the feed's change notification lose their sender.
asio::awaitable<bool> run_keyboard_watcher(KeyboardWatcherInputs inputs, StopReceiver stop);

}  // namespace quilmet::agent_core::watchers
