#pragma once
// The keyboard lighting a simulated device keeps: zones (0x8070), clusters with their effect
// lists and the software-control state (0x8071), per-key zones with a frame end (0x8081) and
// raw per-key reports, colours in 64-byte reports with report id 0x12 and a commit (0x8080).
// What a writer painted is readable afterwards; colours staged without their frame end or commit
// are kept apart from those shown.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quilmet/platform/sim/hidpp/frame.hpp"

namespace quilmet::platform::sim::hidpp {

namespace feature {
inline constexpr std::uint16_t kColorLedEffects = 0x8070;
inline constexpr std::uint16_t kRgbEffects = 0x8071;
inline constexpr std::uint16_t kPerKeyLighting = 0x8080;
inline constexpr std::uint16_t kPerKeyLighting2 = 0x8081;
}  // namespace feature

inline constexpr std::uint8_t kRawLightingReportId = 0x12;
inline constexpr std::size_t kRawLightingReportSize = 64;

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct ZoneEffect {
    std::uint8_t effect = 0;
    Rgb colour;
    friend bool operator==(const ZoneEffect&, const ZoneEffect&) = default;
};

// 0x8070: function 0 reports the zone count; function 3 sets one zone's effect.
struct ZoneLightingState {
    std::uint8_t zone_count = 4;
    std::map<std::uint8_t, ZoneEffect> zones;  // what function 3 set, by zone
};

struct RgbCluster {
    std::vector<std::uint16_t> effect_ids;  // by effect index; 0x0001 is the static effect
    std::optional<ZoneEffect> painted;       // the last effect set, with its index
};

// 0x8071: function 0 info (device, cluster, effect), function 1 a cluster's effect, function 5
// the software control ([0, 0, 0] reads; [1, flags, byte] writes).
struct RgbEffectsState {
    std::vector<RgbCluster> clusters;
    std::uint8_t control_flags = 0;
    std::uint8_t control_byte = 0;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> control_writes;  // (flags, byte), in order
};

// 0x8081: function 0 the presence bitmap of a page (ids page*112 ..), function 6 colours up to 13
// zones, function 7 ends the frame and shows what was staged.
struct PerKeyLightingState {
    std::vector<std::uint16_t> present;  // zone ids 0..335 reported present (0 and 255+ included)
    std::map<std::uint8_t, Rgb> staged;
    std::map<std::uint8_t, Rgb> shown;
    unsigned frames = 0;
};

// 0x8080: 0x12 reports stage key colours (an all-zero entry after the first is padding),
// function 5 commits.
struct RawPerKeyState {
    std::map<std::uint8_t, Rgb> staged;
    std::map<std::uint8_t, Rgb> shown;
    unsigned colour_reports = 0;
    unsigned commits = 0;
};

struct LightingState {
    ZoneLightingState zones;
    RgbEffectsState rgb;
    PerKeyLightingState per_key;
    RawPerKeyState raw;
};

// The answer of a lighting function: the reply in its natural form, or an error code; nullopt
// when the function is not one of these. `apply` false leaves the state as it was.
struct LightingReply {
    std::optional<std::pair<Form, Bytes>> reply;
    std::uint8_t error = 0;  // when there is no reply
};
std::optional<LightingReply> answer_lighting(LightingState& state, std::uint16_t feature_id, std::uint8_t function,
                                             const std::array<std::uint8_t, 16>& params, bool apply);

// A 0x12 report for the device's 0x8080 at `feature_index`: byte 3 must be function 3. False
// when the report is not one.
bool take_raw_lighting_report(RawPerKeyState& state, std::uint8_t feature_index, std::span<const std::uint8_t> report);

}  // namespace quilmet::platform::sim::hidpp
