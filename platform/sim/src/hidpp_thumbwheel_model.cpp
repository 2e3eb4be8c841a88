/*
 * Simulates the device side of the thumb wheel feature: requests read or change a ThumbwheelState,
 * and wheel movement goes out as event frames. An event is sent only while the diverted flag is
 * set; function 2 sets or clears that flag and a power cycle clears it. SimNode's methods touch
 * the device under mutex_ and send the notification after releasing it.
 */
#include "quilmet/platform/sim/hidpp/thumbwheel_model.hpp"

#include "quilmet/platform/sim/hidpp/sim_node.hpp"

namespace quilmet::platform::sim::hidpp {

// Resolutions go out high byte first, so 0x0178 becomes 0x01, 0x78. Function 2 keeps only bit 0 of
// the first two parameters but echoes both bytes unchanged; an unlisted function returns nullopt
// and leaves the state alone.
std::optional<std::pair<Form, Bytes>> answer_thumbwheel(ThumbwheelState& state, std::uint8_t function,
                                                        const std::array<std::uint8_t, 16>& p) {
    switch (function) {
    case 0:
        return std::pair{Form::Long,
                         Bytes{static_cast<std::uint8_t>(state.native_resolution >> 8),
                               static_cast<std::uint8_t>(state.native_resolution & 0xFF),
                               static_cast<std::uint8_t>(state.diverted_resolution >> 8),
                               static_cast<std::uint8_t>(state.diverted_resolution & 0xFF),
                               static_cast<std::uint8_t>(state.default_direction ? 0x01 : 0x00),
                               static_cast<std::uint8_t>(state.single_tap ? 0x08 : 0x00)}};
    case 2:
        state.diverted = (p[0] & 0x01) != 0;
        state.inverted = (p[1] & 0x01) != 0;
        return std::pair{Form::Long, Bytes{p[0], p[1]}};
    default:
        return std::nullopt;
    }
}

std::array<std::uint8_t, 6> thumbwheel_event_params(std::int16_t rotation, std::uint8_t status, bool tap) {
    // The unsigned copy keeps the two's complement bits, so -2 becomes 0xFFFE and is sent as 0xFF,
    // 0xFE.
    const auto r = static_cast<std::uint16_t>(rotation);
    return {static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r & 0xFF), 0, 0, status,
            static_cast<std::uint8_t>(tap ? 0x08 : 0x00)};
}

// --- SimNode's thumb wheel and power cycle

bool SimNode::thumbwheel_rotation(std::uint8_t dev, std::int16_t rotation, std::uint8_t status, bool tap) {
    std::optional<Frame> frame;
    {
        std::lock_guard lock(mutex_);
        DeviceModel* d = device_locked(dev);
        if (d == nullptr || !d->spec().thumbwheel.diverted) return false;
        frame = d->event(dev, feature::kThumbwheel, 0, thumbwheel_event_params(rotation, status, tap), Form::Long);
    }
    return push_notification(frame);
}

bool SimNode::power_cycle(std::uint8_t dev) {
    {
        std::lock_guard lock(mutex_);
        DeviceModel* d = device_locked(dev);
        if (d == nullptr) return false;
        auto& spec = d->spec();
        // Diversion lives in the device's RAM: it comes back with every control native.
        for (auto& [cid, r] : spec.reprog.reporting) {
            r.divert = false;
            r.raw_xy = false;
        }
        spec.reprog.held.clear();
        spec.thumbwheel.diverted = false;
        spec.thumbwheel.inverted = false;
    }
    // Sent after the reset, so whoever reacts to it finds the controls already native.
    return wireless_status(dev, 0x01, 0x01, 0x00);
}

}  // namespace quilmet::platform::sim::hidpp
