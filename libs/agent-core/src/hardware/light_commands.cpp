/*
 * Turns light settings into commands and writes them to a device, one writer per route at a time.
 * Both entry paths take the route's lock and then call apply_light_to_route, which takes no lock
 * itself. One path sends a whole group of settings if its stamp is still current; the other sends
 * a single command after cancelling the route's pending write.
 */
#include "quilmet/agent-core/hardware/light_commands.hpp"

#include <utility>

#include "quilmet/agent-core/hardware/deadline.hpp"
#include "quilmet/agent-core/hardware/light.hpp"
#include "quilmet/device/write/litra.hpp"

namespace quilmet::agent_core::hardware {

namespace {

using core::CoreError;
using core::hid::DeviceRoute;
using core::hid::LightCommand;

CoreError device_not_found() { return CoreError::DeviceNotFound{}; }

}  // namespace

// The order is power, brightness, temperature, and a part the light lacks is left out. With all
// three capabilities, enabled true, brightness 40 and no temperature set, the result is two
// commands: power on, then 40 percent.
std::vector<LightCommand> light_commands_for(const core::config::LightSettings& settings,
                                             const core::config::LightCapabilities& capabilities) {
    std::vector<LightCommand> commands;
    if (capabilities.power) commands.push_back({LightCommand::Power{settings.enabled}});
    if (capabilities.brightness) commands.push_back({LightCommand::BrightnessPercent{settings.brightness_percent}});
    if (capabilities.temperature && settings.temperature_kelvin) {
        commands.push_back({LightCommand::TemperatureKelvin{*settings.temperature_kelvin}});
    }
    return commands;
}

// True means every command was written; false means the stamp was outdated or device I/O was
// suspended. The first failing command ends the group with its error.
asio::awaitable<Result<bool, CoreError>> apply_raw_litra_command(const HardwareContext& context,
                                                                 const DeviceRoute& route,
                                                                 const core::config::LightSettings& settings,
                                                                 const core::config::LightCapabilities& capabilities,
                                                                 const LightGeneration& counter, std::uint64_t stamp) {
    const LightWriteLock lock = light_write_lock_for(route);
    auto locking = lock.lock();
    LightWriteGuard guard = co_await std::move(locking);
    // Compared only once the lock is held, since the counter may have moved on while this write
    // was queued.
    if (counter->load(std::memory_order_acquire) != stamp) co_return false;
    for (const auto& command : light_commands_for(settings, capabilities)) {
        // Repeated before each command, so a suspension midway stops the rest, while commands
        // already written stay in effect.
        if (!runtime::device_io_resumed_now(context.device_io)) co_return false;
        auto write = apply_light_to_route(context, route, command);
        auto written = co_await std::move(write);
        if (!written) co_return err(std::move(written).error());
    }
    co_return true;
}

asio::awaitable<LightResult> apply_light_command(HardwareContext context, DeviceRoute route, LightCommand command) {
    cancel_pending_light_write(route);
    auto write = write_light_locked(context, route, command);
    co_return co_await std::move(write);
}

asio::awaitable<LightResult> write_light_locked(const HardwareContext& context, const DeviceRoute& route,
                                                const LightCommand& command) {
    // Tested before the lock to avoid queueing in vain, and again after it because the wait may
    // have spanned a suspension.
    if (!runtime::device_io_resumed_now(context.device_io)) co_return err(device_not_found());
    const LightWriteLock lock = light_write_lock_for(route);
    auto locking = lock.lock();
    LightWriteGuard guard = co_await std::move(locking);
    if (!runtime::device_io_resumed_now(context.device_io)) co_return err(device_not_found());
    auto write = apply_light_to_route(context, route, command);
    co_return co_await std::move(write);
}

// Callers hold the route's lock across this call. An unsupported route is reported before a
// missing backend.
asio::awaitable<LightResult> apply_light_to_route(const HardwareContext& context, const DeviceRoute& route,
                                                  const LightCommand& command) {
    const auto model = device::write::litra_model_for_route(route);
    if (!model) co_return err(CoreError(CoreError::LightUnsupported{"raw_hid_route"}));
    if (!context.hid_backend) co_return err(device_not_found());  // a context that reaches no HID node
    const runtime::Clock& clock = *context.clock;
    auto write = device::write::write_litra_command(context.hid_backend, route, *model, command, clock);
    // The deadline covers the device write alone; time spent waiting for the lock does not count.
    auto bounded = with_device_deadline(clock, core::HidppOperation::Light, std::move(write));
    co_return co_await std::move(bounded);
}

}  // namespace quilmet::agent_core::hardware
