/*
 * Finds a device's battery feature, reads it and turns the answer into a percentage, level and
 * status. choose_battery_feature picks one of four features from the device's feature list,
 * read_battery calls it, and decode_battery_reply sorts the reply into a reading, unavailable or
 * failed. apply_battery_refresh then merges that outcome with the previous pair, and
 * refresh_probe_battery chains the read and the merge. Nothing is remembered between calls, so the
 * caller must pass the previous pair in.
 */
#include "quilmet/device/inventory/battery.hpp"

#include <bit>

#include "quilmet/hidpp/feature_handles.hpp"

namespace quilmet::device {

namespace {

using core::hid::BatteryInfo;
using core::hid::BatteryLevel;
using core::hid::BatteryStatus;
using Kind = hid::BatteryFeatureKind::Kind;

// Feature indices are one byte and start at 1, so position 254 gives index 255, the last that
// fits. One entry more would wrap to 0, which HID++ 2.0 uses for the root feature.
constexpr std::size_t kFeatureListLimit = 255;

std::span<const std::uint16_t> limited(std::span<const std::uint16_t> ids) {
    return ids.first(std::min(ids.size(), kFeatureListLimit));
}

std::uint8_t index_of(std::size_t i) { return static_cast<std::uint8_t>(i + 1); }

// UnifiedBattery and BatteryStatus share the charging codes 0..4; 5..7 differ.
std::optional<BatteryStatus> charging_status(std::uint8_t code, BatteryStatus seven) {
    // The caller supplies the meaning of code 7: Error for the unified feature, Unknown for the
    // legacy one. Codes from 8 up give nullopt, which both callers turn into a failed read.
    switch (code) {
        case 0: return BatteryStatus::Discharging;
        case 1:
        case 2: return BatteryStatus::Charging;
        case 3: return BatteryStatus::Full;
        case 4: return BatteryStatus::ChargingSlow;
        case 5:
        case 6: return BatteryStatus::Error;
        case 7: return seven;
        default: return std::nullopt;
    }
}

std::uint16_t millivolts(const hidpp::V20Message& m) {
    // High byte first: 0x0F, 0xA0 gives 4000.
    return static_cast<std::uint16_t>(m.param(0) << 8 | m.param(1));
}

BatteryReadOutcome decode_unified(const hidpp::V20Message& m) {
    const std::uint8_t level_bits = m.param(1);
    // Exactly one of the low four bits may be set. This rejects 0 and combined levels, and keeps
    // the index into levels within 0..3: 0x04 has two trailing zeros and picks Good.
    if (std::popcount(static_cast<unsigned>(level_bits)) != 1 || level_bits > 0x08) return BatteryReadOutcome::failed();
    const auto status = charging_status(m.param(2), BatteryStatus::Error);
    if (!status) return BatteryReadOutcome::failed();
    static constexpr BatteryLevel levels[] = {BatteryLevel::Critical, BatteryLevel::Low, BatteryLevel::Good,
                                              BatteryLevel::Full};
    return BatteryReadOutcome::of({m.param(0), levels[std::countr_zero(static_cast<unsigned>(level_bits))], *status});
}

BatteryReadOutcome decode_legacy(const hidpp::V20Message& m) {
    const auto status = charging_status(m.param(2), BatteryStatus::Unknown);
    if (!status) return BatteryReadOutcome::failed();
    return BatteryReadOutcome::of({m.param(0), battery_level_from_percent(m.param(0)), *status});
}

BatteryReadOutcome decode_voltage(const hidpp::V20Message& m) {
    const std::uint8_t flags = m.param(2);
    const std::uint8_t percent = battery_voltage_to_percent(millivolts(m));
    // The 0x20 flag forces Critical whatever the voltage says; the percentage still comes from the
    // curve.
    const BatteryLevel level = (flags & 0x20) != 0 ? BatteryLevel::Critical : battery_level_from_percent(percent);
    BatteryStatus status = BatteryStatus::Discharging;
    // Without 0x80 the charge bits are ignored and the status stays Discharging. With it, the low
    // two bits choose: 0x82 is Error, 0x81 and 0x83 are Full. For 0, bit 0x08 wins over 0x10, so
    // 0x90 is ChargingSlow but 0x98 is Charging.
    if ((flags & 0x80) != 0) {
        switch (flags & 0x03) {
            case 0:
                status = (flags & 0x08) != 0   ? BatteryStatus::Charging
                         : (flags & 0x10) != 0 ? BatteryStatus::ChargingSlow
                                               : BatteryStatus::Charging;
                break;
            case 2: status = BatteryStatus::Error; break;
            default: status = BatteryStatus::Full; break;
        }
    }
    return BatteryReadOutcome::of({percent, level, status});
}

BatteryReadOutcome decode_adc(const hidpp::V20Message& m) {
    const std::uint8_t flags = m.param(2);
    // A clear lowest bit means no measurement, reported as unavailable rather than failed, so the
    // merge clears the old reading instead of keeping it.
    if ((flags & 0x01) == 0) return BatteryReadOutcome::unavailable();
    BatteryStatus status;
    // The whole byte must match, so 5 fails although its lowest bit is set.
    switch (flags) {
        case 1: status = BatteryStatus::Discharging; break;
        case 3: status = BatteryStatus::Charging; break;
        case 7: status = BatteryStatus::Full; break;
        default: return BatteryReadOutcome::failed();
    }
    const std::uint8_t percent = battery_voltage_to_percent(millivolts(m));
    return BatteryReadOutcome::of({percent, battery_level_from_percent(percent), status});
}

}  // namespace

std::optional<hid::BatteryFeatureKind> choose_battery_feature(std::span<const std::uint16_t> feature_ids) {
    std::optional<std::uint8_t> legacy, voltage, adc;
    const auto ids = limited(feature_ids);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        switch (ids[i]) {
            // The unified feature wins wherever it stands, so the search can stop here. The others
            // are only noted, at their first position, and ranked after the loop: for voltage,
            // legacy, unified the result is Unified at index 3, and without the last entry it is
            // Legacy at index 2.
            case kUnifiedBatteryFeatureId: return hid::BatteryFeatureKind{Kind::Unified, index_of(i)};
            case kBatteryStatusFeatureId:
                if (!legacy) legacy = index_of(i);
                break;
            case kBatteryVoltageFeatureId:
                if (!voltage) voltage = index_of(i);
                break;
            case kAdcMeasurementFeatureId:
                if (!adc) adc = index_of(i);
                break;
            default: break;
        }
    }
    if (legacy) return hid::BatteryFeatureKind{Kind::Legacy, *legacy};
    if (voltage) return hid::BatteryFeatureKind{Kind::Voltage, *voltage};
    if (adc) return hid::BatteryFeatureKind{Kind::Adc, *adc};
    return std::nullopt;
}

