#pragma once
// The pointer resolution write with read-back, over AdjustableDpi (0x2201, preferred) or
// ExtendedAdjustableDpi (0x2202), sensor 0. A device that reads back another value than the one
// written (it clamped it, say) is logged with a warning; the write still counts as done.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "quilmet/device/write/frame.hpp"
#include "quilmet/hidpp/error.hpp"
#include "quilmet/hidpp/feature_handles.hpp"
#include "quilmet/hidpp/feature_ops.hpp"

namespace quilmet::device::write {

inline constexpr std::uint16_t kAdjustableDpiFeatureId = 0x2201;
inline constexpr std::uint16_t kExtendedDpiFeatureId = 0x2202;

// The resolved DPI feature with its handle; the extended handle also holds an event subscription,
// which ends with the handle.
struct DpiFeature {
    struct Adjustable {
        std::shared_ptr<hidpp::feature::AdjustableDpi> handle;
    };
    struct Extended {
        std::shared_ptr<hidpp::feature::ExtendedAdjustableDpi> handle;
    };
    std::variant<Adjustable, Extended> value;

    bool is_extended() const { return std::holds_alternative<Extended>(value); }
    std::uint16_t feature_id() const { return is_extended() ? kExtendedDpiFeatureId : kAdjustableDpiFeatureId; }
};

// The root lookup of 0x2201 or 0x2202, no handle made.
asio::awaitable<WriteResult<FeaturePresence>> resolve_dpi_feature(hidpp::Device& device, std::uint16_t feature_id);

// 0x2201, else 0x2202; neither is FeatureUnsupported naming 0x2201.
asio::awaitable<WriteResult<DpiFeature>> resolve_dpi_feature_kind_rpc(hidpp::Device& device);

// What the DPI read returns: the current DPI of 0x2201, or the sensor record of 0x2202.
using DpiReading = std::variant<std::uint16_t, hidpp::ExtendedDpiParameters>;
asio::awaitable<Result<DpiReading, hidpp::FeatureError>> read_dpi_rpc(DpiFeature feature);

// Function 0 of the resolved feature: how many sensors it drives.
asio::awaitable<Result<std::uint8_t, hidpp::FeatureError>> read_dpi_sensor_count(const DpiFeature& feature);

// The supported DPI entries of sensor 0: the 0x2202 paged list as it reads, or the 0x2201 list
// (function 1), whose ranges decode_dpi_list has already expanded into single values. A list that
// ends at its first entry is empty.
asio::awaitable<Result<std::vector<hidpp::DpiListEntry>, hidpp::FeatureError>> read_dpi_entries(
    const DpiFeature& feature);

// Single values as they are; a range gives min, min + step, ... while below max, then max. A zero
// step gives min and max only.
std::vector<std::uint16_t> expand_dpi_entries(const std::vector<hidpp::DpiListEntry>& entries);
// Ascending, without repeats.
void sort_dedup_dpi_values(std::vector<std::uint16_t>& values);
// A refused read (InvalidFunctionId, Unsupported) or an undecodable reply is FeatureUnsupported
// naming the feature; anything else is mapped with ReadDpiCapabilities.
core::CoreError map_dpi_read_error(hidpp::FeatureError error, std::uint16_t feature_id);

struct DpiCapabilities {
    std::uint16_t dpi = 0;
    std::vector<std::uint16_t> supported;  // ascending, no repeats, never empty
    friend bool operator==(const DpiCapabilities&, const DpiCapabilities&) = default;
};

// Opens the device, resolves the feature, then the sensor count (0 is FeatureUnsupported), the
// current DPI and the supported values (none is EmptyDpiList).
asio::awaitable<WriteResult<DpiCapabilities>> read_dpi_capabilities(ResolvedDevice target);

// Opens the device, resolves the feature, writes and reads back. Only the set (and the extended
// pre-read) can fail the write; a failed read-back is logged and the write succeeds.
asio::awaitable<WriteResult<void>> write_dpi_verified(ResolvedDevice target, std::uint16_t dpi);

}  // namespace quilmet::device::write
