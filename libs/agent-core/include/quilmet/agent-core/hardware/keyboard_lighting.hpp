#pragma once
// A keyboard's backlight colour as one lighting transaction: the device's lighting lock, the
// cancel flag, the shared receiver lease, the device I/O gate and the route's channel around the
// writers' fallback chain (0x8070, 0x8071, 0x8081, 0x8080). The "quilmet-rgb" worker runs it.

#include <asio/awaitable.hpp>

#include "quilmet/agent-core/hardware/context.hpp"
#include "quilmet/core/config/lighting.hpp"
#include "quilmet/device/write/lighting/worker.hpp"

namespace quilmet::agent_core::hardware {

// In this order: the lighting lock within 5 s, the cancel flag, the shared lease within 5 s more
// (each of the three RequestTimedOut { Lighting }), the gate and the route's channel (both
// DeviceNotFound), then the chain under one 5 s deadline. Releases the device, the lease, then
// the lock, on every exit.
asio::awaitable<device::write::LightingOutcome> write_lighting_colour(
    TargetHandles handles, const device::write::LightingTransactionRequest& request);

// The transaction body the lighting worker takes, holding clones of the target's handles.
device::write::LightingTransactionBody lighting_colour_body(const TargetHandles& handles);

// Starts the "quilmet-rgb" worker on the target with the colour of `lighting`; the handle on the
// started work (dropping it without detaching cancels the work), or why it could not start.
device::write::WriteResult<device::write::LightingTransactionHandle> start_rgb_lighting_worker(
    HardwareTarget target, const core::config::Lighting& lighting,
    const device::write::LightingThreadStarter& start = device::write::start_detached_thread);

}  // namespace quilmet::agent_core::hardware
