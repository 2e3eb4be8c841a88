/*
 * Answers CoreMediaIO property queries from a configured device list instead of real cameras. The
 * system object reports the list of device ids, and a device reports whether it is running
 * somewhere; other selectors, scopes or elements give an error status. As with the real API, a
 * caller asks for the size first and then reads the data. Statuses and sizes can be overridden to
 * play a misbehaving system.
 */
#include "quilmet/platform/sim/camera.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace quilmet::platform::sim {

namespace {

// Turns a four-character code into text, highest byte first: 0x676C6F62 becomes "glob".
std::string code_text(std::uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) text.push_back(static_cast<char>((code >> shift) & 0xFF));
    return text;
}

std::string address_text(CMIOObjectID object, const CMIOObjectPropertyAddress& address, std::uint32_t qualifier_size) {
    return fmt::format("object={} selector={} scope={} element={} qualifier={}", object, code_text(address.selector),
                       code_text(address.scope), address.element, qualifier_size);
}

bool global_main(const CMIOObjectPropertyAddress& address) {
    return address.scope == kCMIOObjectPropertyScopeGlobal && address.element == kCMIOObjectPropertyElementMain;
}

}  // namespace

void SimCamera::set_devices(std::vector<SimCameraDevice> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
}

void SimCamera::set_list(SimCameraList list) {
    std::lock_guard lock(mutex_);
    list_ = list;
}

// Serves only the device list of the system object. On an error status data_size is left
// untouched.
OSStatus SimCamera::get_property_data_size(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                           std::uint32_t qualifier_size, const void*, std::uint32_t& data_size) {
    calls_.record("CMIOObjectGetPropertyDataSize", address_text(object, address, qualifier_size));
    std::lock_guard lock(mutex_);
    if (object != kCMIOObjectSystemObject) return kCMIOHardwareBadObjectError;
    if (address.selector != kCMIOHardwarePropertyDevices || !global_main(address)) {
        return kCMIOHardwareUnknownPropertyError;
    }
    if (list_.size_status != kCMIOHardwareNoError) return list_.size_status;
    // The override may disagree with devices_, as when the list changes between the size query and
    // the read.
    data_size = list_.size.value_or(static_cast<std::uint32_t>(devices_.size() * sizeof(CMIOObjectID)));
    return kCMIOHardwareNoError;
}

OSStatus SimCamera::get_property_data(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                      std::uint32_t qualifier_size, const void*, std::uint32_t data_size,
                                      std::uint32_t& data_used, void* data) {
    calls_.record("CMIOObjectGetPropertyData",
                  fmt::format("{} size={}", address_text(object, address, qualifier_size), data_size));
    std::lock_guard lock(mutex_);
    if (object == kCMIOObjectSystemObject) {
        if (address.selector != kCMIOHardwarePropertyDevices || !global_main(address)) {
            return kCMIOHardwareUnknownPropertyError;
        }
        if (list_.read_status != kCMIOHardwareNoError) return list_.read_status;
        std::vector<CMIOObjectID> ids;
        for (const auto& device : devices_) ids.push_back(device.id);
        // Copies whole ids only and never more than fit: with 4-byte ids and a 10-byte buffer, two
        // ids or 8 bytes are written.
        const auto written = std::min<std::size_t>(data_size / sizeof(CMIOObjectID), ids.size()) * sizeof(CMIOObjectID);
        if (written != 0) std::memcpy(data, ids.data(), written);
        // The reported size can be overridden separately; the bytes really copied stay as computed
        // above.
        data_used = list_.bytes.value_or(static_cast<std::uint32_t>(written));
        return kCMIOHardwareNoError;
    }
    auto device = std::find_if(devices_.begin(), devices_.end(), [&](const auto& d) { return d.id == object; });
    if (device == devices_.end()) return kCMIOHardwareBadObjectError;
    if (address.selector != kCMIODevicePropertyDeviceIsRunningSomewhere || !global_main(address)) {
        return kCMIOHardwareUnknownPropertyError;
    }
    if (device->status != kCMIOHardwareNoError) return device->status;
    // Checked before the copy, which always writes four bytes to data.
    if (data_size < sizeof(std::uint32_t)) return kCMIOHardwareBadPropertySizeError;
    std::memcpy(data, &device->running, sizeof(std::uint32_t));
    data_used = device->bytes;
    return kCMIOHardwareNoError;
}

}  // namespace quilmet::platform::sim
