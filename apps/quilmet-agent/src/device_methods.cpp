/*
 * Answers device requests by turning a route into a hardware target, running one operation on it
 * and wrapping the result in the response record. Most handlers give run_device_operation an
 * operation tag and a callback, which receives the resolved device and does the protocol work.
 * Errors travel inside the response as results. Fn-lock writes also carry a stamp so that an
 * outdated one can be recognised. Lighting goes through a worker and light commands through their
 * own path, where a manual power change is also recorded in the orchestrator state under its
 * mutex.
 */
#include "quilmet/agent/device_methods.hpp"

#include <fmt/format.h>

#include "quilmet/agent-core/hardware/keyboard_lighting.hpp"
#include "quilmet/agent-core/hardware/light_commands.hpp"
#include "quilmet/agent-core/hardware/operation.hpp"
#include "quilmet/device/write/backlight.hpp"
#include "quilmet/device/write/dpi.hpp"
#include "quilmet/device/write/fn_lock.hpp"
#include "quilmet/device/write/hires_wheel.hpp"
#include "quilmet/device/write/lighting/worker.hpp"
#include "quilmet/device/write/smartshift.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent::server {

namespace {

using agent_core::hardware::hardware_target_for_device;
using agent_core::hardware::hardware_target_for_fn_lock;
using agent_core::hardware::ResolvedDevice;
using agent_core::hardware::run_device_operation;
using core::CoreError;
using Op = core::HidppOperation;
namespace write = device::write;

template <class T>
using DeviceResult = Result<T, CoreError>;

ipc::FnLockState wire_fn_lock(const write::FnLockState& state) {
    return ipc::FnLockState{state.on, state.default_on};
}

// The verified write's result is passed on unchanged, so a failed verification reaches the client
// as this method's error.
asio::awaitable<DeviceResult<void>> set_dpi_on(ResolvedDevice device, std::uint16_t dpi) {
    auto write = write::write_dpi_verified(std::move(device), dpi);
    co_return co_await std::move(write);
}

asio::awaitable<DeviceResult<ipc::DpiReading>> read_dpi_on(ResolvedDevice device) {
    auto reading = write::read_dpi_capabilities(std::move(device));
    auto read = co_await std::move(reading);
    if (!read) co_return err(std::move(read).error());
    co_return ipc::DpiReading{read->dpi, std::move(read->supported)};
}

// Runs three dependent steps: open the device, resolve the SmartShift feature on it, then read its
// state. The first failure ends the chain and its error becomes the reply. The raw status is
// converted to the wire setting only after all three succeed.
asio::awaitable<DeviceResult<ipc::SmartShift>> read_smartshift_on(ResolvedDevice device) {
    auto open = write::open_write_device(std::move(device.channel), device.device_index);
    auto opened = co_await std::move(open);
    if (!opened) co_return err(std::move(opened).error());
    auto feature = co_await write::resolve_smartshift_feature(*opened);
    if (!feature) co_return err(std::move(feature).error());
    auto reading = write::read_smartshift_state(*feature);
    auto state = co_await std::move(reading);
    if (!state) co_return err(std::move(state).error());
    co_return write::smartshift_config_from_status(*state);
}

asio::awaitable<DeviceResult<void>> set_smartshift_on(ResolvedDevice device, ipc::SmartShift setting) {
    // Copied out first because the index is needed twice, for opening the device and again for
    // applying the setting, while the device's channel is moved away.
    const std::uint8_t index = device.device_index;
    auto open = write::open_write_device(std::move(device.channel), index);
    auto opened = co_await std::move(open);
    if (!opened) co_return err(std::move(opened).error());
    // The wire setting is converted to the device's status form here, the reverse of what
    // read_smartshift_on does with its reading.
    auto apply =
        write::apply_smartshift_config(*opened, index, write::smartshift_status_from_config(setting));
    co_return co_await std::move(apply);
}

// Follows the same open, resolve and read chain as read_smartshift_on, with the feature chosen by
// the template argument.
asio::awaitable<DeviceResult<ipc::WheelMode>> read_wheel_on(ResolvedDevice device) {
    auto open = write::open_write_device(std::move(device.channel), device.device_index);
    auto opened = co_await std::move(open);
    if (!opened) co_return err(std::move(opened).error());
    auto feature = co_await write::resolve_feature<hidpp::feature::HiResWheel>(*opened);
    if (!feature) co_return err(std::move(feature).error());
    auto reading = write::read_wheel_mode(*feature);
    auto mode = co_await std::move(reading);
    if (!mode) co_return err(std::move(mode).error());
    // Each field is reduced to two outcomes. Any resolution other than High is sent as false, and
    // any target other than Diverted is sent as Native.
    co_return ipc::WheelMode{
        mode->inverted ? ipc::WheelInversion::Inverted : ipc::WheelInversion::Normal,
        mode->resolution == write::WheelResolution::High,
        mode->target == write::WheelTarget::Diverted ? ipc::WheelTarget::Diverted : ipc::WheelTarget::Native};
}

asio::awaitable<DeviceResult<ipc::BacklightState>> read_backlight_on(ResolvedDevice device) {
    auto reading = write::read_backlight_state(std::move(device));
    auto read = co_await std::move(reading);
    if (!read) co_return err(std::move(read).error());
    co_return ipc::BacklightState{read->enabled, read->mode, read->status, read->level, read->level_count};
}

asio::awaitable<DeviceResult<ipc::FnLockState>> read_fn_lock_on(ResolvedDevice device) {
    auto reading = write::read_device_fn_lock(std::move(device));
    auto state = co_await std::move(reading);
    if (!state) co_return err(std::move(state).error());
    co_return wire_fn_lock(*state);
}

// Writes the fn-lock only if the stamp is still current. The reply is the state the write
// produced, or a fresh reading if the write was superseded.
asio::awaitable<DeviceResult<ipc::FnLockState>> set_fn_lock_on(
    ResolvedDevice device, agent_core::hardware::FnLockWriteRegistry::Stamp stamp, bool on) {
    // The device is passed without a move because the superseded branch below still needs it for
    // the read.
    auto write = write::write_fn_lock_if_current(stamp.slot, stamp.generation, device, on);
    auto outcome = co_await std::move(write);
    // Being overtaken is not an error for the client. It receives the state the device reports
    // now, which may differ from the value it asked for.
    if (outcome.is<write::FnLockWriteOutcome::Superseded>()) {
        auto read = read_fn_lock_on(std::move(device));
        co_return co_await std::move(read);
    }
    if (const auto* written = outcome.get_if<write::FnLockWriteOutcome::Written>()) {
        co_return wire_fn_lock(written->state);
    }
    if (const auto* failed = outcome.get_if<write::FnLockWriteOutcome::Failed>())
        co_return err(failed->error);
    // The conditional write never skips or times out on its own; the frame bounds it.
    co_return err(CoreError(CoreError::RequestTimedOut{Op::WriteFnLock}));
}

// The frame's reply as the method's response record.
template <class Response, class Awaitable>
asio::awaitable<Response> reply(Awaitable operation) {
    // Success and failure both go into the record, so callers of the handlers see errors as data
    // in the reply.
    auto result = co_await std::move(operation);
    co_return Response{std::move(result)};
}

}  // namespace

