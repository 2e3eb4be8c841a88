/*
 * Answers the lighting features of a simulated device from state held in memory. answer_lighting
 * chooses a handler by feature id; the handler returns a reply, a refusal for bad arguments, or
 * nullopt for a function it does not serve. With apply false the reply is the same but the state
 * stays untouched. Per-key colours are first staged and become visible on a separate commit; raw
 * reports are staged by take_raw_lighting_report and committed by function 5 of raw_per_key.
 */
#include "quilmet/platform/sim/hidpp/lighting_model.hpp"

#include "quilmet/platform/sim/hidpp/device_model.hpp"

namespace quilmet::platform::sim::hidpp {

namespace {

constexpr std::size_t kPageZones = 112;
constexpr std::size_t kZonesPerColourCall = 13;
constexpr std::size_t kRawEntries = 14;

using Params = std::array<std::uint8_t, 16>;

LightingReply reply(Bytes params, Form form = Form::Long) { return LightingReply{std::pair{form, std::move(params)}}; }
LightingReply refused() { return LightingReply{std::nullopt, kErrInvalidArgument}; }
Bytes echo(const Params& p, std::size_t n) { return Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n)); }

std::optional<LightingReply> zones(ZoneLightingState& s, std::uint8_t fn, const Params& p, bool apply) {
    if (fn == 0) return reply({s.zone_count, 0, 0, 0});
    if (fn != 3) return std::nullopt;
    if (apply) s.zones[p[0]] = ZoneEffect{p[1], Rgb{p[2], p[3], p[4]}};
    return reply(echo(p, 16));
}

std::optional<LightingReply> rgb_effects(RgbEffectsState& s, std::uint8_t fn, const Params& p, bool apply) {
    const std::size_t clusters = s.clusters.size();
    if (fn == 0) {
        // Two 0xFF bytes ask for the number of clusters. 0xFF in the second byte alone asks about
        // one cluster, and any other value there selects one of its effects.
        if (p[0] == 0xFF && p[1] == 0xFF) return reply({0xFF, 0xFF, static_cast<std::uint8_t>(clusters), 0, 0, 0, 0, 0});
        if (p[0] >= clusters) return refused();
        const auto& c = s.clusters[p[0]];
        if (p[1] == 0xFF) {
            return reply({p[0], 0, 0x00, 0x01, static_cast<std::uint8_t>(c.effect_ids.size()), 0x00, 0x01, 0x00});
        }
        if (p[1] >= c.effect_ids.size()) return refused();
        const std::uint16_t id = c.effect_ids[p[1]];
        // The effect id goes out most significant byte first: 0x0102 becomes 0x01, 0x02.
        return reply({p[0], p[1], static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id & 0xFF), 0, 0, 0, 0});
    }
    if (fn == 1) {
        // Checked before apply is looked at, so a request that changes nothing is refused on the
        // same grounds.
        if (p[0] >= clusters || p[1] >= s.clusters[p[0]].effect_ids.size()) return refused();
        if (apply) s.clusters[p[0]].painted = ZoneEffect{p[1], Rgb{p[2], p[3], p[4]}};
        return reply(echo(p, 16));
    }
    if (fn == 5) {
        // The first byte chooses between reading (0) and writing (1) the control pair.
        if (p[0] == 0) return reply({0, s.control_flags, s.control_byte}, Form::Short);
        if (p[0] != 1) return refused();
        if (apply) {
            s.control_flags = p[1];
            s.control_byte = p[2];
            s.control_writes.emplace_back(p[1], p[2]);
        }
        return reply(echo(p, 3), Form::Short);
    }
    return std::nullopt;
}

std::optional<LightingReply> per_key(PerKeyLightingState& s, std::uint8_t fn, const Params& p, bool apply) {
    if (fn == 0) {
        if (p[1] > 2) return refused();
        Bytes b{0, p[1]};
        b.resize(16, 0);
        // Each page covers 112 zones, as 14 bitmap bytes after a two-byte header. On page 1, zone
        // 120 is bit 8, which sets bit 0 of b[3].
        const std::size_t first = p[1] * kPageZones;
        for (auto id : s.present) {
            if (id < first || id >= first + kPageZones) continue;
            const std::size_t bit = id - first;
            b[2 + bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
        }
        return reply(std::move(b));
    }
    if (fn == 6) {
        if (apply) {
            for (std::size_t i = 0; i < kZonesPerColourCall; ++i) {
                // One colour is shared by up to 13 zone ids in bytes 3 to 15. Zero marks an unused
                // place, so zone 0 cannot be set here.
                if (p[3 + i] != 0) s.staged[p[3 + i]] = Rgb{p[0], p[1], p[2]};
            }
        }
        return reply(echo(p, 16));
    }
    if (fn == 7) {
        if (apply) {
            // Merges into what is shown, so zones that were not staged keep their colour. The
            // frame count rises even when nothing was staged.
            for (auto& [id, c] : s.staged) s.shown[id] = c;
            s.staged.clear();
            ++s.frames;
        }
        return reply(echo(p, 16));
    }
    return std::nullopt;
}

std::optional<LightingReply> raw_per_key(RawPerKeyState& s, std::uint8_t fn, const Params& p, bool apply) {
    if (fn != 5) return std::nullopt;
    if (apply) {
        for (auto& [key, c] : s.staged) s.shown[key] = c;
        s.staged.clear();
        ++s.commits;
    }
    return reply(echo(p, 16));
}

}  // namespace

std::optional<LightingReply> answer_lighting(LightingState& state, std::uint16_t feature_id, std::uint8_t function,
                                             const Params& params, bool apply) {
    switch (feature_id) {
    case feature::kColorLedEffects: return zones(state.zones, function, params, apply);
    case feature::kRgbEffects: return rgb_effects(state.rgb, function, params, apply);
    case feature::kPerKeyLighting2: return per_key(state.per_key, function, params, apply);
    case feature::kPerKeyLighting: return raw_per_key(state.raw, function, params, apply);
    default: return std::nullopt;
    }
}

bool take_raw_lighting_report(RawPerKeyState& state, std::uint8_t feature_index, std::span<const std::uint8_t> report) {
    if (report.size() != kRawLightingReportSize || report[0] != kRawLightingReportId) return false;
    // The high nibble of byte 3 is the function number; the low nibble is ignored.
    if (report[2] != feature_index || (report[3] >> 4) != 3) return false;
    for (std::size_t i = 0; i < kRawEntries; ++i) {
        // Fourteen entries of key, red, green and blue fill bytes 8 to 63.
        const auto e = report.subspan(8 + 4 * i, 4);
        // The first entry is exempt, because four zeros there mean key 0 set to black.
        if (i > 0 && e[0] == 0 && e[1] == 0 && e[2] == 0 && e[3] == 0) continue;  // padding
        state.staged[e[0]] = Rgb{e[1], e[2], e[3]};
    }
    ++state.colour_reports;
    return true;
}

}  // namespace quilmet::platform::sim::hidpp
