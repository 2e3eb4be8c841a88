#pragma once
// The error of pairing and unpairing, with its display text ("{}") and its diagnostic form
// ("{:?}": the variant name and its value in parentheses, texts quoted). Clients get it as a
// PairingFailure.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/core/hid/pairing_failure.hpp"

namespace quilmet::device {

struct PairingSessionError {
    // Enumeration, a node open, or the receiver's report channel closed.
    struct Hid {
        std::string text;
        friend bool operator==(const Hid&, const Hid&) = default;
    };
    struct ReceiverNotFound {
        friend bool operator==(const ReceiverNotFound&, const ReceiverNotFound&) = default;
    };
    // A register write failed, or the receiver's host lock stayed held elsewhere.
    struct Register {
        std::string text;
        friend bool operator==(const Register&, const Register&) = default;
    };
    struct Timeout {
        friend bool operator==(const Timeout&, const Timeout&) = default;
    };
    // The error code a receiver reported in a notification.
    struct Device {
        std::uint8_t code = 0;
        friend bool operator==(const Device&, const Device&) = default;
    };
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) = default;
    };
    struct UnsupportedCommand {
        friend bool operator==(const UnsupportedCommand&, const UnsupportedCommand&) = default;
    };
    // Names the field that had the wrong form.
    struct MalformedNotification {
        std::string_view field;
        friend bool operator==(const MalformedNotification&, const MalformedNotification&) = default;
    };
    using Variant = std::variant<Hid, ReceiverNotFound, Register, Timeout, Device, Cancelled, UnsupportedCommand,
                                 MalformedNotification>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    PairingSessionError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)

    template <class V>
    bool is() const { return std::holds_alternative<V>(value); }
    template <class V>
    const V* get_if() const { return std::get_if<V>(&value); }
    friend bool operator==(const PairingSessionError&, const PairingSessionError&) = default;

    Variant value;
};

// The one field a malformed notification is reported for.
inline constexpr std::string_view kPasskeyDigitsField = "passkey digits";

std::string display_text(const PairingSessionError& error);
std::string debug_string(const PairingSessionError& error, const core::DebugSpec& spec);

// UnsupportedCommand and MalformedNotification have no failure of their own: they reach the
// client as Hid carrying their display text.
core::hid::PairingFailure pairing_session_error_to_rpc_error(PairingSessionError error);

}  // namespace quilmet::device

template <>
struct fmt::formatter<quilmet::device::PairingSessionError> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(const quilmet::device::PairingSessionError& e, Ctx& ctx) const {
        if (spec.debug) return fmt::format_to(ctx.out(), "{}", quilmet::device::debug_string(e, spec));
        return fmt::format_to(ctx.out(), "{}", quilmet::device::display_text(e));
    }
};
