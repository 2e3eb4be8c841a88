#pragma once
// The properties of one HID device, one record per (usage page, usage) pair it declares.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quilmet/korvane/registry_entry_id.hpp"
#include "quilmet/korvane/transport_error.hpp"
#include "quilmet/platform/hid.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::korvane {

struct DeviceInfoRecord {
    std::string name;
    std::optional<std::string> manufacturer;
    std::optional<std::string> serial_number;
    RegistryEntryId registry_entry_id;
    std::uint16_t product_id = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t usage_id = 0;
    std::uint16_t usage_page = 0;
    friend bool operator==(const DeviceInfoRecord&, const DeviceInfoRecord&) = default;
};

// Primary pair first, then every "DeviceUsagePairs" entry that differs from it, in array order.
Result<std::vector<DeviceInfoRecord>, TransportError> read_device_info(platform::Hid& hid,
                                                                       platform::HidDeviceRef device);

}  // namespace quilmet::korvane
