#pragma once
// The failures of the HID++ stack. "{}" is the message form where a type has one (FeatureError,
// RegisterError, FeatureErrorKind) and the diagnostic form otherwise; "{:?}" is the diagnostic
// form (`Name` or `Name(inner)`), "{:#?}" its pretty form with the payload on its own line.
//
// HidppError and the errors that carry it are move-only: an error is made once and handed on.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/core/hidpp_types.hpp"
#include "quilmet/hid/transport.hpp"

namespace quilmet::hidpp {

// The HID++ 2.0 error code of an error frame (feature index 0xFF).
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
};

// The HID++ 1.0 error code of an error frame (sub id 0x8F).
enum class RegisterErrorCode : std::uint8_t {
    Success = 0,
    InvalidSubId = 1,
    InvalidAddress = 2,
    InvalidValue = 3,
    ConnectFail = 4,
    TooManyDevices = 5,
    AlreadyExists = 6,
    Busy = 7,
    UnknownDevice = 8,
    ResourceError = 9,
    RequestUnavailable = 10,
    InvalidParamValue = 11,
    WrongPinCode = 12,
};

// The code as the client-facing device error carries it: the ten codes plus `Unrecognized`.
using FeatureErrorKind = core::FeatureErrorCode;

std::string_view feature_error_code_name(FeatureErrorCode code);
std::string_view register_error_code_name(RegisterErrorCode code);
// 0..9, else nothing (the feature layer makes UnsupportedResponse of that).
std::optional<FeatureErrorCode> feature_error_code(std::uint8_t byte);
// 0..12, else nothing (the register layer makes UnsupportedResponse of that).
std::optional<RegisterErrorCode> register_error_code(std::uint8_t byte);
// Same number; never Unrecognized.
FeatureErrorKind feature_error_kind(FeatureErrorCode code);

// Channel-level failure of HID++ traffic.
struct HidppError {
    // The transport failed; the transport's error is owned here.
    struct Implementation {
        std::unique_ptr<hid::TransportIoError> error;
    };
    // The report-descriptor parser's error, held in its own diagnostic form. The channel open
    // reads no descriptor, so nothing makes this today.
    struct ReportDescriptor {
        std::string parser_error;
        friend bool operator==(const ReportDescriptor&, const ReportDescriptor&) = default;
    };
    struct HidppNotSupported {
        friend bool operator==(const HidppNotSupported&, const HidppNotSupported&) = default;
    };
    struct MessageTypeNotSupported {
        friend bool operator==(const MessageTypeNotSupported&, const MessageTypeNotSupported&) = default;
    };
    struct InvalidRawReportLength {
        std::size_t length = 0;
        friend bool operator==(const InvalidRawReportLength&, const InvalidRawReportLength&) = default;
    };
    struct NoResponse {
        friend bool operator==(const NoResponse&, const NoResponse&) = default;
    };
    struct Timeout {
        friend bool operator==(const Timeout&, const Timeout&) = default;
    };
    using Variant = std::variant<Implementation, ReportDescriptor, HidppNotSupported, MessageTypeNotSupported,
                                 InvalidRawReportLength, NoResponse, Timeout>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    HidppError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)

    static HidppError implementation(hid::TransportIoError error) {
        return Implementation{std::make_unique<hid::TransportIoError>(std::move(error))};
    }

    HidppError(HidppError&&) noexcept = default;
    HidppError& operator=(HidppError&&) noexcept = default;
    HidppError(const HidppError&) = delete;
    HidppError& operator=(const HidppError&) = delete;

    template <class V>
    bool is() const { return std::holds_alternative<V>(value); }
    template <class V>
    const V* get_if() const { return std::get_if<V>(&value); }
    // The transport's error of an Implementation error.
    const hid::TransportIoError* transport_error() const;

    friend bool operator==(const HidppError& a, const HidppError& b);

    Variant value;
};

// Failure of a HID++ 2.0 feature call.
struct FeatureError {
    struct Channel {
        HidppError error;
        friend bool operator==(const Channel&, const Channel&) = default;
    };
    struct Feature {
        FeatureErrorCode code{};
        friend bool operator==(const Feature&, const Feature&) = default;
    };
    struct UnsupportedResponse {
        friend bool operator==(const UnsupportedResponse&, const UnsupportedResponse&) = default;
    };
    using Variant = std::variant<Channel, Feature, UnsupportedResponse>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    FeatureError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)
    FeatureError(HidppError e) : value(Channel{std::move(e)}) {}  // NOLINT(implicit)

    template <class V>
    bool is() const { return std::holds_alternative<V>(value); }
    template <class V>
    const V* get_if() const { return std::get_if<V>(&value); }
    friend bool operator==(const FeatureError&, const FeatureError&) = default;

    Variant value;
};

