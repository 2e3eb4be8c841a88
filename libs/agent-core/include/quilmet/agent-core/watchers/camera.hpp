#pragma once
// The camera watcher: polls whether any camera is in use by any process and reports each change
// (the first successful poll always). Going idle is reported only on the second idle poll in a row;
// a failed poll keeps the last state.

#include <cstdint>
#include <string_view>

#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::agent_core::watchers {

inline constexpr std::string_view kCameraTarget = "quilmet_agent_core::watchers::camera";

// In use, or the failing call's status (-1 for an answer of an unexpected size).
using CameraProbe = Result<bool, std::int32_t>;

// Lists the system's video devices and asks each, in order, whether it is running somewhere.
CameraProbe probe_camera_in_use();

// Returns only when a report cannot be delivered because the receiver is gone.
void run_camera_watcher(runtime::UnboundedSender<bool> reports, runtime::Duration interval,
                        const runtime::Clock& clock = runtime::real_clock());

}  // namespace quilmet::agent_core::watchers
