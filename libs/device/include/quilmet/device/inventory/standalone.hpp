#pragma once
// Litra lights enter the inventory beside the HID++ probe: picked out of the plain HID node list
// and given a fixed identity (driver "litra", a model text per product, kind light, fixed light
// capabilities).

#include <asio/awaitable.hpp>

#include <memory>
#include <vector>

#include "quilmet/core/hid/inventory.hpp"
#include "quilmet/hid/backend.hpp"
#include "quilmet/hid/node.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::device {

// One record per Litra interface (vendor 0x046D, product 0xC900 or 0xC901, usage page 0xFF43,
// usage 0x0202), in list order; nothing merged or removed.
std::vector<core::hid::StandaloneDevice> detect_litra_lights(std::vector<hid::HidNodeInfo> nodes);

// The backend's node list, then the lights among it; the enumeration's error unchanged.
asio::awaitable<Result<std::vector<core::hid::StandaloneDevice>, hid::NodeIoError>> detect_standalone_devices(
    std::shared_ptr<hid::HidBackend> backend);

}  // namespace quilmet::device