// Failure of a HID++ 1.0 register access.
struct RegisterError {
    struct Channel {
        HidppError error;
        friend bool operator==(const Channel&, const Channel&) = default;
    };
    struct RegisterAccess {
        RegisterErrorCode code{};
        friend bool operator==(const RegisterAccess&, const RegisterAccess&) = default;
    };
    struct UnsupportedResponse {
        friend bool operator==(const UnsupportedResponse&, const UnsupportedResponse&) = default;
    };
    using Variant = std::variant<Channel, RegisterAccess, UnsupportedResponse>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    RegisterError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)
    RegisterError(HidppError e) : value(Channel{std::move(e)}) {}  // NOLINT(implicit)

    template <class V>
    bool is() const { return std::holds_alternative<V>(value); }
    template <class V>
    const V* get_if() const { return std::get_if<V>(&value); }
    friend bool operator==(const RegisterError&, const RegisterError&) = default;

    Variant value;
};

// Failure of opening a HID++ device on a channel (diagnostic form only).
struct DeviceOpenError {
    struct Channel {
        HidppError error;
        friend bool operator==(const Channel&, const Channel&) = default;
    };
    struct DeviceNotFound {
        friend bool operator==(const DeviceNotFound&, const DeviceNotFound&) = default;
    };
    struct UnsupportedProtocolVersion {
        friend bool operator==(const UnsupportedProtocolVersion&, const UnsupportedProtocolVersion&) = default;
    };
    using Variant = std::variant<Channel, DeviceNotFound, UnsupportedProtocolVersion>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    DeviceOpenError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)
    DeviceOpenError(HidppError e) : value(Channel{std::move(e)}) {}  // NOLINT(implicit)

    template <class V>
    bool is() const { return std::holds_alternative<V>(value); }
    friend bool operator==(const DeviceOpenError&, const DeviceOpenError&) = default;

    Variant value;
};

// Failure of the receiver helpers (diagnostic form only).
struct ReceiverError {
    struct UnknownReceiver {
        friend bool operator==(const UnknownReceiver&, const UnknownReceiver&) = default;
    };
    struct Protocol {
        RegisterError error;
        friend bool operator==(const Protocol&, const Protocol&) = default;
    };
    using Variant = std::variant<UnknownReceiver, Protocol>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    ReceiverError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)
    ReceiverError(RegisterError e) : value(Protocol{std::move(e)}) {}  // NOLINT(implicit)

    template <class V>
    bool is() const { return std::holds_alternative<V>(value); }
    friend bool operator==(const ReceiverError&, const ReceiverError&) = default;

    Variant value;
};

std::string debug_string(const HidppError& e, const core::DebugSpec& spec);
std::string debug_string(const FeatureError& e, const core::DebugSpec& spec);
std::string debug_string(const RegisterError& e, const core::DebugSpec& spec);
std::string debug_string(const DeviceOpenError& e, const core::DebugSpec& spec);
std::string debug_string(const ReceiverError& e, const core::DebugSpec& spec);
std::string_view message_text(const FeatureError& e);
std::string_view message_text(const RegisterError& e);

// The diagnostic form, as log fields carry errors.
template <class E>
std::string debug_text(const E& e) {
    return debug_string(e, core::DebugSpec{.debug = true});
}

}  // namespace quilmet::hidpp

namespace quilmet::hidpp::detail {
template <class E, bool HasMessage>
struct ErrorFormatter {
    core::DebugSpec spec;
    constexpr auto parse(fmt::format_parse_context& ctx) { return core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(const E& e, Ctx& ctx) const {
        if constexpr (HasMessage) {
            if (!spec.debug) return fmt::format_to(ctx.out(), "{}", message_text(e));
        }
        core::DebugSpec s = spec;
        s.debug = true;
        return fmt::format_to(ctx.out(), "{}", debug_string(e, s));
    }
};
template <class Code, std::string_view (*Name)(Code)>
struct CodeFormatter {
    core::DebugSpec spec;
    constexpr auto parse(fmt::format_parse_context& ctx) { return core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(Code c, Ctx& ctx) const {
        return fmt::format_to(ctx.out(), "{}", Name(c));
    }
};
}  // namespace quilmet::hidpp::detail

template <>
struct fmt::formatter<quilmet::hidpp::HidppError> : quilmet::hidpp::detail::ErrorFormatter<quilmet::hidpp::HidppError, false> {};
template <>
struct fmt::formatter<quilmet::hidpp::FeatureError> : quilmet::hidpp::detail::ErrorFormatter<quilmet::hidpp::FeatureError, true> {};
template <>
struct fmt::formatter<quilmet::hidpp::RegisterError> : quilmet::hidpp::detail::ErrorFormatter<quilmet::hidpp::RegisterError, true> {};
template <>
struct fmt::formatter<quilmet::hidpp::DeviceOpenError> : quilmet::hidpp::detail::ErrorFormatter<quilmet::hidpp::DeviceOpenError, false> {};
template <>
struct fmt::formatter<quilmet::hidpp::ReceiverError> : quilmet::hidpp::detail::ErrorFormatter<quilmet::hidpp::ReceiverError, false> {};
template <>
struct fmt::formatter<quilmet::hidpp::FeatureErrorCode>
    : quilmet::hidpp::detail::CodeFormatter<quilmet::hidpp::FeatureErrorCode, &quilmet::hidpp::feature_error_code_name> {};
template <>
struct fmt::formatter<quilmet::hidpp::RegisterErrorCode>
    : quilmet::hidpp::detail::CodeFormatter<quilmet::hidpp::RegisterErrorCode, &quilmet::hidpp::register_error_code_name> {};
