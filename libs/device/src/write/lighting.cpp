/*
 * Sets one colour across a keyboard through several lighting features, with a fallback chain that
 * moves on only when the feature just tried is unsupported. Each method here has a body that opens
 * the device, finds its feature and sends the colour, and a public wrapper that runs this body as
 * a guarded step. The guard carries the I/O gate, route, cancel flag and deadline, and the same
 * guard is passed to each attempt in the chain. The raw method writes prebuilt reports straight to
 * the channel and ends with a commit report, while the others go through feature requests.
 */
#include "quilmet/device/write/lighting.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "quilmet/device/operation_error.hpp"
#include "quilmet/device/write/lighting/rgb.hpp"
#include "quilmet/hidpp/feature_call.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::device::write {

namespace {

constexpr std::string_view kLogTarget = "quilmet_device::write::lighting";
constexpr std::uint8_t kZoneInfoFunction = 0;
constexpr std::uint8_t kZoneEffectFunction = 3;
constexpr std::uint8_t kZoneEffect = 0x01;
constexpr std::uint8_t kPresentZonesFunction = 0;
constexpr std::uint8_t kZonesColourFunction = 6;
constexpr std::uint8_t kFrameEndFunction = 7;
constexpr std::uint8_t kRawColourFunction = 3;
constexpr std::uint8_t kRawCommitFunction = 5;
constexpr std::size_t kPresenceBitmapBytes = 14;

using Op = core::HidppOperation;
using core::CoreError;

// Cancellation, a passed deadline and a raw write that timed out all surface as this one error.
CoreError timed_out() { return CoreError::RequestTimedOut{Op::Lighting}; }
// The feature id is part of the comparison, so an unsupported error about a different feature does
// not let the chain move on.
bool is_unsupported(const CoreError& e, std::uint16_t feature_id) {
    return e == CoreError(CoreError::FeatureUnsupported{feature_id});
}

// The outcome of the sleep is discarded, so a pause cannot fail the write it follows.
asio::awaitable<void> pause(const runtime::Clock& clock) {
    (void)co_await hidpp::sleep_until(clock, clock.now() + kLightingWritePause);
}

asio::awaitable<WriteResult<void>> zones_body(std::shared_ptr<hidpp::HidppChannel> channel, std::uint8_t index,
                                              LightingColour colour) {
    // The clock has to be fetched before the channel is moved into the open call, because the
    // local pointer is empty afterwards.
    const runtime::Clock& clock = channel->clock();
    auto device = co_await open_write_device(std::move(channel), index);
    if (!device) co_return err(std::move(device).error());
    auto leds = co_await resolve_feature<hidpp::feature::ColorLedEffects>(*device);
    if (!leds) co_return err(std::move(leds).error());
    const hidpp::FeatureHandle handle = (*leds)->handle();

    auto info = co_await hidpp::call_feature_function(handle, kZoneInfoFunction, {0, 0, 0});
    if (!info) co_return err(map_feature_call_error(std::move(info).error(), Op::Lighting, kColorLedEffectsFeatureId));
    const std::uint8_t zone_count = info->param(0);
    // The raw count is kept next to the adjusted one because the logs report both, and zero or an
    // excessive count is logged rather than treated as an error.
    const std::uint8_t zones = zones_to_write(zone_count);
    if (zone_count == 0) {
        log::debug(kLogTarget, "0x8070 reported zero zones; applying legacy 4-zone fallback", {{"index", unsigned{index}}});
    } else if (zone_count > kZoneWriteLimit) {
        log::debug(kLogTarget, "0x8070 zone count capped to legacy write limit",
                   {{"index", unsigned{index}},
                    {"zone_count", unsigned{zone_count}},
                    {"capped_zone_count", unsigned{kZoneWriteLimit}}});
    }
    // Zones are written one request at a time with a pause after each, including the last. A
    // failure stops the loop and leaves the earlier zones in the new colour.
    for (std::uint8_t zone = 0; zone < zones; ++zone) {
        const std::array<std::uint8_t, 16> params{zone, kZoneEffect, colour.r, colour.g, colour.b};
        auto set = co_await hidpp::send_feature_request(handle, kZoneEffectFunction, params);
        if (!set) co_return err(map_feature_call_error(std::move(set).error(), Op::Lighting, kColorLedEffectsFeatureId));
        co_await pause(clock);
    }
    log::debug(kLogTarget, "set keyboard colour via typed 0x8070",
               {{"index", unsigned{index}},
                {"zone_count", unsigned{zone_count}},
                {"zones_to_write", unsigned{zones}},
                {"r", unsigned{colour.r}},
                {"g", unsigned{colour.g}},
                {"b", unsigned{colour.b}}});
    co_return ok;
}

asio::awaitable<WriteResult<void>> perkey_body(std::shared_ptr<hidpp::HidppChannel> channel, std::uint8_t index,
                                               LightingColour colour) {
    auto device = co_await open_write_device(std::move(channel), index);
    if (!device) co_return err(std::move(device).error());
    auto per_key = co_await resolve_feature<hidpp::feature::PerKeyLighting2>(*device);
    if (!per_key) co_return err(std::move(per_key).error());
    const hidpp::FeatureHandle handle = **per_key;
    auto lighting_error = [](hidpp::FeatureError e) {
        return map_feature_call_error(std::move(e), Op::Lighting, kPerKeyLighting2FeatureId);
    };

    // The ids of all pages are gathered before the first colour request, so a failed page read
    // leaves the colours untouched.
    std::vector<std::uint8_t> zones;
    for (std::uint8_t page = 0; page < kPresencePages; ++page) {
        auto reply = co_await hidpp::call_feature_function(handle, kPresentZonesFunction, {0, page, 0});
        if (!reply) co_return err(lighting_error(std::move(reply).error()));
        // A short reply reads 0 past its third parameter: only bitmap byte 0 counts.
        std::array<std::uint8_t, kPresenceBitmapBytes> bitmap{};
        // Parameters 0 and 1 come before the bitmap, so its 14 bytes are parameters 2 to 15.
        for (std::size_t i = 0; i < bitmap.size(); ++i) bitmap[i] = reply->param(2 + i);
        const auto ids = present_zone_ids(page, bitmap);
        zones.insert(zones.end(), ids.begin(), ids.end());
    }
    if (zones.empty()) {
        log::debug(kLogTarget, "0x8081 reported no present zones", {{"index", unsigned{index}}});
        // Reporting an empty keyboard as unsupported, rather than as success, is what lets the
        // chain go on to the raw method.
        co_return err(CoreError(CoreError::FeatureUnsupported{kPerKeyLighting2FeatureId}));
    }
    // The ids are sent in runs of at most kZonesPerColourRequest, and min shortens the last run so
    // that subspan stays inside the vector. One id more than the limit gives a full request
    // followed by a request with a single id.
    for (std::size_t at = 0; at < zones.size(); at += kZonesPerColourRequest) {
        const std::size_t n = std::min(kZonesPerColourRequest, zones.size() - at);
        auto set = co_await per_key_set_zones_colour(handle, colour, std::span(zones).subspan(at, n));
        if (!set) co_return err(lighting_error(std::move(set).error()));
    }
    // Sent once, after all the colour requests have succeeded; an error in any of them returns
    // before this point.
    auto end = co_await hidpp::send_feature_request(handle, kFrameEndFunction, {});
    if (!end) co_return err(lighting_error(std::move(end).error()));
    log::debug(kLogTarget, "set keyboard colour via typed 0x8081",
               {{"index", unsigned{index}},
                {"zone_count", zones.size()},
                {"r", unsigned{colour.r}},
                {"g", unsigned{colour.g}},
                {"b", unsigned{colour.b}}});
    co_return ok;
}

// Only a time-out keeps its own error kind; other channel errors are reduced to their debug text.
CoreError raw_write_error(hidpp::HidppError e) {
    if (std::holds_alternative<hidpp::HidppError::Timeout>(e.value)) return timed_out();
    return CoreError::Hidpp{hidpp::debug_text(e)};
}

asio::awaitable<WriteResult<void>> write_raw_lighting_report(const hidpp::HidppChannel& channel,
                                                             std::span<const std::uint8_t> report) {
    auto written = co_await hidpp::write_raw(channel, report);
    if (!written) co_return err(raw_write_error(std::move(written).error()));
    // A write that succeeds but covers only part of the report counts as a failure, because the
    // device would have received a truncated report.
    if (*written != report.size()) {
        co_return err(CoreError(
            CoreError::Hidpp{fmt::format("raw lighting report wrote {} of {} bytes", *written, report.size())}));
    }
    co_return ok;
}

// Success here means that the reports were written in full; no reply from the device is examined
// after the feature lookup.
asio::awaitable<WriteResult<void>> raw_perkey_body(std::shared_ptr<hidpp::HidppChannel> channel, std::uint8_t index,
                                                   LightingColour colour) {
    // The channel is passed as a copy, not moved, because the raw writes below still need it.
    auto found = co_await open_and_find_feature_index(channel, index, kPerKeyLightingFeatureId);
    if (!found) co_return err(std::move(found).error());
    const std::uint8_t feature_index = *found;
    const auto colours = build_raw_colour_reports(index, feature_index, colour);
    const auto commit = build_raw_commit_report(index, feature_index);

    // The colour reports go out in order and the commit follows only if each of them was written
    // completely.
    for (const auto& report : colours) {
        auto done = co_await write_raw_lighting_report(*channel, report);
        if (!done) co_return done;
    }
    auto done = co_await write_raw_lighting_report(*channel, commit);
    if (!done) co_return done;
    log::debug(kLogTarget, "set keyboard colour via 0x8080",
               {{"device_index", unsigned{index}},
                {"feature_index", unsigned{feature_index}},
                {"r", unsigned{colour.r}},
                {"g", unsigned{colour.g}},
                {"b", unsigned{colour.b}}});
    co_return ok;
}

}  // namespace

