#pragma once
// Arming a capture session: open the device behind its route, divert the planned controls the
// device can divert, one by one, and divert the thumb wheel. Each control's reporting is recorded
// before it is written, so a failed write still leaves a record for the restore.

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quilmet/device/reprog_controls.hpp"
#include "quilmet/device/session/capture_state.hpp"
#include "quilmet/device/thumbwheel.hpp"
#include "quilmet/hidpp/device.hpp"
#include "quilmet/hidpp/reprog_controls.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::device {

inline constexpr std::string_view kGestureArmTarget = "quilmet_device::session::gesture::arm";

// The controls that act together as the DPI toggle.
inline constexpr std::array<std::uint16_t, 3> DPI_BUTTON_CIDS{0x00C4, 0x00ED, 0x00FD};

using ControlButton = std::pair<std::uint16_t, Button>;

// The capture part of a device's capture plan entry.
struct CaptureControlsPlan {
    std::vector<std::uint16_t> gesture_cids;              // gesture sources, armed with raw XY
    std::vector<ControlButton> native_gesture_controls;   // gesture buttons, divert and raw XY
    std::vector<ControlButton> diverted_controls;         // plain buttons, divert only
    bool divert_thumbwheel = false;
};

// A control's reporting as read before the session diverted it, and the id the session asked for
// (the one the restore writes to).
struct CaptureRestoreRecord {
    ControlReporting reporting;
    std::uint16_t cid = 0;
    friend bool operator==(const CaptureRestoreRecord&, const CaptureRestoreRecord&) = default;
};

struct ArmedControls {
    std::vector<std::uint16_t> gesture_sources;
    std::vector<ControlButton> gesture_buttons;
    std::vector<std::uint16_t> dpi_buttons;
    std::vector<ControlButton> buttons;
    std::vector<CaptureRestoreRecord> restore_records;  // in the order the controls were read
    std::optional<ThumbwheelCapture> thumbwheel;
    std::optional<hidpp::ReprogControlsArc> reprog_controls;
    std::shared_ptr<SharedForwarderState> forwarder_state;  // added by the session after arming

    bool nothing_armed() const {
        return gesture_sources.empty() && gesture_buttons.empty() && dpi_buttons.empty() && buttons.empty() &&
               !thumbwheel.has_value();
    }
};

// The HID++ device at the route's index on the target's channel; DeviceUnreachable when it does
// not answer.
asio::awaitable<Result<hidpp::Device, CaptureError>> open_capture_device(const CaptureTarget& target);

// The index of a feature on the device, nothing when it is not listed; a failed lookup is the
// session's Hidpp error.
asio::awaitable<Result<std::optional<std::uint8_t>, CaptureError>> lookup_capture_feature(hidpp::Device& device,
                                                                                          std::uint16_t feature_id);

// Every control the device lists, in index order; the first failure ends it.
asio::awaitable<Result<std::vector<ControlInfo>, CaptureError>> list_reprog_controls(hidpp::FeatureHandle handle);

// Reads the control's reporting, records it, then diverts it keeping its remap as read.
asio::awaitable<Result<void, CaptureError>> arm_capture_control(hidpp::FeatureHandle handle,
                                                                std::vector<CaptureRestoreRecord>& records,
                                                                std::uint16_t cid, bool raw_xy);

// Fills `armed` in place; whatever was armed before a failure stays recorded there.
asio::awaitable<Result<void, CaptureError>> arm_planned_controls(hidpp::Device& device, const CaptureTarget& target,
                                                                 std::uint8_t device_index,
                                                                 const CaptureControlsPlan& plan,
                                                                 ArmedControls& armed);

}  // namespace quilmet::device
