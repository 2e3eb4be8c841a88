#pragma once
// A keyboard backlight's state over Backlight2 (0x1982): the configuration read (function 0) and
// the info read (function 2), checked for the ranges the feature defines.

#include <asio/awaitable.hpp>
#include <cstdint>

#include "quilmet/device/write/frame.hpp"

namespace quilmet::device::write {

inline constexpr std::uint16_t kBacklightFeatureId = 0x1982;
inline constexpr std::uint8_t kBacklightStatusMax = 5;
inline constexpr std::uint8_t kBacklightS3Max = 6;

struct BacklightReading {
    bool enabled = false;          // function 0, byte 0 bit 0
    std::uint8_t mode = 0;         // function 0, byte 1 bits 3-4
    std::uint8_t status = 0;       // function 2, byte 2 (0..5)
    std::uint8_t level = 0;        // function 2, byte 1
    std::uint8_t level_count = 0;  // function 2, byte 0
    friend bool operator==(const BacklightReading&, const BacklightReading&) = default;
};

// Opens the device and reads both. An absent feature is FeatureUnsupported; a status above 5, or
// (in a long reply) a fourth byte above 6, is UnsupportedResponse with ReadBacklight.
asio::awaitable<WriteResult<BacklightReading>> read_backlight_state(ResolvedDevice target);

}  // namespace quilmet::device::write
