/*
 * Implements DeviceWriteStarters by passing a hardware context and a route on to the hardware
 * functions, mostly as a ready-made hardware target. The class holds no state of its own, so one
 * shared instance serves all callers. Apart from keyboard lighting, the calls return nothing, so a
 * caller can't tell from them whether a write was started.
 */
#include "quilmet/agent-core/orchestrator/write_starters.hpp"

#include <utility>
#include <variant>

#include "quilmet/agent-core/hardware/background.hpp"
#include "quilmet/agent-core/hardware/keyboard_lighting.hpp"
#include "quilmet/agent-core/hardware/light_workers.hpp"
#include "quilmet/agent-core/hardware/writes.hpp"
#include "quilmet/device/write/smartshift.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent_core::orchestrator {

namespace {

class BackgroundWriteStarters final : public DeviceWriteStarters {
public:
    void start_volatile_reapply(const hardware::HardwareContext& context, const core::hid::DeviceRoute& route,
                                VolatileSettings settings) override {
        auto target = hardware::hardware_target_for_device(context, route);
        // Resolved before the job is built: an unavailable device ends here with a debug line, and
        // no reapply is started.
        auto resolved = hardware::resolve_hardware_target(target);
        if (const auto* unavailable = std::get_if<hardware::HardwareUnavailable>(&resolved)) {
            log::debug(hardware::kHardwareTarget, "volatile reapply skipped",
                       {{"route", core::hid::fmt_device_route(route)},
                        {"reason", hardware::fmt_hardware_unavailable(*unavailable)}});
            return;
        }
        // The handles are moved out of target only now, because resolving still needed it whole.
        // The index comes from the route, not from the resolved device.
        hardware::VolatileReapplyJob job{
            .device_io = std::move(target.handles.device_io),
            .device = std::move(std::get<hardware::ResolvedDevice>(resolved)),
            .receiver_access = std::move(target.handles.receiver_access),
            .wheel_change = std::move(settings.wheel_change),
            .dpi = settings.dpi,
            .index = core::hid::route_device_index(route),
            .smartshift = std::nullopt,
        };
        // The config form has to be converted first; without a setting the job keeps its empty
        // smartshift.
        if (settings.smartshift) job.smartshift = device::write::smartshift_status_from_config(*settings.smartshift);
        hardware::start_volatile_reapply(std::move(job));
    }

    void start_wheel_mode_write(const hardware::HardwareContext& context, const core::hid::DeviceRoute& route,
                                device::write::WheelModeChange change) override {
        hardware::start_wheel_mode_write(hardware::hardware_target_for_device(context, route), std::move(change));
    }

    // Hands on the context and route unchanged, as submit_light_write does, whereas the wheel mode
    // and lighting calls build the target here.
    void write_fn_lock(const hardware::HardwareContext& context, const core::hid::DeviceRoute& route,
                       bool on) override {
        hardware::write_fn_lock(context, route, on);
    }

    Result<void, core::CoreError> start_keyboard_lighting(const hardware::HardwareContext& context,
                                                          const core::hid::DeviceRoute& route,
                                                          const core::config::Lighting& lighting) override {
        auto handle = hardware::start_rgb_lighting_worker(hardware::hardware_target_for_device(context, route), lighting);
        // Only a failure to start the worker reaches the caller. What goes wrong after the detach
        // below is not returned.
        if (!handle) return err(std::move(handle).error());
        // Nobody waits for the outcome; the work goes on by itself.
        device::write::detach_lighting_transaction(std::move(*handle));
        return ok;
    }

    void submit_light_write(const hardware::HardwareContext& context, const core::hid::DeviceRoute& route,
                            core::config::LightSettings settings,
                            core::config::LightCapabilities capabilities) override {
        hardware::submit_light_write(context, route, settings, capabilities);
    }
};

}  // namespace

std::shared_ptr<DeviceWriteStarters> background_write_starters() {
    // Created on the first call, which C++ makes thread-safe for a local static. The static keeps
    // its own reference, so the object outlives callers that drop theirs.
    static const auto starters = std::make_shared<BackgroundWriteStarters>();
    return starters;
}

}  // namespace quilmet::agent_core::orchestrator
