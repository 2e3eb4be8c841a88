/*
 * Carries a failure as one value out of a closed set of alternatives, each holding only the data
 * that its case needs. Callers build a CoreError from an alternative, then branch on it with is,
 * get_if or index. Formatting goes through the fmt specialisations at the end, where parse stores
 * the requested form in spec and format picks the display or the debug text by it.
 */
#pragma once
// The client-facing error of every device read and write, and the name of the HID++ step
// that failed. Display ("{}") is the text clients and the log see; "{:?}" is the debug form.

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/core/hidpp_types.hpp"

namespace quilmet::core {

// Values are implicit, from ResolveFeature = 0 to WritePointerScaling = 17, so inserting or
// reordering an entry renumbers those after it; append instead.
enum class HidppOperation : std::uint8_t {
    ResolveFeature,
    DumpFeatures,
    ReadDpi,
    ReadDpiCapabilities,
    WriteDpi,
    ReadSmartShift,
    WriteSmartShift,
    Lighting,
    ReadWheelMode,
    WriteWheelMode,
    ReadBacklight,
    WriteBacklight,
    WriteFnLock,
    Light,
    PlayHaptic,
    ReadFnLock,
    ReadPointerScaling,
    WritePointerScaling,
};

std::string_view hidpp_operation_name(HidppOperation op);

// The variant index is the wire number of the error wherever a CoreError is encoded.
struct CoreError {
    struct Hid {
        std::string message;
        friend bool operator==(const Hid&, const Hid&) = default;
    };
    struct DeviceNotFound {
        friend bool operator==(const DeviceNotFound&, const DeviceNotFound&) = default;
    };
    struct DeviceUnreachable {
        std::uint8_t index = 0;
        friend bool operator==(const DeviceUnreachable&, const DeviceUnreachable&) = default;
    };
    struct FeatureUnsupported {
        std::uint16_t feature_hex = 0;
        friend bool operator==(const FeatureUnsupported&, const FeatureUnsupported&) = default;
    };
    struct EmptyDpiList {
        friend bool operator==(const EmptyDpiList&, const EmptyDpiList&) = default;
    };
    // Same shape as Hid, yet a separate type with its own index (5 against 0), so the two never
    // compare equal even with the same message.
    struct Hidpp {
        std::string message;
        friend bool operator==(const Hidpp&, const Hidpp&) = default;
    };
    struct HidppFeature {
        // Value-initialised to 0, which is ResolveFeature; an operation left unset therefore reads
        // as a real step.
        HidppOperation operation{};
        // Held as a number: debug_value renders 0x2201 as 8705 by default and as 2201, without a
        // prefix, under "x?".
        std::uint16_t feature_hex = 0;
        FeatureErrorCode kind{};
        friend bool operator==(const HidppFeature&, const HidppFeature&) = default;
    };
    struct UnsupportedResponse {
        HidppOperation operation{};
        std::uint16_t feature_hex = 0;
        friend bool operator==(const UnsupportedResponse&, const UnsupportedResponse&) = default;
    };
    struct RequestTimedOut {
        HidppOperation operation{};
        friend bool operator==(const RequestTimedOut&, const RequestTimedOut&) = default;
    };
    struct RuntimeInit {
        std::string message;
        friend bool operator==(const RuntimeInit&, const RuntimeInit&) = default;
    };
    struct AgentUnavailable {
        friend bool operator==(const AgentUnavailable&, const AgentUnavailable&) = default;
    };
    struct InvalidLightValue {
        std::string control;
        std::uint16_t value = 0;
        friend bool operator==(const InvalidLightValue&, const InvalidLightValue&) = default;
    };
    struct LightUnsupported {
        std::string control;
        friend bool operator==(const LightUnsupported&, const LightUnsupported&) = default;
    };
    struct AmbiguousRawDevice {
        friend bool operator==(const AmbiguousRawDevice&, const AmbiguousRawDevice&) = default;
    };

    using Variant = std::variant<Hid, DeviceNotFound, DeviceUnreachable, FeatureUnsupported, EmptyDpiList, Hidpp,
                                 HidppFeature, UnsupportedResponse, RequestTimedOut, RuntimeInit, AgentUnavailable,
                                 InvalidLightValue, LightUnsupported, AmbiguousRawDevice>;

    // Takes part in overload resolution only for arguments that Variant accepts. Declaring it also
    // removes the implicit default constructor, so an alternative has to be chosen at
    // construction.
    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    CoreError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit): CoreError{CoreError::Hid{...}}

    // The variant number (0 Hid .. 13 AmbiguousRawDevice).
    std::size_t index() const { return value.index(); }
    template <class V>
    bool is() const { return std::holds_alternative<V>(value); }
    // Null when another alternative is held. The pointer refers into this object, so it must not
    // outlive it or a reassignment of value.
    template <class V>
    const V* get_if() const { return std::get_if<V>(&value); }

    // Compares the held alternative first and then its fields, which is why even the empty structs
    // define ==.
    friend bool operator==(const CoreError&, const CoreError&) = default;

    // The index follows the order in the Variant alias, not that of the struct declarations above.
    Variant value;
};

std::string fmt_core_error(const CoreError& error);
std::string debug_string(const CoreError& error, const DebugSpec& spec);

}  // namespace quilmet::core

template <>
struct fmt::formatter<quilmet::core::HidppOperation> {
    quilmet::core::DebugSpec spec;
    // A hex or "#" flag without "?" is rejected, so "{:x}" is a format error.
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(quilmet::core::HidppOperation v, Ctx& ctx) const {
        // The parsed spec is not consulted: "{}" and "{:?}" give the same bare name. Accepting "?"
        // still matters, because debug_value formats non-integral types such as this enum with it.
        return fmt::format_to(ctx.out(), "{}", quilmet::core::hidpp_operation_name(v));
    }
};

template <>
struct fmt::formatter<quilmet::core::CoreError> {
    quilmet::core::DebugSpec spec;
    constexpr auto parse(format_parse_context& ctx) { return quilmet::core::parse_debug_spec(ctx, spec); }
    template <class Ctx>
    auto format(const quilmet::core::CoreError& v, Ctx& ctx) const {
        // The text is passed as an argument, not as the format string, so braces inside it are
        // copied literally.
        if (spec.debug) return fmt::format_to(ctx.out(), "{}", quilmet::core::debug_string(v, spec));
        return fmt::format_to(ctx.out(), "{}", quilmet::core::fmt_core_error(v));
    }
};
