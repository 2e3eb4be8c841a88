/*
 * Converts HID++ error bytes to codes, and codes, modes and SmartShift values to readable text.
 * The debug_string overloads build on one another: a status passes its members to the DebugWriter
 * together with the caller's spec.
 */
#include "quilmet/core/hidpp_types.hpp"

#include <array>

namespace quilmet::core {

std::string_view feature_error_code_name(FeatureErrorCode code) {
    // The code's number is the index, so the names must keep the enumerator order, with the
    // fallback name last.
    static constexpr std::array<std::string_view, 11> names = {
        "NoError", "Unknown", "InvalidArgument", "OutOfRange", "HwError", "LogitechInternal",
        "InvalidFeatureIndex", "InvalidFunctionId", "Busy", "Unsupported", "Unrecognized"};
    auto i = static_cast<std::size_t>(code);
    return i < names.size() ? names[i] : names.back();
}

FeatureErrorCode feature_error_code_from_byte(std::uint8_t byte) {
    // Bytes 0 to 9 map straight to their code; 10 and above all become Unrecognized, so the
    // original byte is lost.
    return byte <= 9 ? static_cast<FeatureErrorCode>(byte) : FeatureErrorCode::Unrecognized;
}

std::string_view smartshift_wheel_mode_name(SmartShiftWheelMode mode) {
    return mode == SmartShiftWheelMode::Free ? "Free" : "Ratchet";
}

std::string debug_string(const SmartShiftThreshold& v, const DebugSpec& spec) {
    return DebugWriter(spec, "SmartShiftThreshold").item(v.value()).finish();
}

std::string debug_string(const TunableTorque& v, const DebugSpec& spec) {
    return DebugWriter(spec, "TunableTorque").item(v.value).finish();
}

std::string debug_string(const SmartShiftFeatureMode& v, const DebugSpec& spec) {
    if (v.is_permanent()) return "Permanent";
    // The dereference relies on the return above: a mode that is not permanent holds a threshold.
    return DebugWriter(spec, "Threshold").item(*v.threshold_value()).finish();
}

std::string debug_string(const SmartShiftStatus& v, const DebugSpec& spec) {
    return DebugWriter(spec, "SmartShiftStatus")
        .field("mode", v.mode)
        .field("auto_disengage", v.auto_disengage)
        .field("tunable_torque", v.tunable_torque)
        .finish();
}

}  // namespace quilmet::core