hid::EventFeatureIndices collect_event_feature_indices(std::span<const std::uint16_t> feature_ids) {
    // A feature missing from the list leaves its field as default-constructed.
    hid::EventFeatureIndices events;
    const auto ids = limited(feature_ids);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] == kWirelessDeviceStatusFeatureId) events.wireless_status = index_of(i);
        if (ids[i] == kUnifiedBatteryFeatureId) events.unified_battery = index_of(i);
        if (ids[i] == kAdcMeasurementFeatureId) events.adc_measurement = index_of(i);
    }
    return events;
}

std::uint8_t battery_voltage_to_percent(std::uint16_t mv) {
    // The curve must run from high to low voltage. The ends are settled first, so the loop only
    // sees values between two neighbouring points.
    if (mv >= BATTERY_VOLTAGE_CURVE.front().first) return 100;
    if (mv < BATTERY_VOLTAGE_CURVE.back().first) return 0;
    for (std::size_t i = 1; i < BATTERY_VOLTAGE_CURVE.size(); ++i) {
        const auto [hi, hi_pct] = BATTERY_VOLTAGE_CURVE[i - 1];
        const auto [lo, lo_pct] = BATTERY_VOLTAGE_CURVE[i];
        if (mv >= lo && mv < hi) {
            const unsigned span = hi - lo;
            // Linear interpolation; adding half the span rounds to nearest. If the neighbours were
            // 4000 mV at 80 and 3900 mV at 70, then 3955 mV gives 70 + (10 * 55 + 50) / 100 = 76.
            return static_cast<std::uint8_t>(lo_pct + ((hi_pct - lo_pct) * (mv - lo) + span / 2) / span);
        }
    }
    return 0;  // unreachable: the curve covers 3500..4185
}

