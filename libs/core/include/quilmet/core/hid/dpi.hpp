#pragma once
// DPI values of the configuration (`dpi`, `dpi_presets`) and the preset cycling of the
// `CycleDpiPresets` and `SetDpiPreset` actions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quilmet/core/config/reader.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::core::hid {

// 0 to 65535, else "DPI must fit the HID++ 16-bit range, got {}".
Result<std::uint16_t, std::string> validate_dpi_value(std::uint32_t value);
Result<std::optional<std::uint16_t>, std::string> validate_dpi_value(std::optional<std::uint32_t> value);
// In order; the first value out of range fails with its text.
Result<std::vector<std::uint16_t>, std::string> validate_dpi_list(std::span<const std::uint32_t> values);

// `dpi`: a u32, then the DPI check.
config::ReadResult<std::uint16_t> deserialize_dpi(const config::Value& value);
// `dpi_presets`: every element is read as a u32 before any is range-checked.
config::ReadResult<std::vector<std::uint16_t>> deserialize_dpi_presets(const config::Value& value);

// One device's presets and the position the last press left it at.
struct DpiPresetState {
    std::vector<std::uint16_t> presets;
    // What the device reports it supports; absent until it has. An empty list snaps nothing.
    std::optional<std::vector<std::uint16_t>> supported;
    DeviceRoute route;
    std::size_t index = 0;
    friend bool operator==(const DpiPresetState&, const DpiPresetState&) = default;
};

struct DpiChange {
    std::uint16_t dpi = 0;
    DeviceRoute route;
    friend bool operator==(const DpiChange&, const DpiChange&) = default;
};

// The next preset, wrapping; nothing (index untouched) without presets.
std::optional<DpiChange> cycle_dpi_preset(DpiPresetState& state);
// Preset `n`, or the last one when `n` is past the end; nothing (index untouched) without presets.
std::optional<DpiChange> select_dpi_preset(DpiPresetState& state, std::size_t n);

}  // namespace quilmet::core::hid
