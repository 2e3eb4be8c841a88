#pragma once
// The HID++ 2.0 feature table: the 112 feature ids the system knows by name, 46 of them with the
// constructor of their typed handle and the lowest feature version that handle serves. Built on
// first use, read-only afterwards.

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quilmet/hidpp/channel.hpp"
#include "quilmet/hidpp/feature_handles.hpp"

namespace quilmet::hidpp {

struct HandleConstructor {
    using Construct = ErasedFeatureHandle (*)(std::shared_ptr<HidppChannel>, std::uint8_t device_index,
                                              std::uint8_t feature_index);
    Construct construct = nullptr;
    // Applies to a feature the device reports with at least this version.
    std::uint8_t minimum_version = 0;
};

struct FeatureDescriptor {
    std::uint16_t id = 0;
    std::string_view name;
    std::vector<HandleConstructor> constructors;  // empty or one entry
};

using FeatureMap = std::unordered_map<std::uint16_t, FeatureDescriptor>;

inline constexpr std::size_t kFeatureTableRows = 112;

// The rows in ascending id order.
const std::vector<FeatureDescriptor>& feature_table_rows();
FeatureMap build_feature_map(const std::vector<FeatureDescriptor>& rows);
// The process's table; the first caller builds it, concurrent first callers wait for it.
const FeatureMap& init_feature_table();
// The row of a feature id, or null.
const FeatureDescriptor* lookup_feature(std::uint16_t id);

}  // namespace quilmet::hidpp
