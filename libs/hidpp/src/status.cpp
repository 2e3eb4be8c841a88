/*
 * Turns status values sent by receivers and devices into typed values, and those into names or the
 * device kinds used by the core configuration. A receiver's kind byte is decoded first; the result
 * can go straight to a core kind, or through the smaller Unifying set, which loses some kinds.
 * Values without a counterpart fall back to Unknown or Other and are not treated as errors. The
 * SmartShift decoder is the exception: it can refuse a reply.
 */
#include "quilmet/hidpp/status.hpp"

#include "quilmet/hidpp/feature_call.hpp"

namespace quilmet::hidpp {

// Only the low four bits count: 0x42 gives 2 and is cast directly, while 0x35 gives 5, a gap in
// the numbering, and becomes Unknown. The cast relies on the enumerators having the numbers sent
// by the device, so they must not be renumbered.
ReceiverDeviceKind receiver_device_kind_from_nibble(std::uint8_t byte) {
    const std::uint8_t n = byte & 0x0F;
    if (n == 5 || n == 6 || n >= 14) return ReceiverDeviceKind::Unknown;
    return static_cast<ReceiverDeviceKind>(n);
}

// The names are string literals, so the returned view stays valid for the whole program.
std::string_view receiver_device_kind_name(ReceiverDeviceKind kind) {
    switch (kind) {
        case ReceiverDeviceKind::Unknown: return "Unknown";
        case ReceiverDeviceKind::Keyboard: return "Keyboard";
        case ReceiverDeviceKind::Mouse: return "Mouse";
        case ReceiverDeviceKind::Numpad: return "Numpad";
        case ReceiverDeviceKind::Presenter: return "Presenter";
        case ReceiverDeviceKind::Remote: return "Remote";
        case ReceiverDeviceKind::Trackball: return "Trackball";
        case ReceiverDeviceKind::Touchpad: return "Touchpad";
        case ReceiverDeviceKind::Tablet: return "Tablet";
        case ReceiverDeviceKind::Gamepad: return "Gamepad";
        case ReceiverDeviceKind::Joystick: return "Joystick";
        case ReceiverDeviceKind::Headset: return "Headset";
    }
    // Reached for a value that is no enumerator. The switch has no default label, so a compiler
    // that warns about switches can point out an enumerator added later without a case.
    return "Unknown";
}

// Maps case by case and not by cast, so the two enums may be numbered differently.
core::config::DeviceKind to_device_kind(ReceiverDeviceKind kind) {
    using K = core::config::DeviceKind;
    switch (kind) {
        case ReceiverDeviceKind::Keyboard: return K::Keyboard;
        case ReceiverDeviceKind::Mouse: return K::Mouse;
        case ReceiverDeviceKind::Numpad: return K::Numpad;
        case ReceiverDeviceKind::Presenter: return K::Presenter;
        case ReceiverDeviceKind::Remote: return K::Remote;
        case ReceiverDeviceKind::Trackball: return K::Trackball;
        case ReceiverDeviceKind::Touchpad: return K::Touchpad;
        case ReceiverDeviceKind::Tablet: return K::Tablet;
        case ReceiverDeviceKind::Gamepad: return K::Gamepad;
        case ReceiverDeviceKind::Joystick: return K::Joystick;
        case ReceiverDeviceKind::Headset: return K::Headset;
        case ReceiverDeviceKind::Unknown: break;
    }
    return K::Unknown;
}

// Loses detail: the last four named kinds have no Unifying counterpart and become Unknown. A
// Tablet converted through here ends as a core Unknown, while the direct conversion keeps Tablet.
UnifyingDeviceKind unifying_device_kind(ReceiverDeviceKind kind) {
    switch (kind) {
        case ReceiverDeviceKind::Keyboard: return UnifyingDeviceKind::Keyboard;
        case ReceiverDeviceKind::Mouse: return UnifyingDeviceKind::Mouse;
        case ReceiverDeviceKind::Numpad: return UnifyingDeviceKind::Numpad;
        case ReceiverDeviceKind::Presenter: return UnifyingDeviceKind::Presenter;
        case ReceiverDeviceKind::Remote: return UnifyingDeviceKind::Remote;
        case ReceiverDeviceKind::Trackball: return UnifyingDeviceKind::Trackball;
        case ReceiverDeviceKind::Touchpad: return UnifyingDeviceKind::Touchpad;
        case ReceiverDeviceKind::Tablet:
        case ReceiverDeviceKind::Gamepad:
        case ReceiverDeviceKind::Joystick:
        case ReceiverDeviceKind::Headset:
        case ReceiverDeviceKind::Unknown: break;
    }
    return UnifyingDeviceKind::Unknown;
}

std::string_view unifying_device_kind_name(UnifyingDeviceKind kind) {
    switch (kind) {
        case UnifyingDeviceKind::Unknown: return "Unknown";
        case UnifyingDeviceKind::Keyboard: return "Keyboard";
        case UnifyingDeviceKind::Mouse: return "Mouse";
        case UnifyingDeviceKind::Numpad: return "Numpad";
        case UnifyingDeviceKind::Presenter: return "Presenter";
        case UnifyingDeviceKind::Remote: return "Remote";
        case UnifyingDeviceKind::Trackball: return "Trackball";
        case UnifyingDeviceKind::Touchpad: return "Touchpad";
    }
    return "Unknown";
}

// Overload for the smaller set, picked by argument type. It can never yield Tablet, Gamepad,
// Joystick or Headset.
core::config::DeviceKind to_device_kind(UnifyingDeviceKind kind) {
    using K = core::config::DeviceKind;
    switch (kind) {
        case UnifyingDeviceKind::Keyboard: return K::Keyboard;
        case UnifyingDeviceKind::Mouse: return K::Mouse;
        case UnifyingDeviceKind::Numpad: return K::Numpad;
        case UnifyingDeviceKind::Presenter: return K::Presenter;
        case UnifyingDeviceKind::Remote: return K::Remote;
        case UnifyingDeviceKind::Trackball: return K::Trackball;
        case UnifyingDeviceKind::Touchpad: return K::Touchpad;
        case UnifyingDeviceKind::Unknown: break;
    }
    return K::Unknown;
}

// Unknown and Other are different answers: Unknown is a value of its own, while Other also covers
// numbers outside the enum. The two overloads below end in the same way.
std::string_view wireless_kind_name(WirelessStatusKind kind) {
    switch (kind) {
        case WirelessStatusKind::Unknown: return "Unknown";
        case WirelessStatusKind::Reconnection: return "Reconnection";
        case WirelessStatusKind::Other: break;
    }
    return "Other";
}

std::string_view wireless_kind_name(WirelessRequestKind kind) {
    switch (kind) {
        case WirelessRequestKind::NoRequest: return "NoRequest";
        case WirelessRequestKind::SoftwareReconfigurationNeeded: return "SoftwareReconfigurationNeeded";
        case WirelessRequestKind::Other: break;
    }
    return "Other";
}

std::string_view wireless_kind_name(WirelessReasonKind kind) {
    switch (kind) {
        case WirelessReasonKind::Unknown: return "Unknown";
        case WirelessReasonKind::PowerSwitchActivated: return "PowerSwitchActivated";
        case WirelessReasonKind::Other: break;
    }
    return "Other";
}

// Each part renders itself through its own debug(), which is not given spec; only the outer writer
// receives it.
std::string debug_string(const WirelessDeviceStatusBroadcast& v, const core::DebugSpec& spec) {
    return core::DebugWriter(spec, "WirelessDeviceStatusBroadcast")
        .raw_field("status", v.status.debug())
        .raw_field("request", v.request.debug())
        .raw_field("reason", v.reason.debug())
        .finish();
}

// Byte 0 holds the mode, byte 1 the threshold and byte 2 the torque. For the enhanced feature,
// bytes 2, 30, 50 give Ratchet, threshold 30 and torque 50, provided 30 is an accepted threshold.
std::optional<core::SmartShiftStatus> decode_smartshift_status(std::uint16_t feature_id, const V20Message& reply) {
    // Runs before the test for 255 below, so create must accept 255 for the permanent setting to
    // be reachable. A refused threshold discards the whole status.
    auto threshold = core::SmartShiftThreshold::create(reply.param(1));
    if (!threshold) return std::nullopt;
    core::SmartShiftStatus status;
    // Only 1 means Free; other values, 0 included, read as Ratchet.
    status.mode = reply.param(0) == 1 ? core::SmartShiftWheelMode::Free : core::SmartShiftWheelMode::Ratchet;
    status.auto_disengage = reply.param(1) == 255 ? core::SmartShiftFeatureMode::permanent()
                                                  : core::SmartShiftFeatureMode::threshold(*threshold);
    // Torque is taken from the enhanced feature alone. For another feature id, or a zero byte, it
    // is left unset.
    if (feature_id == kSmartShiftWheelEnhancedFeatureId && reply.param(2) != 0)
        status.tunable_torque = core::TunableTorque{reply.param(2)};
    return status;
}

}  // namespace quilmet::hidpp
