#pragma once
// The few HID++ stack values that device errors and SmartShift state carry. They are kept here
// in their minimal form so the configuration layer needs nothing of the protocol stack.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "quilmet/core/debug_fmt.hpp"

namespace quilmet::core {

// The HID++ 2.0 error code as a device error carries it; codes the protocol does not define are
// `Unrecognized`.
enum class FeatureErrorCode : std::uint8_t {
    NoError = 0,
    Unknown = 1,
    InvalidArgument = 2,
    OutOfRange = 3,
    HwError = 4,
    LogitechInternal = 5,
    InvalidFeatureIndex = 6,
    InvalidFunctionId = 7,
    Busy = 8,
    Unsupported = 9,
    Unrecognized = 10,
};

std::string_view feature_error_code_name(FeatureErrorCode code);
// 0 to 9 name their code; every other byte is `Unrecognized`.
FeatureErrorCode feature_error_code_from_byte(std::uint8_t byte);

// The SmartShift auto-disengage threshold: at least 1.
class SmartShiftThreshold {
public:
    static std::optional<SmartShiftThreshold> create(std::uint8_t value) {
        if (value == 0) return std::nullopt;
        return SmartShiftThreshold(value);
    }
    std::uint8_t value() const { return value_; }
    friend bool operator==(const SmartShiftThreshold&, const SmartShiftThreshold&) = default;

private:
    explicit SmartShiftThreshold(std::uint8_t value) : value_(value) {}
    std::uint8_t value_;
};

struct TunableTorque {
    std::uint8_t value = 0;
    friend bool operator==(const TunableTorque&, const TunableTorque&) = default;
};

// The device's wheel mode. Not the configuration's SmartShiftMode, whose order is reversed:
// never convert between the two by ordinal.
enum class SmartShiftWheelMode : std::uint8_t { Ratchet = 0, Free = 1 };

std::string_view smartshift_wheel_mode_name(SmartShiftWheelMode mode);

// Threshold (carrying its value) or Permanent.
class SmartShiftFeatureMode {
public:
    static SmartShiftFeatureMode threshold(SmartShiftThreshold value) { return SmartShiftFeatureMode(value); }
    static SmartShiftFeatureMode permanent() { return SmartShiftFeatureMode(std::nullopt); }
    bool is_permanent() const { return !threshold_; }
    // The threshold of the Threshold form.
    std::optional<SmartShiftThreshold> threshold_value() const { return threshold_; }
    friend bool operator==(const SmartShiftFeatureMode&, const SmartShiftFeatureMode&) = default;

private:
    explicit SmartShiftFeatureMode(std::optional<SmartShiftThreshold> t) : threshold_(t) {}
    std::optional<SmartShiftThreshold> threshold_;
};

struct SmartShiftStatus {
    SmartShiftWheelMode mode = SmartShiftWheelMode::Ratchet;
    SmartShiftFeatureMode auto_disengage = SmartShiftFeatureMode::permanent();
    std::optional<TunableTorque> tunable_torque;
    friend bool operator==(const SmartShiftStatus&, const SmartShiftStatus&) = default;
};

}  // namespace quilmet::core

// Display and debug of FeatureErrorCode and SmartShiftWheelMode are both the name.
template <>
struct fmt::formatter<quilmet::core::FeatureErrorCode> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(quilmet::core::FeatureErrorCode v, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", quilmet::core::feature_error_code_name(v));
    }
};

template <>
struct fmt::formatter<quilmet::core::SmartShiftWheelMode> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(quilmet::core::SmartShiftWheelMode v, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", quilmet::core::smartshift_wheel_mode_name(v));
    }
};

// The remaining values have a debug form only.
#define QUILMET_CORE_DEBUG_ONLY_FORMATTER(Type)                                                  \
    template <>                                                                                  \
    struct fmt::formatter<Type> {                                                                \
        quilmet::core::DebugSpec spec;                                                           \
        constexpr auto parse(format_parse_context& ctx) {                                        \
            auto it = quilmet::core::parse_debug_spec(ctx, spec);                                \
            if (!spec.debug) throw fmt::format_error("debug form only ({:?})");                  \
            return it;                                                                           \
        }                                                                                        \
        template <class Ctx>                                                                     \
        auto format(const Type& v, Ctx& ctx) const {                                             \
            return fmt::format_to(ctx.out(), "{}", quilmet::core::debug_string(v, spec));         \
        }                                                                                        \
    };

namespace quilmet::core {
std::string debug_string(const SmartShiftThreshold& v, const DebugSpec& spec);
std::string debug_string(const TunableTorque& v, const DebugSpec& spec);
std::string debug_string(const SmartShiftFeatureMode& v, const DebugSpec& spec);
std::string debug_string(const SmartShiftStatus& v, const DebugSpec& spec);
}  // namespace quilmet::core

QUILMET_CORE_DEBUG_ONLY_FORMATTER(quilmet::core::SmartShiftThreshold)
QUILMET_CORE_DEBUG_ONLY_FORMATTER(quilmet::core::TunableTorque)
QUILMET_CORE_DEBUG_ONLY_FORMATTER(quilmet::core::SmartShiftFeatureMode)
QUILMET_CORE_DEBUG_ONLY_FORMATTER(quilmet::core::SmartShiftStatus)
