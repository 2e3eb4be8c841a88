#pragma once
// The configuration's SmartShift record: wheel mode, auto-disengage threshold and tunable torque.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quilmet/core/config/reader.hpp"
#include "quilmet/core/hidpp_types.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::core::hid {

// The configuration's words, "free" first. The device's SmartShiftWheelMode is ordered the other
// way round: never convert between the two by ordinal.
enum class SmartShiftMode : std::uint8_t { Free, Ratchet };

std::string_view smartshift_mode_word(SmartShiftMode mode);
// "free" or "ratchet".
config::ReadResult<SmartShiftMode> deserialize_smartshift_mode(const config::Value& value);

// `auto_disengage` of the configuration below this is refused.
inline constexpr std::uint8_t SMARTSHIFT_MIN_AUTO_DISENGAGE = 8;

struct SmartShift {
    SmartShiftMode mode = SmartShiftMode::Free;
    SmartShiftFeatureMode auto_disengage = SmartShiftFeatureMode::permanent();
    std::optional<TunableTorque> tunable_torque;
    friend bool operator==(const SmartShift&, const SmartShift&) = default;
};

// 255 is Permanent, 0 fails with "SmartShiftThreshold is too small. The value must be greater or
// equal to 1.", anything else is a Threshold.
Result<SmartShiftFeatureMode, std::string> validate_smartshift_threshold(std::uint8_t value);
// The threshold rule, then 1 to 7 fail with "SmartShift auto_disengage must be between 8 and 255,
// got {}".
Result<SmartShiftFeatureMode, std::string> validate_smartshift_auto_disengage(std::uint8_t value);
// 0 is no tunable torque.
std::optional<TunableTorque> tunable_torque_from_u8(std::uint8_t value);

// All three keys required; the array form needs all three elements.
config::ReadResult<SmartShift> deserialize_smartshift(const config::Value& value);

}  // namespace quilmet::core::hid
