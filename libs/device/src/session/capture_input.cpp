/*
 * Packs a capture event into a single 64-bit word and checks such a word when it is unpacked, and
 * turns capture errors into text. The kind sits in bits 0 to 7 and a small argument, such as a
 * gesture direction, in bits 8 to 15. Bits 16 to 47 hold a button, except in thumb wheel events,
 * which use bits 16 to 63 for three 16-bit numbers.
 */
#include "quilmet/device/session/capture_input.hpp"

namespace quilmet::device {

namespace {

constexpr std::uint64_t kind_bits(CaptureInputKind kind) { return static_cast<std::uint64_t>(kind); }

}  // namespace

// The kind takes the low 16 bits and the control id the high 16 bits; button_from_bits reverses
// this.
std::uint32_t button_bits(const Button& button) {
    return static_cast<std::uint32_t>(button.kind()) | static_cast<std::uint32_t>(button.cid().value) << 16;
}

std::optional<Button> button_from_bits(std::uint32_t bits) {
    const auto variant = bits & 0xFFFF;
    const auto cid = static_cast<std::uint16_t>(bits >> 16);
    if (variant == static_cast<std::uint32_t>(core::binding::ButtonKind::Control)) return Button::control(cid);
    // Relies on Control being the highest ButtonKind value: a kind placed after it would be
    // refused here. The other kinds must carry a zero id, so stray high bits are rejected instead
    // of being dropped.
    if (variant > static_cast<std::uint32_t>(core::binding::ButtonKind::Control) || cid != 0) return std::nullopt;
    return Button(static_cast<core::binding::ButtonKind>(variant));
}

CaptureInput CaptureInput::gesture(GestureDirection direction, const Button& button) {
    return CaptureInput(kind_bits(CaptureInputKind::Gesture) | static_cast<std::uint64_t>(direction) << 8 |
                        std::uint64_t{button_bits(button)} << 16);
}

CaptureInput CaptureInput::press(const Button& button) {
    return CaptureInput(kind_bits(CaptureInputKind::Press) | std::uint64_t{button_bits(button)} << 16);
}

CaptureInput CaptureInput::release(const Button& button) {
    return CaptureInput(kind_bits(CaptureInputKind::Release) | std::uint64_t{button_bits(button)} << 16);
}

CaptureInput CaptureInput::pulse(const Button& button) {
    return CaptureInput(kind_bits(CaptureInputKind::Pulse) | std::uint64_t{button_bits(button)} << 16);
}

CaptureInput CaptureInput::thumb_wheel(std::int16_t rotation, std::uint16_t native_resolution,
                                       std::uint16_t diverted_resolution) {
    // Rotation passes through uint16_t first, because widening a negative value directly would set
    // all higher bits. A rotation of -1 becomes 0xFFFF in bits 16 to 31 and leaves the two
    // resolutions untouched.
    return CaptureInput(kind_bits(CaptureInputKind::ThumbWheel) |
                        std::uint64_t{static_cast<std::uint16_t>(rotation)} << 16 |
                        std::uint64_t{native_resolution} << 32 | std::uint64_t{diverted_resolution} << 48);
}

CaptureInput CaptureInput::thumb_wheel_direction(bool default_direction) {
    return CaptureInput(kind_bits(CaptureInputKind::ThumbWheelDirection) | (default_direction ? 1ULL << 8 : 0));
}

// Accepts a word only if the fields its kind does not use are zero. The case labels are raw
// CaptureInputKind values, so renumbering that enum means changing this switch too.
std::optional<CaptureInput> CaptureInput::unpack(std::uint64_t bits) {
    const auto byte1 = bits >> 8 & 0xFF;
    // Decoded for every kind, but consulted only where the word carries a button; elsewhere these
    // bits can be wheel numbers and the result is ignored.
    const auto button = button_from_bits(static_cast<std::uint32_t>(bits >> 16));
    const bool high_clear = bits >> 48 == 0;
    bool ok = false;
    switch (bits & 0xFF) {
    case 0: ok = byte1 <= static_cast<std::uint64_t>(GestureDirection::Click) && button && high_clear; break;
    case 1:
    case 4:
    case 5: ok = byte1 == 0 && button && high_clear; break;
    // The upper 48 bits are all payload here, with any value allowed, so just byte 1 can be
    // checked.
    case 2: ok = byte1 == 0; break;
    case 3: ok = byte1 <= 1 && bits >> 16 == 0; break;
    default: break;
    }
    if (!ok) return std::nullopt;
    return CaptureInput(bits);
}

std::string display_text(const CaptureError& error) {
    using E = CaptureError;
    if (error.is<E::Hid>()) return "HID transport error";
    if (error.is<E::NoMatchingDevice>()) return "no connected device matched the capture route";
    if (const auto* e = error.get_if<E::DeviceUnreachable>()) {
        return fmt::format("device at index 0x{:02x} did not respond to HID++", e->index);
    }
    // The earlier tests leave Hidpp as the remaining case. A new error alternative needs its own
    // test above, or std::get throws.
    return fmt::format("HID++ protocol error: {}", std::get<E::Hidpp>(error.value).text);
}

std::string debug_string(const CaptureError& error, const core::DebugSpec& spec) {
    using E = CaptureError;
    if (const auto* e = error.get_if<E::Hid>()) return core::DebugWriter(spec, "Hid").item(e->reason).finish();
    if (error.is<E::NoMatchingDevice>()) return "NoMatchingDevice";
    if (const auto* e = error.get_if<E::DeviceUnreachable>()) {
        return core::DebugWriter(spec, "DeviceUnreachable").item(e->index).finish();
    }
    return core::DebugWriter(spec, "Hidpp").item(std::get<E::Hidpp>(error.value).text).finish();
}

}  // namespace quilmet::device
