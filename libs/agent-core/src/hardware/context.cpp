/*
 * Picks the channel through which a route's device is reached. A HardwareTarget pairs a route with
 * the handles needed later, including one published channel cell. Resolving it first checks that
 * device I/O is running, then prefers the cell's channel and falls back to the inventory table,
 * giving either a ResolvedDevice or the reason there is none. A receiver rescan can also be
 * requested through the context.
 */
#include "quilmet/agent-core/hardware/context.hpp"

#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::hardware {

namespace {
constexpr std::string_view kOrchestratorTarget = "quilmet_agent_core::orchestrator";

// The callers differ only in the cell they pass; the other handles are copied from the context
// unchanged.
HardwareTarget target_with_cell(const HardwareHandles& handles, std::shared_ptr<PublishedChannel> cell,
                                const core::hid::DeviceRoute& route) {
    return build_hardware_target(
        TargetHandles{std::move(cell), handles.inventory_channels, handles.receiver_access, handles.device_io,
                      handles.clock}, route);
}
}  // namespace

std::string fmt_hardware_unavailable(const HardwareUnavailable& reason) {
    switch (reason.kind) {
        case HardwareUnavailable::Kind::HostIoSuspended:
            return "host device I/O suspended";
        case HardwareUnavailable::Kind::NoInventoryChannel:
            return "no inventory channel";
    }
    // Reached only if kind holds a value outside the enumerators.
    return "no inventory channel";
}

HardwareTarget build_hardware_target(const TargetHandles& handles, const core::hid::DeviceRoute& route) {
    return HardwareTarget{route, handles};
}

HardwareTarget hardware_target_for_device(const HardwareContext& context, const core::hid::DeviceRoute& route) {
    return target_with_cell(context, context.capture_channel, route);
}

HardwareTarget hardware_target_for_fn_lock(const HardwareContext& context, const core::hid::DeviceRoute& route) {
    return target_with_cell(context, context.keyboard_channel, route);
}

// Uses the published channel only when its route equals the requested one and the table still
// accepts it; otherwise the table is searched. Nullopt means neither gave a channel.
std::optional<ResolvedDevice> resolve_route_channel(const PublishedChannel& cell,
                                                    const device::ChannelRouteTable& inventory_channels,
                                                    const core::hid::DeviceRoute& route) {
    std::shared_ptr<hidpp::HidppChannel> published;
    // A poisoned cell counts as an empty one, so the lookup goes on with the table. The shared
    // pointer is copied out so that the read guard ends with this block.
    if (!cell.is_poisoned()) {
        auto pair = cell.read();
        if (*pair && (*pair)->route == route) published = (*pair)->channel;
    }
    // The table's own rule decides in both steps, so a capture session and a background write
    // never pick different channels for one route.
    if (published && device::channel_still_current(inventory_channels, route, published.get())) {
        return ResolvedDevice::for_route(route, std::move(published));
    }
    // Lets go of a rejected channel before the table is searched, so this function does not keep
    // it alive.
    published.reset();
    auto serving = device::find_route_channel(inventory_channels, route);
    if (!serving) return std::nullopt;
    return ResolvedDevice::for_route(route, std::move(serving));
}

// Suspension is tested first and therefore wins: a suspended host reports HostIoSuspended even
// when no channel exists either.
TargetResolution resolve_hardware_target(const HardwareTarget& target) {
    if (!runtime::device_io_resumed_now(target.handles.device_io)) {
        return HardwareUnavailable{HardwareUnavailable::Kind::HostIoSuspended};
    }
    auto resolved = resolve_route_channel(*target.handles.channel_cell, *target.handles.inventory_channels, target.route);
    if (!resolved) return HardwareUnavailable{HardwareUnavailable::Kind::NoInventoryChannel};
    return std::move(*resolved);
}

void request_receiver_rescan(const HardwareContext& context) {
    if (context.inventory_refresh->is_poisoned()) {
        log::warn(kOrchestratorTarget, "inventory refresh handle poisoned — receiver rescan skipped");
        return;
    }
    auto refresh = context.inventory_refresh->read();
    if (!*refresh) return;
    // Copies the sender, because the guard gives read access to the stored one.
    auto sender = **refresh;
    (void)sender.try_send(std::monostate{});  // full or closed: a hint, dropped silently
}

}  // namespace quilmet::agent_core::hardware