// The guard stores the addresses of the route table, channel and clock and owns none of them, so
// they must outlive it. The deadline is fixed here, so steps that share a guard also share one
// time budget.
LightingGuard make_lighting_guard(runtime::DeviceIoGateReceiver gate, const ChannelRouteTable& channels,
                                  const ResolvedDevice& device, LightingCancelFlag cancel) {
    const runtime::Clock& clock = device.channel->clock();
    return LightingGuard{std::move(gate), &channels,         device.route,           device.channel.get(),
                         std::move(cancel), clock.now() + kLightingDeadline, &clock};
}

// Checks only whether the device can still be reached: the gate must be open and the channel must
// still be the current one for its route. It ignores cancellation and deadline, which is why the
// RGB restore can use it after either.
WriteResult<void> check_lighting_route(const LightingGuard& guard) {
    if (!runtime::device_io_resumed_now(guard.gate)) return err(CoreError(CoreError::DeviceNotFound{}));
    if (!channel_still_current(*guard.channels, guard.route, guard.channel)) {
        return err(CoreError(CoreError::DeviceNotFound{}));
    }
    return ok;
}

// The route is tested first, so a device that has gone is reported as not found even if the
// deadline has passed too.
WriteResult<void> check_lighting_guard(const LightingGuard& guard) {
    if (auto route = check_lighting_route(guard); !route) return route;
    // The acquire load makes writes that another thread released before setting the flag visible
    // here.
    if (guard.cancel->load(std::memory_order_acquire)) return err(timed_out());
    // The deadline itself is already too late: a clock reading equal to it counts as timed out.
    if (!(guard.clock->now() < guard.deadline)) return err(timed_out());
    return ok;
}

