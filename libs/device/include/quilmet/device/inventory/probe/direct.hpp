#pragma once
// The probe of a node without a receiver subscription: a device attached over Bluetooth or USB,
// or another HID++ interface of such a device or of a receiver. Its features are walked through
// the probe cache at index 0xFF, under the node's key. A recognised device comes back as a
// receiver without a uid holding one device in slot 0xFF.

#include <asio/awaitable.hpp>

#include <memory>
#include <string_view>
#include <vector>

#include "quilmet/core/hid/inventory.hpp"
#include "quilmet/device/inventory/event_listener.hpp"
#include "quilmet/device/inventory/probe_records.hpp"
#include "quilmet/hid/node.hpp"
#include "quilmet/hid/probe_cache/cache.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::device {

inline constexpr std::string_view kDirectProbeTarget = "quilmet_device::inventory::probe::direct";

// What every node probe yields.
struct NodeProbeResult {
    std::vector<CacheUpdate> cache_updates;
    std::optional<core::hid::ReceiverInfo> live;
    NodeOutcome outcome = NodeOutcome::ProbeFailed;
};

// The marketing name when it holds more than white space (kept as it is), else the OS name.
std::string direct_device_name(const std::optional<std::string>& marketing_name, const std::string& os_name);

asio::awaitable<NodeProbeResult> probe_direct_device(hid::HidNodeInfo candidate,
                                                     std::shared_ptr<hidpp::HidppChannel> channel,
                                                     std::shared_ptr<ChannelEventListener> listener,
                                                     const hid::ProbeCache& cache, runtime::Instant started);

}  // namespace quilmet::device
