#pragma once
// What a capture session hands its watcher: one CaptureInput per press, release, gesture,
// thumb-wheel rotation or tap, packed in 64 bits; and CaptureError, the failure of a session's
// setup.
//
// Bits 0-7 hold the kind. Gesture, Press, Release and Pulse carry a Button in its 32-bit form
// (variant number in bits 16-31, control id in bits 32-47); Gesture also its direction in bits
// 8-15. ThumbWheel carries the signed rotation in bits 16-31 and the wheel's native and diverted
// resolutions in bits 32-47 and 48-63; ThumbWheelDirection the default-direction flag in bit 8.
// Every other bit is 0.

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "quilmet/core/binding/binding.hpp"
#include "quilmet/core/binding/button.hpp"
#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/runtime/channel.hpp"

namespace quilmet::device {

using core::binding::Button;
using core::binding::GestureDirection;

enum class CaptureInputKind : std::uint8_t {
    Gesture = 0,
    Press = 1,
    ThumbWheel = 2,
    ThumbWheelDirection = 3,
    Release = 4,
    Pulse = 5,
};

// A Button's 32-bit form, and back (nullopt for a variant number past Control, or a control id
// on a named button).
std::uint32_t button_bits(const Button& button);
std::optional<Button> button_from_bits(std::uint32_t bits);

class CaptureInput {
public:
    static CaptureInput gesture(GestureDirection direction, const Button& button);
    static CaptureInput press(const Button& button);
    static CaptureInput release(const Button& button);
    static CaptureInput pulse(const Button& button);
    static CaptureInput thumb_wheel(std::int16_t rotation, std::uint16_t native_resolution,
                                    std::uint16_t diverted_resolution);
    static CaptureInput thumb_wheel_direction(bool default_direction);
    // A packed value, checked: a known kind with every field in range and every unused bit 0.
    static std::optional<CaptureInput> unpack(std::uint64_t bits);

    std::uint64_t bits() const { return bits_; }
    CaptureInputKind kind() const { return static_cast<CaptureInputKind>(bits_ & 0xFF); }
    // Gesture only.
    GestureDirection direction() const { return static_cast<GestureDirection>(bits_ >> 8 & 0xFF); }
    // Gesture, Press, Release and Pulse.
    Button button() const {
        return button_from_bits(static_cast<std::uint32_t>(bits_ >> 16)).value_or(Button());
    }
    // ThumbWheel only.
    std::int16_t rotation() const { return static_cast<std::int16_t>(bits_ >> 16 & 0xFFFF); }
    std::uint16_t native_resolution() const { return static_cast<std::uint16_t>(bits_ >> 32 & 0xFFFF); }
    std::uint16_t diverted_resolution() const { return static_cast<std::uint16_t>(bits_ >> 48); }
    // ThumbWheelDirection only.
    bool default_direction() const { return (bits_ >> 8 & 0xFF) != 0; }

    friend bool operator==(const CaptureInput&, const CaptureInput&) = default;

private:
    explicit CaptureInput(std::uint64_t bits) : bits_(bits) {}
    std::uint64_t bits_;
};

// A session's input queue: unbounded, so a HID++ reader thread never waits on the watcher.
using CaptureInputSender = runtime::UnboundedSender<CaptureInput>;
using CaptureInputReceiver = runtime::Receiver<CaptureInput>;

// Never waits; once the watcher is gone the input is dropped without a message.
inline void send_capture_input(CaptureInputSender& queue, CaptureInput input) { (void)queue.send(input); }

struct CaptureError {
    // The reason is kept but not displayed.
    struct Hid {
        std::string reason;
        friend bool operator==(const Hid&, const Hid&) = default;
    };
    struct NoMatchingDevice {
        friend bool operator==(const NoMatchingDevice&, const NoMatchingDevice&) = default;
    };
    struct DeviceUnreachable {
        std::uint8_t index = 0;
        friend bool operator==(const DeviceUnreachable&, const DeviceUnreachable&) = default;
    };
    struct Hidpp {
        std::string text;
        friend bool operator==(const Hidpp&, const Hidpp&) = default;
    };
    using Variant = std::variant<Hid, NoMatchingDevice, DeviceUnreachable, Hidpp>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    CaptureError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)

    template <class V>
    bool is() const { return std::holds_alternative<V>(value); }
    template <class V>
    const V* get_if() const { return std::get_if<V>(&value); }
    friend bool operator==(const CaptureError&, const CaptureError&) = default;

    Variant value;
};

std::string display_text(const CaptureError& error);
// `Hid("...")`, `NoMatchingDevice`, `DeviceUnreachable(2)`, `Hidpp("...")`.
std::string debug_string(const CaptureError& error, const core::DebugSpec& spec);

}  // namespace quilmet::device

template <>
struct fmt::formatter<quilmet::device::CaptureError> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(const quilmet::device::CaptureError& e, Ctx& ctx) const {
        if (spec.debug) return fmt::format_to(ctx.out(), "{}", quilmet::device::debug_string(e, spec));
        return fmt::format_to(ctx.out(), "{}", quilmet::device::display_text(e));
    }
};
