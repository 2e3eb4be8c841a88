#pragma once
// What the probe cache keeps per device: the walked record, the battery feature, the indices of
// the notification-bearing features, and the key that names the device from pass to pass.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "quilmet/core/config/identity.hpp"
#include "quilmet/core/hid/inventory.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::hid {

// The feature indices at which a device's wireless-status, battery and measurement
// notifications arrive; absent when the device has no such feature.
struct EventFeatureIndices {
    std::optional<std::uint8_t> wireless_status;  // WirelessDeviceStatus 0x1D4B
    std::optional<std::uint8_t> unified_battery;  // UnifiedBattery 0x1004
    std::optional<std::uint8_t> adc_measurement;  // AdcMeasurement 0x1F20
    friend bool operator==(const EventFeatureIndices&, const EventFeatureIndices&) = default;
};

// The feature the battery is read on, with its index in the device's feature table.
struct BatteryFeatureKind {
    enum class Kind : std::uint8_t { Unified, Legacy, Voltage, Adc };
    Kind kind = Kind::Unified;
    std::uint8_t index = 0;
    friend bool operator==(const BatteryFeatureKind&, const BatteryFeatureKind&) = default;
};

// What a feature walk learned about one device. The first seven fields are persisted.
struct ProbedFeatures {
    std::optional<core::hid::BatteryInfo> battery;
    std::optional<core::config::DeviceModelInfo> model_info;
    std::optional<core::config::DeviceKind> kind;
    std::optional<std::string> marketing_name;
    std::optional<core::config::Capabilities> capabilities;  // absent: the feature table was never read
    bool identity_incomplete = false;
    bool capabilities_incomplete = false;
    bool battery_unavailable = false;  // the last read said there is no measurement; memory only
    friend bool operator==(const ProbedFeatures&, const ProbedFeatures&) = default;
};

// The alternatives of ProbeCacheKey; name them as ProbeCacheKey::BoltUnit and so on.
namespace probe_cache_key {
struct BoltUnit {
    std::array<std::uint8_t, 4> unit_id{};
    friend bool operator==(const BoltUnit&, const BoltUnit&) = default;
};
struct UnifyingSlot {
    std::string receiver_identity;
    std::uint8_t slot = 0;
    friend bool operator==(const UnifyingSlot&, const UnifyingSlot&) = default;
};
struct DirectNode {
    std::string node_key;
    friend bool operator==(const DirectNode&, const DirectNode&) = default;
};
}  // namespace probe_cache_key

// Names a device across probe passes. Only BoltUnit keys reach the cache file.
struct ProbeCacheKey {
    using BoltUnit = probe_cache_key::BoltUnit;
    using UnifyingSlot = probe_cache_key::UnifyingSlot;
    using DirectNode = probe_cache_key::DirectNode;
    using Variant = std::variant<BoltUnit, UnifyingSlot, DirectNode>;

    ProbeCacheKey() = default;
    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&> &&
                                            !std::is_same_v<std::decay_t<V>, ProbeCacheKey>,
                                        int> = 0>
    ProbeCacheKey(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)

    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value);
    }
    friend bool operator==(const ProbeCacheKey&, const ProbeCacheKey&) = default;

    Variant value;
};

std::size_t hash_value(const ProbeCacheKey& key);

struct ProbeCacheKeyHash {
    std::size_t operator()(const ProbeCacheKey& key) const { return hash_value(key); }
};

// One cached probe result. `probed_at` is the pass instant of the walk that produced it (or the
// instant of loading from the file); a battery refresh keeps it.
struct ProbeCacheEntry {
    ProbedFeatures probe;
    std::optional<BatteryFeatureKind> battery;
    EventFeatureIndices events;
    runtime::Instant probed_at{};
    friend bool operator==(const ProbeCacheEntry&, const ProbeCacheEntry&) = default;
};

}  // namespace quilmet::hid

template <>
struct std::hash<quilmet::hid::ProbeCacheKey> : quilmet::hid::ProbeCacheKeyHash {};
