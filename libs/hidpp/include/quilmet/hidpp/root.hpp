#pragma once
// The Root feature (0x0000, always at feature index 0) and the FeatureSet feature (0x0001): the
// feature id -> index lookup, the protocol-version ping and the feature-table entry read.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "quilmet/hidpp/error.hpp"
#include "quilmet/hidpp/feature_call.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::hidpp {

inline constexpr std::uint16_t kRootFeatureId = 0x0000;
inline constexpr std::uint16_t kFeatureSetFeatureId = 0x0001;

// A feature the device has: its index (1..255), type and version bytes as sent.
struct FeatureLookup {
    std::uint8_t index = 0;
    std::uint8_t feature_type = 0;
    std::uint8_t version = 0;
    friend bool operator==(const FeatureLookup&, const FeatureLookup&) = default;
};

// One entry of the device's feature table.
struct FeatureTableEntry {
    std::uint16_t feature_id = 0;
    std::uint8_t feature_type = 0;
    std::uint8_t version = 0;  // 0 after a short reply
    friend bool operator==(const FeatureTableEntry&, const FeatureTableEntry&) = default;
};

// Root getFeature (function 0, id high, id low, 0). Nothing when the device answers index 0
// (so also for the Root's own id); an error frame is an error, not an absent feature.
asio::awaitable<Result<std::optional<FeatureLookup>, FeatureError>> root_get_feature(FeatureHandle root,
                                                                                     std::uint16_t feature_id);

// Root function 1 with (0, 0, ping): the byte the device echoes, not compared with `ping`.
asio::awaitable<Result<std::uint8_t, FeatureError>> ping_protocol_version(FeatureHandle root, std::uint8_t ping);

// FeatureSet function 1 with (index, 0, 0), repeatable: a re-ask after a time-out may take the
// earlier read's late reply.
asio::awaitable<Result<FeatureTableEntry, FeatureError>> get_feature_id_at(FeatureHandle feature_set,
                                                                           std::uint8_t index);

}  // namespace quilmet::hidpp
