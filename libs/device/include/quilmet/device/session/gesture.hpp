#pragma once
// The gesture capture session of one pointer device: resolve its channel, open it, arm the
// planned controls and the thumb wheel, report the wheel's direction, then run the control
// capture loop until it ends. Every path that armed anything restores it.
//
// The session must be ended through its stop signal: a session whose task is destroyed
// part-way writes nothing back to the device.

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "quilmet/device/session/arm.hpp"
#include "quilmet/device/session/capture_loop.hpp"
#include "quilmet/device/session/restore.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::device {

asio::awaitable<CaptureSessionResult> run_gesture_capture_session(core::hid::DeviceRoute route,
                                                                  CaptureControlsPlan plan, CaptureInputSender inputs,
                                                                  CaptureResources resources);

}  // namespace quilmet::device
