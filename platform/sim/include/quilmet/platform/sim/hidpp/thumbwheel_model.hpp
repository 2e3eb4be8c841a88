#pragma once
// The thumb wheel of a simulated device (0x2150): getInfo (function 0) answers from the info
// below, setReporting (function 2) switches between native and diverted reporting. Only a
// diverted wheel notifies; a native one scrolls by itself and sends nothing.

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "quilmet/platform/sim/hidpp/frame.hpp"

namespace quilmet::platform::sim::hidpp {

struct ThumbwheelState {
    std::uint16_t native_resolution = 18;
    std::uint16_t diverted_resolution = 120;
    bool default_direction = true;  // getInfo byte 4 bit 0
    bool single_tap = true;         // getInfo byte 5 bit 3
    // Set by function 2.
    bool diverted = false;
    bool inverted = false;
};

std::optional<std::pair<Form, Bytes>> answer_thumbwheel(ThumbwheelState& state, std::uint8_t function,
                                                        const std::array<std::uint8_t, 16>& params);

// Parameters of a rotation notification: rotation (big-endian), a zero timestamp, the rotation
// status and, with `tap`, the single-tap bit.
std::array<std::uint8_t, 6> thumbwheel_event_params(std::int16_t rotation, std::uint8_t status, bool tap);

}  // namespace quilmet::platform::sim::hidpp
