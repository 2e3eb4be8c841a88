#pragma once
// The hardware context's handles, a device's write target, and the resolution of a target to the
// open HID++ channel that serves the device now.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "quilmet/core/error.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/channel/route_table.hpp"
#include "quilmet/device/lock_entry.hpp"
#include "quilmet/device/receiver_access.hpp"
#include "quilmet/device/session/capture_state.hpp"
#include "quilmet/device/write/fn_lock.hpp"
#include "quilmet/device/write/frame.hpp"
#include "quilmet/hid/backend.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/device_io.hpp"
#include "quilmet/runtime/rw_cell.hpp"

namespace quilmet::agent_core::hardware {

using device::write::ResolvedDevice;

// One published (route, channel) pair: the capture session's or the keyboard session's.
using PublishedChannel = device::ActiveCapture;

// The sending end of the inventory watcher's refresh channel, when a watcher listens.
using InventoryRefresh = runtime::RwCell<std::optional<runtime::Sender<std::monostate>>>;

// The handles a device write needs; every target holds clones of them.
struct HardwareHandles {
    std::shared_ptr<PublishedChannel> capture_channel = std::make_shared<PublishedChannel>();
    std::shared_ptr<PublishedChannel> keyboard_channel = std::make_shared<PublishedChannel>();
    std::shared_ptr<device::ChannelRouteTable> inventory_channels = std::make_shared<device::ChannelRouteTable>();
    device::ReceiverAccess receiver_access;
    runtime::DeviceIoGateReceiver device_io = runtime::subscribe_device_io_gate();
    // What the deadlines of writes without a channel (locks, leases, lights) run on.
    const runtime::Clock* clock = &runtime::real_clock();
};

// Fn-lock write slots, one per route text (Bolt and Unifying routes with one text share it);
// entries are never removed.
class FnLockWriteRegistry {
public:
    // The route's slot (made on its first submission) and the new generation stamp.
    struct Stamp {
        std::shared_ptr<device::write::FnLockWriteSlot> slot;
        std::uint64_t generation = 0;
    };
    Stamp device_write_generation(const core::hid::DeviceRoute& route);

private:
    std::mutex mutex_;
    device::LockMap<std::shared_ptr<device::write::FnLockWriteSlot>> slots_;
};

struct HardwareContext : HardwareHandles {
    std::shared_ptr<FnLockWriteRegistry> fn_lock_writes = std::make_shared<FnLockWriteRegistry>();
    std::shared_ptr<InventoryRefresh> inventory_refresh = std::make_shared<InventoryRefresh>();
    // Lights are written as raw HID reports through the backend, not over a HID++ channel.
    std::shared_ptr<hid::HidBackend> hid_backend;
};

// The handle part of a target: the capture or the keyboard cell as its published channel.
struct TargetHandles {
    std::shared_ptr<PublishedChannel> channel_cell;
    std::shared_ptr<device::ChannelRouteTable> inventory_channels;
    device::ReceiverAccess receiver_access;
    runtime::DeviceIoGateReceiver device_io;
    const runtime::Clock* clock = &runtime::real_clock();
};

// One device and clones of the handles a write to it needs; self-contained, movable to a thread.
struct HardwareTarget {
    core::hid::DeviceRoute route;
    TargetHandles handles;
};

// Why a target cannot be written now.
struct HardwareUnavailable {
    enum class Kind : std::uint8_t { HostIoSuspended, NoInventoryChannel };
    Kind kind;
    friend bool operator==(const HardwareUnavailable&, const HardwareUnavailable&) = default;
};
std::string fmt_hardware_unavailable(const HardwareUnavailable& reason);

HardwareTarget build_hardware_target(const TargetHandles& handles, const core::hid::DeviceRoute& route);
// Ordinary writes: the capture session's published channel.
HardwareTarget hardware_target_for_device(const HardwareContext& context, const core::hid::DeviceRoute& route);
// The Fn-lock path: the keyboard session's published channel.
HardwareTarget hardware_target_for_fn_lock(const HardwareContext& context, const core::hid::DeviceRoute& route);

// The published pair when its route is this one and the inventory still serves the route with that
// very channel; otherwise the inventory's channel for the route. A poisoned cell is ignored.
std::optional<ResolvedDevice> resolve_route_channel(const PublishedChannel& cell,
                                                    const device::ChannelRouteTable& inventory_channels,
                                                    const core::hid::DeviceRoute& route);

// The gate first (suspended: HostIoSuspended), then the route. Never talks to a device.
using TargetResolution = std::variant<ResolvedDevice, HardwareUnavailable>;
TargetResolution resolve_hardware_target(const HardwareTarget& target);

// Asks the inventory watcher for a new look at the receivers: one empty message, never waiting,
// dropped when nobody listens or the channel is full.
void request_receiver_rescan(const HardwareContext& context);

}  // namespace quilmet::agent_core::hardware

template <>
struct fmt::formatter<quilmet::agent_core::hardware::HardwareUnavailable> : fmt::formatter<std::string_view> {
    auto format(const quilmet::agent_core::hardware::HardwareUnavailable& v, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(quilmet::agent_core::hardware::fmt_hardware_unavailable(v), ctx);
    }
};
