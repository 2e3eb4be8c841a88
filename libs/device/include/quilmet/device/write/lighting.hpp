#pragma once
// A keyboard's colour through one of four HID++ 2.0 lighting features: zones (ColorLedEffects
// 0x8070), a static effect (RgbEffects 0x8071, lighting/rgb.hpp), per-key zones
// (PerKeyLighting2 0x8081) and raw per-key reports (PerKeyLighting 0x8080). The colour chain
// tries them in that order; a writer hands the turn on only with FeatureUnsupported for its own
// feature, every other result ends the chain.
//
// All writers of one transaction share a LightingGuard: the device I/O gate, the route still
// served by the channel it was opened on, the transaction's cancel flag and its deadline, checked
// before and after every guarded step; the deadline also cuts a step off while it waits.

#include <asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quilmet/device/channel/route_table.hpp"
#include "quilmet/device/write/frame.hpp"
#include "quilmet/hidpp/deadline.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/device_io.hpp"

namespace quilmet::device::write {

inline constexpr std::uint16_t kColorLedEffectsFeatureId = 0x8070;
inline constexpr std::uint16_t kPerKeyLightingFeatureId = 0x8080;
inline constexpr std::uint16_t kPerKeyLighting2FeatureId = 0x8081;

// The time one lighting transaction's writers share.
inline constexpr runtime::Duration kLightingDeadline = std::chrono::seconds(5);
// The pause after each zone or cluster write.
inline constexpr runtime::Duration kLightingWritePause = std::chrono::milliseconds(8);

// The colour as sent: already scaled by the brightness.
struct LightingColour {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const LightingColour&, const LightingColour&) = default;
};

// Set by the transaction's owner to abandon it; the writers only read it.
using LightingCancelFlag = std::shared_ptr<std::atomic<bool>>;

struct LightingGuard {
    runtime::DeviceIoGateReceiver gate;
    const ChannelRouteTable* channels = nullptr;
    core::hid::DeviceRoute route;             // as opened for the transaction
    const hidpp::HidppChannel* channel = nullptr;  // the channel it was opened on
    LightingCancelFlag cancel;
    runtime::Instant deadline{};
    const runtime::Clock* clock = nullptr;  // now, and the step timers
};

// The guard of a transaction on `device` that starts now: the deadline is now + 5 s on the
// channel's clock.
LightingGuard make_lighting_guard(runtime::DeviceIoGateReceiver gate, const ChannelRouteTable& channels,
                                  const ResolvedDevice& device, LightingCancelFlag cancel);

// In this order: the gate, then the route (both DeviceNotFound), the cancel flag, then now
// strictly before the deadline (both RequestTimedOut { Lighting }). Sends nothing.
WriteResult<void> check_lighting_guard(const LightingGuard& guard);
// Only the gate and the route: what a restoration after a failure still asks.
WriteResult<void> check_lighting_route(const LightingGuard& guard);

// Checks, runs the step against a timer at the guard's deadline (the step wins a tie; the timer
// winning abandons the step), checks again: a failed second check replaces the step's result.
// The step is a lazy coroutine and does not start when the first check fails.
template <class T>
asio::awaitable<WriteResult<T>> run_guarded_lighting_step(const LightingGuard& guard,
                                                          asio::awaitable<WriteResult<T>> step) {
    if (auto before = check_lighting_guard(guard); !before) co_return err(std::move(before).error());
    auto raced = co_await hidpp::with_deadline_write_first(*guard.clock, guard.deadline, std::move(step));
    if (!raced) co_return err(core::CoreError(core::CoreError::RequestTimedOut{core::HidppOperation::Lighting}));
    if (auto after = check_lighting_guard(guard); !after) co_return err(std::move(after).error());
    co_return std::move(*raced);
}

// --- zones (0x8070)

inline constexpr std::uint8_t kZoneWriteLimit = 4;

// The zones written for a reported count: 4 for none, at most 4.
std::uint8_t zones_to_write(std::uint8_t zone_count);

// Function 0 gives the zone count; function 3 sets effect 1 with the colour on each zone, 8 ms
// apart. One guarded step.
asio::awaitable<WriteResult<void>> set_keyboard_colour_zones(std::shared_ptr<hidpp::HidppChannel> channel,
                                                             std::uint8_t device_index, LightingColour colour,
                                                             const LightingGuard& guard);

// --- per-key zones (0x8081)

inline constexpr std::uint8_t kPresencePages = 3;
inline constexpr std::size_t kPresencePageZones = 112;
inline constexpr std::size_t kZonesPerColourRequest = 13;

// The present zone ids of one page's 14-byte bitmap, ascending; only ids 1..254 count.
std::vector<std::uint8_t> present_zone_ids(std::uint8_t page, std::span<const std::uint8_t> bitmap);

// Function 6: the colour on up to 13 zones (the rest of the request 0). A chunk that is longer or
// names an id outside 1..254 is refused as InvalidArgument without sending anything.
asio::awaitable<Result<hidpp::V20Message, hidpp::FeatureError>> per_key_set_zones_colour(
    hidpp::FeatureHandle handle, LightingColour colour, std::span<const std::uint8_t> zone_ids);

// The three presence pages, the colour in chunks of 13 zones, then the frame end. A device
// without present zones is FeatureUnsupported { 0x8081 }. One guarded step.
asio::awaitable<WriteResult<void>> set_keyboard_colour_perkey(std::shared_ptr<hidpp::HidppChannel> channel,
                                                              std::uint8_t device_index, LightingColour colour,
                                                              const LightingGuard& guard);

// --- raw per-key reports (0x8080)

inline constexpr std::uint8_t kRawLightingSoftwareId = 0x0A;  // fixed, not the rotating one
inline constexpr std::size_t kRawLightingKeys = 233;          // ids 0..232, whatever the keyboard has
inline constexpr std::size_t kRawKeysPerReport = 14;

using PerKeyRawColourReport = std::array<std::uint8_t, 64>;
using PerKeyRawCommitReport = std::array<std::uint8_t, 20>;

// The 17 colour reports (report id 0x12) for every key, and the commit report (0x11).
std::vector<PerKeyRawColourReport> build_raw_colour_reports(std::uint8_t device_index, std::uint8_t feature_index,
                                                            LightingColour colour);
PerKeyRawCommitReport build_raw_commit_report(std::uint8_t device_index, std::uint8_t feature_index);

// Opens the device and asks the root for the feature's index; no typed handle is made. Absent
// is FeatureUnsupported with the id.
asio::awaitable<WriteResult<std::uint8_t>> open_and_find_feature_index(std::shared_ptr<hidpp::HidppChannel> channel,
                                                                       std::uint8_t device_index,
                                                                       std::uint16_t feature_id);

// The feature index, then the 18 reports written one after another with no answer awaited. One
// guarded step.
asio::awaitable<WriteResult<void>> set_keyboard_colour_raw_perkey(std::shared_ptr<hidpp::HidppChannel> channel,
                                                                  std::uint8_t device_index, LightingColour colour,
                                                                  const LightingGuard& guard);

// --- the chain

// Which writers run: 0 the chain 0x8070, 0x8071, 0x8081, 0x8080; 1 only 0x8070; 2 only 0x8080;
// 3 and above only 0x8081.
asio::awaitable<WriteResult<void>> write_keyboard_colour_chain(std::shared_ptr<hidpp::HidppChannel> channel,
                                                               std::uint8_t device_index, LightingColour colour,
                                                               const LightingGuard& guard, std::uint8_t path = 0);

}  // namespace quilmet::device::write
