#pragma once
// The device writes the orchestrator starts, behind one small interface: each call returns at
// once and the write reports only to the log. The state holds the real starters; tests hold a
// recorder of what was started with which values.

#include <cstdint>
#include <memory>
#include <optional>

#include "quilmet/agent-core/hardware/context.hpp"
#include "quilmet/core/config/identity.hpp"
#include "quilmet/core/config/lighting.hpp"
#include "quilmet/core/error.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/core/hid/smartshift.hpp"
#include "quilmet/device/write/hires_wheel.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::agent_core::orchestrator {

// What a device forgets when it loses power; at least one is present.
struct VolatileSettings {
    std::optional<device::write::WheelModeChange> wheel_change;
    std::optional<std::uint16_t> dpi;
    std::optional<core::hid::SmartShift> smartshift;
    friend bool operator==(const VolatileSettings&, const VolatileSettings&) = default;
};

class DeviceWriteStarters {
public:
    virtual ~DeviceWriteStarters() = default;
    // Resolves the device now; DEBUG "volatile reapply skipped" when it is not available.
    virtual void start_volatile_reapply(const hardware::HardwareContext& context, const core::hid::DeviceRoute& route,
                                        VolatileSettings settings) = 0;
    virtual void start_wheel_mode_write(const hardware::HardwareContext& context, const core::hid::DeviceRoute& route,
                                        device::write::WheelModeChange change) = 0;
    virtual void write_fn_lock(const hardware::HardwareContext& context, const core::hid::DeviceRoute& route,
                               bool on) = 0;
    // The error when the lighting work could not be started.
    virtual Result<void, core::CoreError> start_keyboard_lighting(const hardware::HardwareContext& context,
                                                                  const core::hid::DeviceRoute& route,
                                                                  const core::config::Lighting& lighting) = 0;
    virtual void submit_light_write(const hardware::HardwareContext& context, const core::hid::DeviceRoute& route,
                                    core::config::LightSettings settings,
                                    core::config::LightCapabilities capabilities) = 0;
};

// The background writes, the lighting worker and the light workers.
std::shared_ptr<DeviceWriteStarters> background_write_starters();

}  // namespace quilmet::agent_core::orchestrator
