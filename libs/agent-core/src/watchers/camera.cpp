/*
 * Polls whether any video device is running and reports changes to a channel. The probe lists the
 * devices and asks each one in turn, giving true, false or an error code. The watcher loop
 * compares each result with the last reported state, sends a report only on a change, and asks for
 * two idle polls in a row before an active camera is called inactive. It ends when a report can no
 * longer be delivered.
 */
#include "quilmet/agent-core/watchers/camera.hpp"

#include <optional>
#include <vector>

#include "quilmet/platform/camera.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::watchers {

namespace {

// Stands for failures that have no status of their own: no camera interface, or a reply of the
// wrong size.
constexpr std::int32_t kUnexpectedSize = -1;
constexpr std::uint32_t kIdSize = sizeof(platform::CMIOObjectID);

constexpr platform::CMIOObjectPropertyAddress address_of(platform::CMIOObjectPropertySelector selector) {
    return {selector, platform::kCMIOObjectPropertyScopeGlobal, platform::kCMIOObjectPropertyElementMain};
}

enum class CameraState : std::uint8_t { Unreported, Active, Inactive };

}  // namespace

// One running device is enough for true. False needs at least one device that answered and none
// that is running; if no device answered, the last error is returned.
CameraProbe probe_camera_in_use() {
    auto camera = platform::Installed<platform::Camera>::get();
    if (!camera) return err(kUnexpectedSize);
    constexpr auto devices_address = address_of(platform::kCMIOHardwarePropertyDevices);
    std::uint32_t size = 0;
    if (auto status = camera->get_property_data_size(platform::kCMIOObjectSystemObject, devices_address, 0, nullptr,
                                                     size);
        status != platform::kCMIOHardwareNoError) {
        return err(status);
    }
    // The byte count must be a whole number of ids: with 4-byte ids, 8 bytes are two devices and 6
    // are an error.
    if (size % kIdSize != 0) return err(kUnexpectedSize);
    if (size == 0) return false;  // no video device

    std::vector<platform::CMIOObjectID> devices(size / kIdSize, 0);
    std::uint32_t used = 0;
    if (auto status = camera->get_property_data(platform::kCMIOObjectSystemObject, devices_address, 0, nullptr, size,
                                                used, devices.data());
        status != platform::kCMIOHardwareNoError) {
        return err(status);
    }
    // The list may have shrunk between the two calls, so the count actually written decides how
    // many ids are valid. More bytes than the buffer holds cannot be a valid answer.
    if (used == 0 || used % kIdSize != 0 || used > size) return err(kUnexpectedSize);
    devices.resize(used / kIdSize);

    constexpr auto running_address = address_of(platform::kCMIODevicePropertyDeviceIsRunningSomewhere);
    bool answered = false;
    std::int32_t last_error = kUnexpectedSize;
    for (const auto device : devices) {
        std::uint32_t running = 0;
        std::uint32_t written = 0;
        const auto status =
            camera->get_property_data(device, running_address, 0, nullptr, sizeof(running), written, &running);
        if (status != platform::kCMIOHardwareNoError) {
            // One failing device does not end the probe, as a later one may still be running.
            last_error = status;
        } else if (written != sizeof(running)) {
            last_error = kUnexpectedSize;
        } else if (running != 0) {
            return true;
        } else {
            answered = true;
        }
    }
    if (answered) return false;
    return err(last_error);
}

void run_camera_watcher(runtime::UnboundedSender<bool> reports, runtime::Duration interval,
                        const runtime::Clock& clock) {
    CameraState state = CameraState::Unreported;
    bool pending_idle = false;
    // Records the state before sending and returns false once the receiver is gone, which tells
    // the loop to exit.
    auto report = [&](bool active) {
        state = active ? CameraState::Active : CameraState::Inactive;
        log::info(kCameraTarget, "camera usage state changed", {{"active", active}});
        if (reports.send(active)) return true;
        log::debug(kCameraTarget, "camera watcher receiver dropped — exiting");
        return false;
    };
    for (;;) {
        const CameraProbe probe = probe_camera_in_use();
        if (!probe) {
            log::warn(kCameraTarget, "camera state probe failed — retaining last state", {{"error", probe.error()}});
            // A failed probe breaks the idle streak: idle, error, idle does not report inactive,
            // but a further idle does.
            pending_idle = false;
        } else if (*probe) {
            pending_idle = false;
            if (state != CameraState::Active && !report(true)) return;
        } else if (state == CameraState::Unreported) {
            // The first known state is reported at once, even if idle, so the receiver gets a
            // starting value.
            if (!report(false)) return;
        } else if (state == CameraState::Active) {
            if (!pending_idle) {
                pending_idle = true;  // idle once: wait for a second idle poll
            } else {
                pending_idle = false;
                if (!report(false)) return;
            }
        }
        clock.sleep_for(interval);
    }
}

}  // namespace quilmet::agent_core::watchers
