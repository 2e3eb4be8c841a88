#pragma once
// Writing Litra lights under the device's light write lock: a worker's re-apply of a light's
// settings as a short list of commands, and a client's single manual command, which first makes
// the device's queued re-applies stale. Lock order: the light write lock, then the Litra route
// registry and the route lock inside each command.

#include <asio/awaitable.hpp>

#include "quilmet/agent-core/hardware/context.hpp"
#include "quilmet/agent-core/hardware/light_workers.hpp"
#include "quilmet/core/config/identity.hpp"
#include "quilmet/core/config/lighting.hpp"
#include "quilmet/core/error.hpp"
#include "quilmet/core/hid/inventory.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::agent_core::hardware {

using LightResult = Result<void, core::CoreError>;

// The settings as commands, in this order: Power (with `power`), BrightnessPercent (with a
// brightness range), TemperatureKelvin (with a temperature range and a temperature set).
std::vector<core::hid::LightCommand> light_commands_for(const core::config::LightSettings& settings,
                                                        const core::config::LightCapabilities& capabilities);

// Under the light write lock: false without writing when the counter has left `stamp`; then each
// command, false when device I/O is found suspended before it, each under its own 5 s. The first
// error ends the list (commands written before stay written). True once every command is out.
asio::awaitable<Result<bool, core::CoreError>> apply_raw_litra_command(
    const HardwareContext& context, const core::hid::DeviceRoute& route, const core::config::LightSettings& settings,
    const core::config::LightCapabilities& capabilities, const LightGeneration& counter, std::uint64_t stamp);

// A client's command: cancels the device's pending light writes (even when the command then
// fails), then writes under the light write lock.
asio::awaitable<LightResult> apply_light_command(HardwareContext context, core::hid::DeviceRoute route,
                                                 core::hid::LightCommand command);

// The gate (DeviceNotFound), the lock without a bound, the gate again, then the write.
asio::awaitable<LightResult> write_light_locked(const HardwareContext& context, const core::hid::DeviceRoute& route,
                                                const core::hid::LightCommand& command);

// LightUnsupported("raw_hid_route") for a route that is not a Litra light, without any I/O;
// otherwise the Litra write under the 5 s device deadline (RequestTimedOut { Light }). A context
// without a HID backend finds no device (DeviceNotFound).
asio::awaitable<LightResult> apply_light_to_route(const HardwareContext& context, const core::hid::DeviceRoute& route,
                                                  const core::hid::LightCommand& command);

}  // namespace quilmet::agent_core::hardware
