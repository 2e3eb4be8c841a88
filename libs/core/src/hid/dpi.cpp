/*
 * Checks DPI values against the 16-bit range, reads them from config values, and moves through a
 * device's list of presets. Config reading takes 32-bit integers first and then applies the same
 * range check as direct callers, adding a position to the error. Cycling and selecting both update
 * the index in the shared preset state, then return the preset snapped to a supported value
 * together with the route.
 */
#include "quilmet/core/hid/dpi.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace quilmet::core::hid {

using config::ReadResult;
using config::TomlError;
using config::Value;

namespace {

// Subtracts the smaller from the larger, so the result stays within 0 to 65535 and cannot wrap.
std::uint16_t distance(std::uint16_t a, std::uint16_t b) {
    return a > b ? a - b : b - a;
}

// The nearest supported value; the first of equally near values wins.
std::uint16_t snap(std::uint16_t wanted, const std::optional<std::vector<std::uint16_t>>& supported) {
    // With no list of supported values, or an empty one, the wanted value passes through
    // unchanged.
    if (!supported || supported->empty()) return wanted;
    std::uint16_t best = supported->front();
    std::uint16_t best_distance = distance(best, wanted);
    for (auto it = supported->begin() + 1; it != supported->end(); ++it) {
        const auto d = distance(*it, wanted);
        // The strict comparison keeps the earlier value on a tie: for 1000 with 800 and 1200
        // supported, both are 200 away and 800 stays.
        if (d < best_distance) {
            best = *it;
            best_distance = d;
        }
    }
    return best;
}

// Needs a non-empty preset list and an index within it; both callers see to that first. Snapping
// affects the returned value, not the stored preset.
std::optional<DpiChange> change_at(const DpiPresetState& state) {
    return DpiChange{snap(state.presets[state.index], state.supported), state.route};
}

}  // namespace

Result<std::uint16_t, std::string> validate_dpi_value(std::uint32_t value) {
    // 65535 passes and 65536 is refused, so the cast below loses nothing.
    if (value > std::numeric_limits<std::uint16_t>::max())
        return err(fmt::format("DPI must fit the HID++ 16-bit range, got {}", value));
    return static_cast<std::uint16_t>(value);
}

Result<std::optional<std::uint16_t>, std::string> validate_dpi_value(std::optional<std::uint32_t> value) {
    if (!value) return std::optional<std::uint16_t>();
    auto checked = validate_dpi_value(*value);
    if (!checked) return err(std::move(checked).error());
    return std::optional<std::uint16_t>(*checked);
}

// One bad value refuses the whole list, and the error is that of the first one.
Result<std::vector<std::uint16_t>, std::string> validate_dpi_list(std::span<const std::uint32_t> values) {
    std::vector<std::uint16_t> out;
    out.reserve(values.size());
    for (auto v : values) {
        auto checked = validate_dpi_value(v);
        if (!checked) return err(std::move(checked).error());
        out.push_back(*checked);
    }
    return out;
}

ReadResult<std::uint16_t> deserialize_dpi(const Value& value) {
    // Reading 32 bits first lets a value such as 70000 reach the DPI check and get its message.
    auto raw = config::read_integer<std::uint32_t>(value);
    if (!raw) return err(std::move(raw).error());
    auto checked = validate_dpi_value(*raw);
    if (!checked) return err(TomlError::custom(checked.error()).set_position_if_none(value.position()));
    return *checked;
}

ReadResult<std::vector<std::uint16_t>> deserialize_dpi_presets(const Value& value) {
    auto raw = config::read_sequence<std::uint32_t>(value, config::read_integer<std::uint32_t>);
    if (!raw) return err(std::move(raw).error());
    auto checked = validate_dpi_list(*raw);
    if (!checked) {
        // Point at the element that failed.
        const auto elements = value.elements();
        std::optional<config::Position> at = value.position();
        // Repeats the range test to find the first offender, which is the one the message names.
        // This relies on the numbers and elements() having the same order.
        for (std::size_t i = 0; i < raw->size(); ++i)
            if ((*raw)[i] > std::numeric_limits<std::uint16_t>::max()) {
                at = elements[i].position();
                break;
            }
        return err(TomlError::custom(checked.error()).set_position_if_none(at));
    }
    return std::move(checked).value();
}

std::optional<DpiChange> cycle_dpi_preset(DpiPresetState& state) {
    if (state.presets.empty()) return std::nullopt;
    // Reduced first, so a stale index cannot overflow.
    state.index = (state.index % state.presets.size() + 1) % state.presets.size();
    return change_at(state);
}

std::optional<DpiChange> select_dpi_preset(DpiPresetState& state, std::size_t n) {
    if (state.presets.empty()) return std::nullopt;
    // Too large a number selects the last preset: 5 with three presets gives 2. The empty check
    // above keeps size() - 1 from wrapping.
    state.index = std::min(n, state.presets.size() - 1);
    return change_at(state);
}

}  // namespace quilmet::core::hid
