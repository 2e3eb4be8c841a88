#pragma once
// The frame of a device operation a client asked for: the device I/O gate, a shared receiver
// lease waited for without a bound, the device behind the target's route, then the device work
// under 5 s that start once the device is located. Every way out returns the lease; dropping the
// operation abandons the work in flight.

#include <asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "quilmet/agent-core/hardware/context.hpp"
#include "quilmet/agent-core/hardware/deadline.hpp"
#include "quilmet/core/error.hpp"
#include "quilmet/device/receiver_access.hpp"
#include "quilmet/runtime/device_io.hpp"

namespace quilmet::agent_core::hardware {

// The device that serves the target now; nothing while host device I/O is suspended or when no
// channel serves the route (why is not kept).
std::optional<ResolvedDevice> locate_target_device(const HardwareTarget& target);

// `routine` is called with the located device and returns an awaitable Result<T, CoreError>.
// Suspended I/O (before the lease) and no device (after it) are DeviceNotFound; work that
// outlives its 5 s is RequestTimedOut { operation }.
template <class Routine>
auto run_device_operation(HardwareTarget target, core::HidppOperation operation, Routine routine)
    -> std::invoke_result_t<Routine&, ResolvedDevice> {
    if (!runtime::device_io_resumed_now(target.handles.device_io)) {
        co_return err(core::CoreError(core::CoreError::DeviceNotFound{}));
    }
    auto waiting = device::acquire_receiver_access_shared(target.handles.receiver_access);
    auto lease = co_await std::move(waiting);
    auto located = locate_target_device(target);
    if (!located) co_return err(core::CoreError(core::CoreError::DeviceNotFound{}));
    const runtime::Clock& clock = located->channel->clock();
    auto work = routine(std::move(*located));
    auto bounded = with_device_deadline(clock, operation, std::move(work));
    co_return co_await std::move(bounded);
}

}  // namespace quilmet::agent_core::hardware
