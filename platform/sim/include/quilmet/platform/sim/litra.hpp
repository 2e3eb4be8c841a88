#pragma once
// A simulated Litra light: the model behind a light's 0xFF43/0x0202 node. It takes the 20-byte
// vendor reports (11 FF 04, a command byte, a big-endian value) and keeps what they set; it
// sends nothing back, as the lights do not. Reports of another shape change nothing and are
// counted as ignored.

#include <cstdint>
#include <mutex>
#include <optional>

#include "quilmet/platform/sim/hid.hpp"

namespace quilmet::platform::sim {

struct LitraLightState {
    std::optional<bool> on;                    // none until a power report came
    std::optional<std::uint16_t> brightness;   // lumens, as sent
    std::optional<std::uint16_t> temperature;  // kelvin, as sent
    std::size_t applied = 0;                   // reports taken
    std::size_t ignored = 0;                   // reports of another shape
    friend bool operator==(const LitraLightState&, const LitraLightState&) = default;
};

class SimLitraLight final : public NodeModel {
public:
    static constexpr std::size_t kReportLength = 20;

    std::optional<IOReturn> on_output_report(SimHid& hid, std::uint64_t registry_entry_id,
                                             const OutputReport& report) override;
    LitraLightState state() const;

private:
    mutable std::mutex mutex_;
    LitraLightState state_;
};

}  // namespace quilmet::platform::sim
