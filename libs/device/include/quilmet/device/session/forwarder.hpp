#pragma once
// The capture forwarder: the report listener a capture session registers on its channel. It
// runs on the channel's reader thread and turns the captured device's notifications (diverted
// buttons, raw movement, thumb wheel) into CaptureInput values on the session's queue.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quilmet/device/session/arm.hpp"
#include "quilmet/device/session/capture_input.hpp"
#include "quilmet/device/session/capture_state.hpp"
#include "quilmet/hidpp/listeners.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::device {

inline constexpr std::uint16_t kGestureButtonCid = 0x00C3;

struct CaptureForwarderConfig {
    std::uint8_t device_index = 0;
    std::optional<std::uint8_t> reprog_controls_index;
    std::optional<std::uint8_t> thumbwheel_index;
    std::uint16_t native_resolution = 0;  // 0 when unknown
    std::uint16_t diverted_resolution = 0;
    std::vector<std::uint16_t> gesture_sources;
    std::vector<ControlButton> gesture_buttons;
    std::vector<std::uint16_t> dpi_buttons;
    std::vector<ControlButton> buttons;
};

// The forwarder's configuration for an armed session.
CaptureForwarderConfig capture_forwarder_config(const ArmedControls& armed, std::uint8_t device_index);

class CaptureForwarder final : public hidpp::EventListener {
public:
    // `clock` times gestures and must outlive the forwarder; `counter` may be null.
    CaptureForwarder(CaptureForwarderConfig config, std::shared_ptr<SharedForwarderState> state,
                     CaptureInputSender inputs, std::shared_ptr<DeliveryCounter> counter, const runtime::Clock& clock);

    void on_report(const hidpp::HidppMessage& message, bool matched) override { forward_capture_input(message, matched); }
    void forward_capture_input(const hidpp::HidppMessage& message, bool matched);

private:
    void pressed_controls(const std::array<std::uint16_t, 4>& pressed);
    void movement(std::int16_t dx, std::int16_t dy);
    bool thumbwheel(const hidpp::V20Message& message);

    CaptureForwarderConfig config_;
    std::shared_ptr<SharedForwarderState> state_;
    CaptureInputSender inputs_;
    std::shared_ptr<DeliveryCounter> counter_;
    const runtime::Clock* clock_;
};

}  // namespace quilmet::device
