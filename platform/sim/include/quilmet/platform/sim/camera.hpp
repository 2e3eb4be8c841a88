#pragma once
// The stand-in camera area: the system object (1) lists the video devices a test sets, and each
// device answers whether it is running somewhere. Faults are scripted per call: the device list's
// size query and read can fail with a status or report a size or byte count of the test's choice,
// and each device can fail its read or report a byte count other than 4. Addresses other than the
// global scope and main element, or unknown objects and selectors, fail as the platform would.
// Every call is recorded ("CMIOObjectGetPropertyDataSize", "CMIOObjectGetPropertyData") with the
// object, the selector and scope as their four-character codes, the element, and the sizes.

#include <mutex>
#include <optional>
#include <vector>

#include "quilmet/platform/camera.hpp"
#include "quilmet/platform/sim/call_log.hpp"

namespace quilmet::platform::sim {

struct SimCameraDevice {
    CMIOObjectID id = 0;
    std::uint32_t running = 0;             // the value read, not 0: in use
    OSStatus status = kCMIOHardwareNoError;  // of its 'gone' read
    std::uint32_t bytes = 4;               // reported written by a successful read
};

struct SimCameraList {
    OSStatus size_status = kCMIOHardwareNoError;
    std::optional<std::uint32_t> size;  // reported instead of 4 per device
    OSStatus read_status = kCMIOHardwareNoError;
    std::optional<std::uint32_t> bytes;  // reported written instead of what was written
};

class SimCamera final : public Camera {
public:
    // --- test controls
    void set_devices(std::vector<SimCameraDevice> devices);
    void set_list(SimCameraList list);
    CallLog& calls() { return calls_; }

    // --- Camera
    OSStatus get_property_data_size(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                                    std::uint32_t qualifier_size, const void* qualifier,
                                    std::uint32_t& data_size) override;
    OSStatus get_property_data(CMIOObjectID object, const CMIOObjectPropertyAddress& address,
                               std::uint32_t qualifier_size, const void* qualifier, std::uint32_t data_size,
                               std::uint32_t& data_used, void* data) override;

private:
    std::mutex mutex_;
    std::vector<SimCameraDevice> devices_;
    SimCameraList list_;
    CallLog calls_;
};

}  // namespace quilmet::platform::sim