// Zero and counts above the limit both give the limit, and counts from 1 up to the limit pass
// unchanged, so the result is never above the limit.
std::uint8_t zones_to_write(std::uint8_t zone_count) {
    if (zone_count == 0 || zone_count > kZoneWriteLimit) return kZoneWriteLimit;
    return zone_count;
}

asio::awaitable<WriteResult<void>> set_keyboard_colour_zones(std::shared_ptr<hidpp::HidppChannel> channel,
                                                             std::uint8_t device_index, LightingColour colour,
                                                             const LightingGuard& guard) {
    // An asio awaitable starts suspended, so nothing is sent until the guarded step runs this
    // body. The same holds for the other wrappers.
    auto body = zones_body(std::move(channel), device_index, colour);
    co_return co_await run_guarded_lighting_step(guard, std::move(body));
}

// Each set bit is one zone, lowest bit first: on page 0, bit 2 of byte 1 gives 8 * 1 + 2 = 10.
// Later pages add their page offset, and the ids come out in ascending order.
std::vector<std::uint8_t> present_zone_ids(std::uint8_t page, std::span<const std::uint8_t> bitmap) {
    std::vector<std::uint8_t> ids;
    const std::size_t first = page * kPresencePageZones;
    for (std::size_t i = 0; i < bitmap.size() && i < kPresenceBitmapBytes; ++i) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            if ((bitmap[i] & (1u << bit)) == 0) continue;
            const std::size_t id = first + 8 * i + bit;
            // Ids outside 1 to 254 are dropped, which also keeps the cast to one byte from losing
            // bits and matches the range per_key_set_zones_colour accepts.
            if (id >= 1 && id <= 254) ids.push_back(static_cast<std::uint8_t>(id));
        }
    }
    return ids;
}

