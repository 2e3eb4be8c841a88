#pragma once
// What wheel mode the configuration asks of one listed device, and the key under which a
// device's current link finds its overrides. Both pure: the inventory application and every
// reload use them to decide what the wheel writes send.

#include <optional>
#include <string>

#include "quilmet/agent-core/orchestrator/devices.hpp"
#include "quilmet/core/config/device_entry.hpp"
#include "quilmet/device/write/hires_wheel.hpp"

namespace quilmet::agent_core::orchestrator {

// None without capabilities. A device without a configuration entry gets Inversion(false)
// when its wheel can invert, else nothing. Link overrides win field by field; without
// hires_wheel the resolution is ignored.
std::optional<device::write::WheelModeChange> wheel_mode_change_for_device(const core::config::DeviceEntries& devices,
                                                                          const DeviceEntry& entry);

// "direct:{vid}:{pid}" for a direct route (no identity part), else the route key text.
std::string link_key_for_entry(const DeviceEntry& entry);

}  // namespace quilmet::agent_core::orchestrator