asio::awaitable<rs::SetDpi> handle_set_dpi(ServerHandles handles, rq::SetDpi request) {
    auto target = hardware_target_for_device(handles.hardware, request.route);
    // The value is captured by copy, so the callback does not depend on the request object when it
    // runs later.
    const std::uint16_t dpi = request.dpi;
    auto operation = run_device_operation(std::move(target), Op::WriteDpi, [dpi](ResolvedDevice device) {
        return set_dpi_on(std::move(device), dpi);
    });
    co_return co_await reply<rs::SetDpi>(std::move(operation));
}

asio::awaitable<rs::ReadDpi> handle_read_dpi(ServerHandles handles, rq::ReadDpi request) {
    auto target = hardware_target_for_device(handles.hardware, request.route);
    // A read needs nothing from the request beyond its route, so the plain function serves as the
    // callback.
    auto operation = run_device_operation(std::move(target), Op::ReadDpiCapabilities, read_dpi_on);
    co_return co_await reply<rs::ReadDpi>(std::move(operation));
}

asio::awaitable<rs::ReadSmartshift> handle_read_smartshift(ServerHandles handles,
                                                           rq::ReadSmartshift request) {
    auto target = hardware_target_for_device(handles.hardware, request.route);
    auto operation = run_device_operation(std::move(target), Op::ReadSmartShift, read_smartshift_on);
    co_return co_await reply<rs::ReadSmartshift>(std::move(operation));
}

asio::awaitable<rs::SetSmartshift> handle_set_smartshift(ServerHandles handles, rq::SetSmartshift request) {
    auto target = hardware_target_for_device(handles.hardware, request.route);
    // Copied out for the same reason as the DPI value: the callback may run after a suspension and
    // must own what it uses.
    ipc::SmartShift setting = request.setting;
    auto operation = run_device_operation(
        std::move(target), Op::WriteSmartShift,
        [setting](ResolvedDevice device) { return set_smartshift_on(std::move(device), setting); });
    co_return co_await reply<rs::SetSmartshift>(std::move(operation));
}

asio::awaitable<rs::ReadWheel> handle_read_wheel(ServerHandles handles, rq::ReadWheel request) {
    auto target = hardware_target_for_device(handles.hardware, request.route);
    auto operation = run_device_operation(std::move(target), Op::ReadWheelMode, read_wheel_on);
    co_return co_await reply<rs::ReadWheel>(std::move(operation));
}

