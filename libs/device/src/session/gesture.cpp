/*
 * Runs one capture session from start to finish: it resolves the route to a target, opens the
 * device, arms the planned controls and hands the result to the capture loop, whose outcome it
 * returns. A failure before arming carries nothing to restore, while a failed arming first tries
 * to give the controls back.
 */
#include "quilmet/device/session/gesture.hpp"

#include "quilmet/runtime/log.hpp"

namespace quilmet::device {

asio::awaitable<CaptureSessionResult> run_gesture_capture_session(core::hid::DeviceRoute route,
                                                                  CaptureControlsPlan plan, CaptureInputSender inputs,
                                                                  CaptureResources resources) {
    auto resolved = resolve_capture_channel(resources, route);
    if (!resolved) co_return err(CaptureSessionFailure{std::move(resolved).error(), std::nullopt});
    CaptureTarget target = std::move(resolved).value();

    auto opened = co_await open_capture_device(target);
    if (!opened) co_return err(CaptureSessionFailure{std::move(opened).error(), std::nullopt});
    std::optional<hidpp::Device> device(std::move(opened).value());

    const std::uint8_t index = target.device_index();
    ArmedControls armed;
    auto arming = co_await arm_planned_controls(*device, target, index, plan, armed);
    if (!arming) {
        // Arming can fail after some controls were taken, so the restore record is built from
        // `armed` before that is cleared.
        auto restore = capture_restore_for(armed, target);
        armed = ArmedControls{};
        auto [error, pending] =
            co_await restore_session_controls(std::move(restore), std::move(arming).error(), *resources.channels);
        co_return err(CaptureSessionFailure{std::move(error), std::move(pending)});
    }
    // An empty plan result is not an error: the loop below still runs.
    if (armed.nothing_armed()) {
        log::debug(kGestureArmTarget, "no capturable controls — idle session", {{"slot", unsigned{index}}});
    }
    device.reset();
    // Sent before the loop starts, so the default wheel direction is queued ahead of whatever the
    // loop forwards.
    if (armed.thumbwheel && armed.thumbwheel->info) {
        send_capture_input(inputs, CaptureInput::thumb_wheel_direction(armed.thumbwheel->info->default_direction));
    }
    armed.forwarder_state = std::make_shared<SharedForwarderState>();
    co_return co_await run_control_capture_loop(std::move(armed), std::move(target), std::move(inputs),
                                                std::move(resources));
}

}  // namespace quilmet::device