asio::awaitable<Result<hidpp::V20Message, hidpp::FeatureError>> per_key_set_zones_colour(
    hidpp::FeatureHandle handle, LightingColour colour, std::span<const std::uint8_t> zone_ids) {
    // A bad list is refused locally with InvalidArgument and nothing is sent. An empty list
    // passes, since all_of is true for an empty range. The span is only a view, so the caller must
    // keep the ids alive until the call completes.
    const bool valid = zone_ids.size() <= kZonesPerColourRequest &&
                       std::all_of(zone_ids.begin(), zone_ids.end(), [](std::uint8_t id) { return id >= 1 && id <= 254; });
    if (!valid) co_return err(hidpp::FeatureError(hidpp::FeatureError::Feature{hidpp::FeatureErrorCode::InvalidArgument}));
    // Three of the 16 bytes hold the colour, which leaves room for 13 ids; kZonesPerColourRequest
    // must not exceed that or the copy would overrun. Unused places stay 0, a value the check
    // above rules out as an id.
    std::array<std::uint8_t, 16> params{colour.r, colour.g, colour.b};
    std::copy(zone_ids.begin(), zone_ids.end(), params.begin() + 3);
    co_return co_await hidpp::send_feature_request(std::move(handle), kZonesColourFunction, params);
}

asio::awaitable<WriteResult<void>> set_keyboard_colour_perkey(std::shared_ptr<hidpp::HidppChannel> channel,
                                                              std::uint8_t device_index, LightingColour colour,
                                                              const LightingGuard& guard) {
    auto body = perkey_body(std::move(channel), device_index, colour);
    co_return co_await run_guarded_lighting_step(guard, std::move(body));
}

// Splits the keys 0 to kRawLightingKeys - 1 over as many reports as needed, all carrying the same
// colour.
std::vector<PerKeyRawColourReport> build_raw_colour_reports(std::uint8_t device_index, std::uint8_t feature_index,
                                                            LightingColour colour) {
    std::vector<PerKeyRawColourReport> reports;
    for (std::size_t first = 0; first < kRawLightingKeys; first += kRawKeysPerReport) {
        PerKeyRawColourReport r{0x12, device_index, feature_index,
                                static_cast<std::uint8_t>(kRawColourFunction << 4 | kRawLightingSoftwareId),
                                0x00, 0x01, 0x00, static_cast<std::uint8_t>(kRawKeysPerReport)};
        // The last report may cover fewer keys, and without this bound the loop would write key
        // numbers past the end of the range.
        const std::size_t n = std::min(kRawKeysPerReport, kRawLightingKeys - first);
        for (std::size_t i = 0; i < n; ++i) {
            // Key entries are four bytes each after an 8-byte header, so the third key (i = 2)
            // takes bytes 16 to 19: key number, red, green, blue.
            const std::size_t at = 8 + 4 * i;
            r[at] = static_cast<std::uint8_t>(first + i);
            r[at + 1] = colour.r;
            r[at + 2] = colour.g;
            r[at + 3] = colour.b;
        }
        reports.push_back(r);
    }
    return reports;
}