core::hid::BatteryLevel battery_level_from_percent(std::uint8_t percent) {
    if (percent >= 90) return BatteryLevel::Full;
    if (percent >= 50) return BatteryLevel::Good;
    if (percent >= 20) return BatteryLevel::Low;
    return BatteryLevel::Critical;
}

BatteryReadOutcome decode_battery_reply(Kind kind, const Result<hidpp::V20Message, hidpp::FeatureError>& reply) {
    if (!reply) {
        const auto* device_error = reply.error().get_if<hidpp::FeatureError::Feature>();
        // Only for the ADC feature does this device error mean there is nothing to measure. Any
        // other error is a failed read, which keeps the previous reading.
        if (kind == Kind::Adc && device_error != nullptr &&
            device_error->code == hidpp::FeatureErrorCode::LogitechInternal) {
            return BatteryReadOutcome::unavailable();
        }
        return BatteryReadOutcome::failed();
    }
    switch (kind) {
        case Kind::Unified: return decode_unified(*reply);
        case Kind::Legacy: return decode_legacy(*reply);
        case Kind::Voltage: return decode_voltage(*reply);
        case Kind::Adc: return decode_adc(*reply);
    }
    return BatteryReadOutcome::failed();
}

asio::awaitable<BatteryReadOutcome> read_battery(std::shared_ptr<hidpp::HidppChannel> channel,
                                                 std::uint8_t device_index, hid::BatteryFeatureKind kind) {
    if (kind.kind == Kind::Unified) {
        // The typed handle listens for the feature's notifications while it lives: this call only.
        auto handle = std::make_shared<hidpp::feature::UnifiedBattery>(std::move(channel), device_index, kind.index);
        hidpp::FeatureHandle call = handle->handle();
        // The unified feature is read through function 1, the other three through function 0.
        auto reply = co_await hidpp::call_feature_function(std::move(call), 1, {0, 0, 0});
        co_return decode_battery_reply(kind.kind, reply);
    }
    hidpp::FeatureHandle handle(std::move(channel), device_index, kind.index);
    auto reply = co_await hidpp::call_feature_function(std::move(handle), 0, {0, 0, 0});
    co_return decode_battery_reply(kind.kind, reply);
}

BatteryPair apply_battery_refresh(Kind kind, const BatteryReadOutcome& outcome,
                                  const std::optional<BatteryPair>& previous) {
    switch (outcome.kind) {
        case BatteryReadOutcome::Kind::Unavailable: return BatteryPair{true, std::nullopt};
        // A failed read returns the previous pair untouched, including its unavailable flag, or a
        // default pair if there is none.
        case BatteryReadOutcome::Kind::Failed: return previous.value_or(BatteryPair{});
        case BatteryReadOutcome::Kind::Reading: break;
    }
    BatteryInfo info = outcome.reading;
    const bool charging = info.status == BatteryStatus::Charging || info.status == BatteryStatus::ChargingSlow;
    const BatteryInfo* before = previous && previous->battery ? &*previous->battery : nullptr;
    if (charging) {
        // A legacy 0 while charging is not taken as a real level if an earlier value exists: after
        // 60% Good, a reply of 0% Charging becomes 60% Good with status Charging.
        if (kind == Kind::Legacy && info.percentage == 0 && before != nullptr && before->percentage != 0) {
            info.level = before->level;
            info.percentage = before->percentage;
        } else if (kind == Kind::Voltage || kind == Kind::Adc) {
            // A cell being charged reads high: the last discharging reading says more.
            info.level = before != nullptr ? before->level : BatteryLevel::Unknown;
            info.percentage = before != nullptr ? before->percentage : 0;
        }
    }
    return BatteryPair{false, info};
}

asio::awaitable<BatteryPair> refresh_probe_battery(std::shared_ptr<hidpp::HidppChannel> channel,
                                                   std::uint8_t device_index, hid::BatteryFeatureKind kind,
                                                   std::optional<BatteryPair> previous) {
    const auto outcome = co_await read_battery(std::move(channel), device_index, kind);
    co_return apply_battery_refresh(kind.kind, outcome, previous);
}

}  // namespace quilmet::device
