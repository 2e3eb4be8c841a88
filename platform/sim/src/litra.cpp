/*
 * Simulates a light driven by output reports: one with the right length, prefix and a known
 * command byte sets one field and counts as applied, any other counts as ignored.
 */
#include "quilmet/platform/sim/litra.hpp"

namespace quilmet::platform::sim {

std::optional<IOReturn> SimLitraLight::on_output_report(SimHid&, std::uint64_t, const OutputReport& report) {
    const auto& b = report.bytes;  // led by the report id
    std::lock_guard lock(mutex_);
    if (b.size() != kReportLength || b[0] != 0x11 || b[1] != 0xFF || b[2] != 0x04) {
        ++state_.ignored;
        return std::nullopt;
    }
    // High byte first: 0x01, 0x2C gives 300.
    const auto value = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
    switch (b[3]) {
        case 0x1C: state_.on = b[4] != 0; break;
        case 0x4C: state_.brightness = value; break;
        case 0x9C: state_.temperature = value; break;
        default: ++state_.ignored; return std::nullopt;
    }
    ++state_.applied;
    return std::nullopt;
}

LitraLightState SimLitraLight::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

}  // namespace quilmet::platform::sim
