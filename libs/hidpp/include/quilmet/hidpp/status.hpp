#pragma once
// Values that receivers and devices report over HID++: the paired device kinds, the wireless
// device status broadcast (0x1D4B) and the SmartShift state decoding (0x2110 / 0x2111).
// Each prints its debug form ("{:?}") as log fields show it.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quilmet/core/config/identity.hpp"
#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/core/hidpp_types.hpp"

namespace quilmet::hidpp {

class V20Message;

// The device type a receiver reports (low 4 bits of a device-info byte). 5, 6, 14 and 15 name
// no kind and read as Unknown.
enum class ReceiverDeviceKind : std::uint8_t {
    Unknown = 0,
    Keyboard = 1,
    Mouse = 2,
    Numpad = 3,
    Presenter = 4,
    Remote = 7,
    Trackball = 8,
    Touchpad = 9,
    Tablet = 10,
    Gamepad = 11,
    Joystick = 12,
    Headset = 13,
};

// Only the low four bits are read.
ReceiverDeviceKind receiver_device_kind_from_nibble(std::uint8_t byte);
std::string_view receiver_device_kind_name(ReceiverDeviceKind kind);
core::config::DeviceKind to_device_kind(ReceiverDeviceKind kind);

// A paired slot's kind as the Unifying receiver probe shows it. Receivers of both families
// report kinds by the ReceiverDeviceKind codes; this is derived from one by name.
enum class UnifyingDeviceKind : std::uint8_t {
    Unknown = 0,
    Keyboard = 1,
    Mouse = 2,
    Numpad = 3,
    Presenter = 4,
    Remote = 5,
    Trackball = 6,
    Touchpad = 7,
};

// By name; the kinds it lacks (tablet, gamepad, joystick, headset) are Unknown.
UnifyingDeviceKind unifying_device_kind(ReceiverDeviceKind kind);
std::string_view unifying_device_kind_name(UnifyingDeviceKind kind);
core::config::DeviceKind to_device_kind(UnifyingDeviceKind kind);

enum class WirelessStatusKind : std::uint8_t { Unknown = 0, Reconnection = 1, Other };
enum class WirelessRequestKind : std::uint8_t { NoRequest = 0, SoftwareReconfigurationNeeded = 1, Other };
enum class WirelessReasonKind : std::uint8_t { Unknown = 0, PowerSwitchActivated = 1, Other };

std::string_view wireless_kind_name(WirelessStatusKind kind);
std::string_view wireless_kind_name(WirelessRequestKind kind);
std::string_view wireless_kind_name(WirelessReasonKind kind);

// One byte of the broadcast: 0 and 1 name a kind, any other byte is Other carrying it.
template <class Kind>
struct WirelessField {
    Kind kind = Kind{};
    std::uint8_t raw = 0;  // the byte as sent

    static WirelessField from_byte(std::uint8_t b) { return {b <= 1 ? static_cast<Kind>(b) : Kind::Other, b}; }
    // The variant name; Other with its byte in parentheses.
    std::string debug() const {
        if (kind == Kind::Other) return fmt::format("Other({})", raw);
        return std::string(wireless_kind_name(kind));
    }
    friend bool operator==(const WirelessField&, const WirelessField&) = default;
};

using WirelessStatus = WirelessField<WirelessStatusKind>;
using WirelessRequest = WirelessField<WirelessRequestKind>;
using WirelessReason = WirelessField<WirelessReasonKind>;

struct WirelessDeviceStatusBroadcast {
    WirelessStatus status;
    WirelessRequest request;
    WirelessReason reason;
    friend bool operator==(const WirelessDeviceStatusBroadcast&, const WirelessDeviceStatusBroadcast&) = default;
};

std::string debug_string(const WirelessDeviceStatusBroadcast& v, const core::DebugSpec& spec);

inline constexpr std::uint16_t kSmartShiftWheelFeatureId = 0x2110;
inline constexpr std::uint16_t kSmartShiftWheelEnhancedFeatureId = 0x2111;

// The SmartShift state from the reply of 0x2110 function 0 or 0x2111 function 1. Nothing when
// the auto-disengage byte is 0, which is no valid state (the reader fails with its unsupported-
// response error). Only 0x2111 carries a torque, and 0 there means none.
std::optional<core::SmartShiftStatus> decode_smartshift_status(std::uint16_t feature_id, const V20Message& reply);

}  // namespace quilmet::hidpp

template <>
struct fmt::formatter<quilmet::hidpp::ReceiverDeviceKind> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(quilmet::hidpp::ReceiverDeviceKind v, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", quilmet::hidpp::receiver_device_kind_name(v));
    }
};

template <>
struct fmt::formatter<quilmet::hidpp::UnifyingDeviceKind> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(quilmet::hidpp::UnifyingDeviceKind v, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", quilmet::hidpp::unifying_device_kind_name(v));
    }
};

template <class Kind>
struct fmt::formatter<quilmet::hidpp::WirelessField<Kind>> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(const quilmet::hidpp::WirelessField<Kind>& v, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", v.debug());
    }
};

template <>
struct fmt::formatter<quilmet::hidpp::WirelessDeviceStatusBroadcast> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(const quilmet::hidpp::WirelessDeviceStatusBroadcast& v, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", quilmet::hidpp::debug_string(v, spec));
    }
};
