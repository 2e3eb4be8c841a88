/*
 * Writes one keyboard colour as a transaction: take the lighting lock, take shared receiver
 * access, check that device I/O is running, resolve the channel, then run the write chain. Each
 * step that fails ends the transaction with an error and releases what was already taken. The
 * coroutine is wrapped as a body for the device layer's lighting worker, which is started with the
 * target's route.
 */
#include "quilmet/agent-core/hardware/keyboard_lighting.hpp"

#include <utility>

#include "quilmet/device/receiver_access.hpp"
#include "quilmet/device/write/lighting.hpp"
#include "quilmet/hidpp/deadline.hpp"

namespace quilmet::agent_core::hardware {

namespace {

using core::CoreError;
using device::write::LightingOutcome;

CoreError lighting_timed_out() { return CoreError::RequestTimedOut{core::HidppOperation::Lighting}; }

}  // namespace

// The handles are taken by value and live in the coroutine frame, but the request is a reference
// and must outlive the whole await.
asio::awaitable<LightingOutcome> write_lighting_colour(TargetHandles handles,
                                                       const device::write::LightingTransactionRequest& request) {
    const runtime::Clock& clock = *handles.clock;
    // Declared in the order they are taken, so that they go in the other: device, lease, lock.
    std::optional<runtime::FifoLock::Guard> lock;
    {
        auto locking = request.lighting_lock->lock_unless_cancelled();
        // The lock and the lease each get a fresh deadline, so the two waits together can last up
        // to twice kLightingDeadline before the write begins.
        auto locked = hidpp::with_deadline_write_first(clock, clock.now() + device::write::kLightingDeadline,
                                                       std::move(locking));
        auto got = co_await std::move(locked);
        // Two failures meet here: an empty outer result is the deadline, an empty inner one a
        // cancelled wait. Both are reported as a timeout.
        if (!got || !*got) co_return err(lighting_timed_out());
        lock = std::move(*got);
    }
    // Cancellation may arrive just as the lock is granted, so the flag is read again before
    // queueing for the receiver.
    if (request.cancel->load(std::memory_order_acquire)) co_return err(lighting_timed_out());

    std::optional<device::ReceiverAccessLease> lease;
    {
        auto leasing = device::acquire_receiver_access_shared(handles.receiver_access);
        auto leased = hidpp::with_deadline_write_first(clock, clock.now() + device::write::kLightingDeadline,
                                                       std::move(leasing));
        auto got = co_await std::move(leased);
        if (!got) co_return err(lighting_timed_out());
        lease = std::move(*got);
    }
    // Checked after both waits because the host may have suspended device I/O during them.
    if (!runtime::device_io_resumed_now(handles.device_io)) co_return err(CoreError(CoreError::DeviceNotFound{}));

    auto resolved = resolve_route_channel(*handles.channel_cell, *handles.inventory_channels, request.route);
    if (!resolved) co_return err(CoreError(CoreError::DeviceNotFound{}));
    const std::uint8_t index = core::hid::route_device_index(request.route);
    const device::write::LightingGuard guard =
        device::write::make_lighting_guard(handles.device_io, *handles.inventory_channels, *resolved, request.cancel);
    auto chain = device::write::write_keyboard_colour_chain(resolved->channel, index, request.colour, guard,
                                                            request.path);
    auto result = co_await std::move(chain);
    // The lock goes last, so the next writer to get it finds this one's channel reference and
    // lease already released.
    resolved.reset();
    lease.reset();
    lock.reset();
    co_return std::move(result);
}

// The closure owns a copy of the handles and copies them again into each coroutine, so it can
// outlive the target it was made from.
device::write::LightingTransactionBody lighting_colour_body(const TargetHandles& handles) {
    return [handles](const device::write::LightingTransactionRequest& request) {
        return write_lighting_colour(handles, request);
    };
}

device::write::WriteResult<device::write::LightingTransactionHandle> start_rgb_lighting_worker(
    HardwareTarget target, const core::config::Lighting& lighting, const device::write::LightingThreadStarter& start) {
    auto body = lighting_colour_body(target.handles);
    return device::write::start_rgb_lighting_worker(std::move(target.route), lighting, std::move(body), start);
}

}  // namespace quilmet::agent_core::hardware
