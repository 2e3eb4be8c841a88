#pragma once
// Typed operations on the extended DPI (0x2202), hi-res wheel (0x2121) and haptic feedback
// (0x19B0) features, and the decoders of the two DPI lists. Multi-byte values are big-endian.
// A reply that breaks a decoder's rules is UnsupportedResponse, never a partial result.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "quilmet/hidpp/error.hpp"
#include "quilmet/hidpp/feature_call.hpp"
#include "quilmet/hidpp/feature_handles.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::hidpp {

struct ExtendedDpiParameters {
    std::uint16_t dpi_x = 0;
    std::uint16_t extra_x = 0;  // long reply only
    std::uint16_t dpi_y = 0;    // long reply only
    std::uint16_t extra_y = 0;  // long reply only
    std::uint8_t sensor = 0;
    std::uint8_t lod = 0;  // long reply only; 0..3
    friend bool operator==(const ExtendedDpiParameters&, const ExtendedDpiParameters&) = default;
};

struct DpiListEntry {
    struct Single {
        std::uint16_t dpi = 0;
        friend bool operator==(const Single&, const Single&) = default;
    };
    // Every DPI from min to max in steps of step (1..8191).
    struct Range {
        std::uint16_t min = 0;
        std::uint16_t max = 0;
        std::uint16_t step = 0;
        friend bool operator==(const Range&, const Range&) = default;
    };
    std::variant<Single, Range> value;
    friend bool operator==(const DpiListEntry&, const DpiListEntry&) = default;
};

struct HiResWheelCapability {
    bool inversion_supported = false;  // P1 bit 3
    bool flag_04 = false;              // P1 bit 2
    std::uint8_t param0 = 0;
    std::uint8_t param2 = 0;
    std::uint8_t param3 = 0;  // long reply only
    friend bool operator==(const HiResWheelCapability&, const HiResWheelCapability&) = default;
};

// 0x2202 function 5 (sensor, 0, 0). A long reply with a lod above 3 is UnsupportedResponse; a
// short reply gives dpi_x only.
asio::awaitable<Result<ExtendedDpiParameters, FeatureError>> read_extended_dpi(
    std::shared_ptr<const feature::ExtendedAdjustableDpi> handle, std::uint8_t sensor);
// 0x2121 function 0 (0, 0, 0).
asio::awaitable<Result<HiResWheelCapability, FeatureError>> call_hires_wheel(
    std::shared_ptr<const feature::HiResWheel> handle);
// 0x19B0 function 4 (waveform, 0, 0): the reply undecoded.
asio::awaitable<Result<V20Message, FeatureError>> play_haptic_feedback(
    std::shared_ptr<const feature::HapticFeedback> handle, std::uint8_t waveform);

// A value at or above this is a step marker: its low 13 bits are the step of a range whose
// upper end is the next entry.
inline constexpr std::uint16_t kDpiStepMarker = 0xE000;
inline constexpr std::size_t kDpiListBytes = 14;

// The 14 list bytes of an AdjustableDpi (0x2201) sensor DPI list reply: the DPI values,
// ascending and without duplicates. A zero entry ends the list.
Result<std::vector<std::uint16_t>, FeatureError> decode_dpi_list(std::span<const std::uint8_t> bytes);

// The gathered bytes of the 0x2202 list: Single and Range entries in byte order, up to the
// first zero pair at an even offset.
Result<std::vector<DpiListEntry>, FeatureError> decode_extended_dpi_caps(std::span<const std::uint8_t> bytes);

inline constexpr std::uint8_t kExtendedDpiListPages = 16;

// Asks 0x2202 function 2 (sensor, 0, page) for pages 0..15, each reply repeating those three
// bytes, appending parameters 3..15 (zeros for a short reply) until the gathered bytes end with
// a zero pair at an even offset; then decodes them.
asio::awaitable<Result<std::vector<DpiListEntry>, FeatureError>> read_extended_dpi_caps(
    std::shared_ptr<const feature::ExtendedAdjustableDpi> handle, std::uint8_t sensor);

}  // namespace quilmet::hidpp
