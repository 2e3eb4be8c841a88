#pragma once
// The device I/O gate: one process-wide "suspended" flag that the lifecycle sets across sleep and
// console-session switches, and that every part talking to devices reads without waiting or
// awaits. One sender, any number of receivers; each sees the latest value, so changes that follow
// each other before a receiver looks count as one.

#include <asio/awaitable.hpp>

#include <optional>
#include <utility>

#include "quilmet/runtime/watch.hpp"

namespace quilmet::runtime {

// The watched value is "suspended".
using DeviceIoGateSender = WatchSender<bool>;
using DeviceIoGateReceiver = WatchReceiver<bool>;

// A gate of its own, not suspended (tests, or a component outside the process-wide value).
std::pair<DeviceIoGateSender, DeviceIoGateReceiver> make_device_io_gate();

// The process-wide gate, created on first use and not suspended.
DeviceIoGateSender& device_io_gate_sender();
DeviceIoGateReceiver subscribe_device_io_gate();

// Sets the flag; an unchanged value is not sent again. Returns whether it changed.
bool set_device_io_suspended(DeviceIoGateSender& sender, bool suspended);

// True when host device I/O is not suspended: the current value under its read lock, no wait.
bool device_io_resumed_now(const DeviceIoGateReceiver& receiver);

// Waits for a change this receiver has not seen and marks it seen: true when I/O now runs,
// false when it is now suspended (read afresh, not the value that made the change); nullopt once
// the sender is gone with no unseen change left. Cancellable (operation_aborted).
asio::awaitable<std::optional<bool>> wait_device_io_change(DeviceIoGateReceiver& receiver);

// True at once when I/O runs (nothing marked seen); otherwise after the change that resumes it.
// False when the sender goes while I/O is suspended.
asio::awaitable<bool> wait_device_io_resumed(DeviceIoGateReceiver& receiver);

}  // namespace quilmet::runtime