// Its first byte differs from that of the colour reports, and function 5 gives 0x50 before the
// software id is added.
PerKeyRawCommitReport build_raw_commit_report(std::uint8_t device_index, std::uint8_t feature_index) {
    return PerKeyRawCommitReport{0x11, device_index, feature_index,
                                 static_cast<std::uint8_t>(kRawCommitFunction << 4 | kRawLightingSoftwareId)};
}

asio::awaitable<WriteResult<std::uint8_t>> open_and_find_feature_index(std::shared_ptr<hidpp::HidppChannel> channel,
                                                                       std::uint8_t device_index,
                                                                       std::uint16_t feature_id) {
    auto device = co_await open_write_device(std::move(channel), device_index);
    if (!device) co_return err(std::move(device).error());
    auto presence = co_await lookup_feature(*device, feature_id);
    if (!presence) co_return err(std::move(presence).error());
    // The lookup itself succeeds for an absent feature, so absence has to be turned into an error
    // here; otherwise the caller would build reports with an index that means nothing.
    if (!presence->present) co_return err(CoreError(CoreError::FeatureUnsupported{feature_id}));
    co_return presence->index;
}

asio::awaitable<WriteResult<void>> set_keyboard_colour_raw_perkey(std::shared_ptr<hidpp::HidppChannel> channel,
                                                                  std::uint8_t device_index, LightingColour colour,
                                                                  const LightingGuard& guard) {
    auto body = raw_perkey_body(std::move(channel), device_index, colour);
    co_return co_await run_guarded_lighting_step(guard, std::move(body));
}

// Path 0 tries the methods in turn, while any other value picks one method and returns its result
// without fallback. The numbers do not follow the automatic order: 2 is the raw method, which path
// 0 tries last, and 3 or more is the per-key method.
asio::awaitable<WriteResult<void>> write_keyboard_colour_chain(std::shared_ptr<hidpp::HidppChannel> channel,
                                                               std::uint8_t device_index, LightingColour colour,
                                                               const LightingGuard& guard, std::uint8_t path) {
    if (path == 1) co_return co_await set_keyboard_colour_zones(std::move(channel), device_index, colour, guard);
    if (path == 2) co_return co_await set_keyboard_colour_raw_perkey(std::move(channel), device_index, colour, guard);
    if (path >= 3) co_return co_await set_keyboard_colour_perkey(std::move(channel), device_index, colour, guard);

    // The channel is copied for each attempt that may be followed by another and moved only into
    // the last one.
    auto zones = co_await set_keyboard_colour_zones(channel, device_index, colour, guard);
    // Success and errors such as a time-out both end the chain here, so a keyboard that has the
    // feature but failed is not written again by another method.
    if (zones || !is_unsupported(zones.error(), kColorLedEffectsFeatureId)) co_return zones;
    log::debug(kLogTarget, "no 0x8070 effect engine — trying 0x8071 RGB effects");
    auto effect = co_await set_rgb_effect_with_restore(channel, device_index, colour, guard);
    if (effect || !is_unsupported(effect.error(), kRgbEffectsFeatureId)) co_return effect;
    log::debug(kLogTarget, "no supported 0x8071 static effect — trying per-key paths");
    auto per_key = co_await set_keyboard_colour_perkey(channel, device_index, colour, guard);
    if (per_key || !is_unsupported(per_key.error(), kPerKeyLighting2FeatureId)) co_return per_key;
    co_return co_await set_keyboard_colour_raw_perkey(std::move(channel), device_index, colour, guard);
}

}  // namespace quilmet::device::write
