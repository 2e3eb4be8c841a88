#pragma once
// The device I/O gate: one process-wide "suspended" flag that the lifecycle sets across sleep and
// console-session switches, and that every part talking to devices reads without waiting (or
// awaits, as any watched value). One sender, any number of receivers; each sees the latest value.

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

}  // namespace quilmet::runtime
