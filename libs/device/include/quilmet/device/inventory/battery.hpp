#pragma once
// The battery and event stage of a device probe: which feature the battery is read on and where
// the notification-bearing features sit (both from the feature id list, no traffic), one battery
// read with its decoding, and the refresh that carries the previous reading over where a read
// says too little.

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "quilmet/core/hid/inventory.hpp"
#include "quilmet/hid/probe_cache/records.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/hidpp/feature_call.hpp"

namespace quilmet::device {

inline constexpr std::uint16_t kUnifiedBatteryFeatureId = 0x1004;
inline constexpr std::uint16_t kBatteryStatusFeatureId = 0x1000;
inline constexpr std::uint16_t kBatteryVoltageFeatureId = 0x1001;
inline constexpr std::uint16_t kAdcMeasurementFeatureId = 0x1F20;
inline constexpr std::uint16_t kWirelessDeviceStatusFeatureId = 0x1D4B;

// (millivolts, percent), descending.
inline constexpr std::array<std::pair<std::uint16_t, std::uint8_t>, 13> BATTERY_VOLTAGE_CURVE{{
    {4186, 100}, {4067, 90}, {3989, 80}, {3922, 70}, {3859, 60}, {3811, 50}, {3778, 40},
    {3751, 30},  {3717, 20}, {3671, 10}, {3646, 5},  {3579, 2},  {3500, 0},
}};

// Entry i of the list is feature index i + 1; at most 255 entries are looked at. UnifiedBattery
// first, then BatteryStatus, BatteryVoltage, AdcMeasurement; the lowest index within a kind.
std::optional<hid::BatteryFeatureKind> choose_battery_feature(std::span<const std::uint16_t> feature_ids);
// The last occurrence of each id wins.
hid::EventFeatureIndices collect_event_feature_indices(std::span<const std::uint16_t> feature_ids);

// The curve, interpolated and rounded half up; 100 from 4186 mV, 0 below 3500 mV.
std::uint8_t battery_voltage_to_percent(std::uint16_t millivolts);
// Never Unknown.
core::hid::BatteryLevel battery_level_from_percent(std::uint8_t percent);

struct BatteryReadOutcome {
    enum class Kind : std::uint8_t { Reading, Unavailable, Failed };
    Kind kind = Kind::Failed;
    core::hid::BatteryInfo reading;  // Reading only

    static BatteryReadOutcome of(core::hid::BatteryInfo info) { return {Kind::Reading, info}; }
    static BatteryReadOutcome unavailable() { return {Kind::Unavailable, {}}; }
    static BatteryReadOutcome failed() { return {Kind::Failed, {}}; }
    friend bool operator==(const BatteryReadOutcome&, const BatteryReadOutcome&) = default;
};

// The decoding of one reply (or call failure) on the given battery feature.
BatteryReadOutcome decode_battery_reply(hid::BatteryFeatureKind::Kind kind,
                                        const Result<hidpp::V20Message, hidpp::FeatureError>& reply);

// Exactly one request: function 1 of UnifiedBattery (its handle made for the call and released
// after it), function 0 of the others, three zero parameter bytes.
asio::awaitable<BatteryReadOutcome> read_battery(std::shared_ptr<hidpp::HidppChannel> channel,
                                                 std::uint8_t device_index, hid::BatteryFeatureKind kind);

// What a probe record holds of its battery.
struct BatteryPair {
    bool battery_unavailable = false;
    std::optional<core::hid::BatteryInfo> battery;
    friend bool operator==(const BatteryPair&, const BatteryPair&) = default;
};

// The refresh rules over one read's outcome: a charging reading of a kind that cannot measure
// while charging keeps the previous level and percentage; a failed read keeps `previous`.
BatteryPair apply_battery_refresh(hid::BatteryFeatureKind::Kind kind, const BatteryReadOutcome& outcome,
                                  const std::optional<BatteryPair>& previous);

// read_battery once, then apply_battery_refresh.
asio::awaitable<BatteryPair> refresh_probe_battery(std::shared_ptr<hidpp::HidppChannel> channel,
                                                   std::uint8_t device_index, hid::BatteryFeatureKind kind,
                                                   std::optional<BatteryPair> previous);

}  // namespace quilmet::device