asio::awaitable<rs::ReadBacklight> handle_read_backlight(ServerHandles handles, rq::ReadBacklight request) {
    auto target = hardware_target_for_device(handles.hardware, request.route);
    auto operation = run_device_operation(std::move(target), Op::ReadBacklight, read_backlight_on);
    co_return co_await reply<rs::ReadBacklight>(std::move(operation));
}

asio::awaitable<rs::ReadFnLock> handle_read_fn_lock(ServerHandles handles, rq::ReadFnLock request) {
    // Fn-lock requests resolve their target through a dedicated function, unlike the other device
    // reads. The write handler uses the same one, so both address the device in the same way.
    auto target = hardware_target_for_fn_lock(handles.hardware, request.route);
    auto operation = run_device_operation(std::move(target), Op::ReadFnLock, read_fn_lock_on);
    co_return co_await reply<rs::ReadFnLock>(std::move(operation));
}

asio::awaitable<rs::SetFnLock> handle_set_fn_lock(ServerHandles handles, rq::SetFnLock request) {
    // Taken before the target is resolved and before anything is awaited, so the stamp marks when
    // the request arrived. Taken later, inside the callback, it could hide a newer write that came
    // in while this one was waiting.
    auto stamp = handles.hardware.fn_lock_writes->device_write_generation(request.route);
    auto target = hardware_target_for_fn_lock(handles.hardware, request.route);
    const bool on = request.on;
    auto operation = run_device_operation(
        std::move(target), Op::WriteFnLock,
        [stamp, on](ResolvedDevice device) { return set_fn_lock_on(std::move(device), stamp, on); });
    co_return co_await reply<rs::SetFnLock>(std::move(operation));
}

// Works in two stages. Starting the worker is a plain call, and if it fails the error is returned
// at once with nothing to wait for. Otherwise the handler suspends until the outcome arrives,
// using the clock from the hardware handles.
asio::awaitable<rs::SetLighting> handle_set_lighting(ServerHandles handles, rq::SetLighting request) {
    auto started = agent_core::hardware::start_rgb_lighting_worker(
        hardware_target_for_device(handles.hardware, request.route), request.setting);
    if (!started) co_return rs::SetLighting{err(std::move(started).error())};
    auto wait = write::wait_lighting_result_detached(std::move(*started), *handles.hardware.clock);
    auto outcome = co_await std::move(wait);
    co_return rs::SetLighting{std::move(outcome)};
}

asio::awaitable<rs::SetLight> handle_set_light(ServerHandles handles, rq::SetLight request) {
    // Route and command can be moved because nothing after this call reads them. The manual power
    // handler below copies its route instead, as it needs it again.
    auto command = agent_core::hardware::apply_light_command(handles.hardware, std::move(request.route),
                                                             std::move(request.command));
    auto result = co_await std::move(command);
    co_return rs::SetLight{std::move(result)};
}

// Switches the light first and records the override afterwards. A failed command returns early, so
// the orchestrator state never holds an override for a change that did not happen.
asio::awaitable<rs::SetLightManualPower> handle_set_light_manual_power(ServerHandles handles,
                                                                       rq::SetLightManualPower request) {
    const core::hid::LightCommand power{core::hid::LightCommand::Power{request.on}};
    auto command = agent_core::hardware::apply_light_command(handles.hardware, request.route, power);
    auto applied = co_await std::move(command);
    if (!applied) co_return rs::SetLightManualPower{std::move(applied)};
    // Stays false when there is no context or when no known device matches the route. Either case
    // only causes a warning, because the light itself has already changed and the client still
    // gets success.
    bool recorded = false;
    if (handles.context) {
        // A request dropped in this wait leaves the line here and records nothing.
        auto locking = handles.context->mutex.lock();
        // The guard lives only to the end of this block, so the mutex is released before the
        // warning is logged.
        const auto guard = co_await std::move(locking);
        recorded = record_manual_light_power(handles.context->state, request.route, request.on);
    }
    if (!recorded) {
        log::warn(kServerTarget, "manual light power applied without camera override",
                  {log::Field("route", fmt::format("{:?}", request.route))});
    }
    co_return rs::SetLightManualPower{ok};
}

// Call with the context mutex held, as the handler above does, because it walks the device list
// and edits the override map. Returns whether an override was stored.
bool record_manual_light_power(agent_core::orchestrator::OrchestratorState& state,
                               const core::hid::DeviceRoute& route, bool on) {
    using agent_core::orchestrator::LightPower;
    for (const auto& entry : state.devices) {
        // Entries without light capabilities are passed over even if the route matches. If two
        // entries share the route and only the second has them, the second is used. The search
        // stops at the first usable entry.
        if (entry.route != route || !entry.light_capabilities) continue;
        // Keyed by the device's configuration key, not its route. Assignment replaces an earlier
        // override, so On followed by Off leaves Off.
        state.light_power_overrides[entry.config_key] = on ? LightPower::On : LightPower::Off;
        return true;
    }
    return false;
}

}  // namespace quilmet::agent::server
