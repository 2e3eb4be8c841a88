/*
 * Turns raw HID++ error bytes into typed codes and renders the error types as text. Bytes from a
 * reply go through feature_error_code or register_error_code, which refuse values outside the name
 * tables. Each debug_string overload visits the variant in its error and calls the overload of a
 * nested error, so a channel failure is rendered from the outer type inwards. The message_text
 * overloads give a fixed sentence per kind of error, without the code or cause.
 */
#include "quilmet/hidpp/error.hpp"

#include <array>

namespace quilmet::hidpp {

namespace {

// The position is the code on the wire, so the order is fixed: byte 8 is Busy. The array size is
// also the limit for feature_error_code, so a new name widens what counts as a known code.
constexpr std::array<std::string_view, 10> kFeatureCodeNames = {
    "NoError", "Unknown", "InvalidArgument", "OutOfRange", "HwError", "LogitechInternal",
    "InvalidFeatureIndex", "InvalidFunctionId", "Busy", "Unsupported"};

// A separate numbering from the one above: Busy is 7 here and 8 there. Through
// register_error_code, the size of this table decides which receiver refusals decode_v20_reply
// reports as NoResponse.
constexpr std::array<std::string_view, 13> kRegisterCodeNames = {
    "Success", "InvalidSubId", "InvalidAddress", "InvalidValue", "ConnectFail", "TooManyDevices", "AlreadyExists",
    "Busy", "UnknownDevice", "ResourceError", "RequestUnavailable", "InvalidParamValue", "WrongPinCode"};

constexpr std::string_view kChannelText = "the HID++ channel returned an error";
constexpr std::string_view kUnsupportedResponseText = "the received response from the device is (partly) unsupported";

// Takes inner as finished text, such as a code name or the result of a nested debug_string. A
// temporary string may be passed, because it lives until wrap has returned.
std::string wrap(const core::DebugSpec& spec, std::string_view name, std::string_view inner) {
    return core::DebugWriter(spec, name).raw_item(inner).finish();
}

}  // namespace

// at() throws std::out_of_range for an enum value beyond the table; codes obtained from
// feature_error_code stay within it.
std::string_view feature_error_code_name(FeatureErrorCode code) {
    return kFeatureCodeNames.at(static_cast<std::size_t>(code));
}

std::string_view register_error_code_name(RegisterErrorCode code) {
    return kRegisterCodeNames.at(static_cast<std::size_t>(code));
}

// Bytes 0 to 9 map to a code and 10 upwards gives nullopt. Byte 0 counts as known and comes back
// as NoError, not as nullopt.
std::optional<FeatureErrorCode> feature_error_code(std::uint8_t byte) {
    if (byte < kFeatureCodeNames.size()) return static_cast<FeatureErrorCode>(byte);
    return std::nullopt;
}

// Accepts 0 to 12, so 0x0C is WrongPinCode and 0x0D gives nullopt.
std::optional<RegisterErrorCode> register_error_code(std::uint8_t byte) {
    if (byte < kRegisterCodeNames.size()) return static_cast<RegisterErrorCode>(byte);
    return std::nullopt;
}

// Converts by number alone, so both enums must keep the same value for the same error; reordering
// one silently changes the mapping.
FeatureErrorKind feature_error_kind(FeatureErrorCode code) {
    return static_cast<FeatureErrorKind>(static_cast<std::uint8_t>(code));
}

// Null has two meanings: the error is of another kind, or it is an Implementation with no
// transport error attached. The pointer is borrowed from this HidppError.
const hid::TransportIoError* HidppError::transport_error() const {
    auto* impl = get_if<Implementation>();
    return impl != nullptr ? impl->error.get() : nullptr;
}

bool operator==(const HidppError& a, const HidppError& b) {
    // The std::get at the end depends on this check: once the indexes agree, it cannot throw.
    if (a.value.index() != b.value.index()) return false;
    if (auto* ia = a.get_if<HidppError::Implementation>()) {
        auto* ib = b.get_if<HidppError::Implementation>();
        // Transport errors compare by content, not by address. If either side is null the pointers
        // are compared instead, so two nulls are equal and a null never equals a real error.
        if (!ia->error || !ib->error) return ia->error == ib->error;
        return *ia->error == *ib->error;
    }
    return std::visit(
        [&](const auto& va) {
            using V = std::decay_t<decltype(va)>;
            if constexpr (std::is_same_v<V, HidppError::Implementation>) {
                return false;  // handled above
            } else {
                return va == std::get<V>(b.value);
            }
        },
        a.value);
}

std::string debug_string(const HidppError& e, const core::DebugSpec& spec) {
    // There is no catch-all overload here or in the visitors below, so a new alternative fails to
    // compile until it is given text.
    struct Visit {
        const core::DebugSpec& spec;
        std::string operator()(const HidppError::Implementation& v) const {
            if (!v.error) return "Implementation";
            return core::DebugWriter(spec, "Implementation").item(*v.error).finish();
        }
        std::string operator()(const HidppError::ReportDescriptor& v) const {
            return wrap(spec, "ReportDescriptor", v.parser_error);
        }
        std::string operator()(const HidppError::HidppNotSupported&) const { return "HidppNotSupported"; }
        std::string operator()(const HidppError::MessageTypeNotSupported&) const { return "MessageTypeNotSupported"; }
        std::string operator()(const HidppError::InvalidRawReportLength& v) const {
            return core::DebugWriter(spec, "InvalidRawReportLength").item(v.length).finish();
        }
        std::string operator()(const HidppError::NoResponse&) const { return "NoResponse"; }
        std::string operator()(const HidppError::Timeout&) const { return "Timeout"; }
    };
    return std::visit(Visit{spec}, e.value);
}

std::string debug_string(const FeatureError& e, const core::DebugSpec& spec) {
    struct Visit {
        const core::DebugSpec& spec;
        std::string operator()(const FeatureError::Channel& v) const {
            return wrap(spec, "Channel", debug_string(v.error, spec));
        }
        std::string operator()(const FeatureError::Feature& v) const {
            return wrap(spec, "Feature", feature_error_code_name(v.code));
        }
        std::string operator()(const FeatureError::UnsupportedResponse&) const { return "UnsupportedResponse"; }
    };
    return std::visit(Visit{spec}, e.value);
}

std::string debug_string(const RegisterError& e, const core::DebugSpec& spec) {
    struct Visit {
        const core::DebugSpec& spec;
        std::string operator()(const RegisterError::Channel& v) const {
            return wrap(spec, "Channel", debug_string(v.error, spec));
        }
        std::string operator()(const RegisterError::RegisterAccess& v) const {
            return wrap(spec, "RegisterAccess", register_error_code_name(v.code));
        }
        std::string operator()(const RegisterError::UnsupportedResponse&) const { return "UnsupportedResponse"; }
    };
    return std::visit(Visit{spec}, e.value);
}

std::string debug_string(const DeviceOpenError& e, const core::DebugSpec& spec) {
    struct Visit {
        const core::DebugSpec& spec;
        std::string operator()(const DeviceOpenError::Channel& v) const {
            return wrap(spec, "Channel", debug_string(v.error, spec));
        }
        std::string operator()(const DeviceOpenError::DeviceNotFound&) const { return "DeviceNotFound"; }
        std::string operator()(const DeviceOpenError::UnsupportedProtocolVersion&) const {
            return "UnsupportedProtocolVersion";
        }
    };
    return std::visit(Visit{spec}, e.value);
}

std::string debug_string(const ReceiverError& e, const core::DebugSpec& spec) {
    struct Visit {
        const core::DebugSpec& spec;
        std::string operator()(const ReceiverError::UnknownReceiver&) const { return "UnknownReceiver"; }
        std::string operator()(const ReceiverError::Protocol& v) const {
            return wrap(spec, "Protocol", debug_string(v.error, spec));
        }
    };
    return std::visit(Visit{spec}, e.value);
}

std::string_view message_text(const FeatureError& e) {
    if (e.is<FeatureError::Channel>()) return kChannelText;
    if (e.is<FeatureError::Feature>()) return "a HID++2.0 feature returned an error";
    return kUnsupportedResponseText;
}

std::string_view message_text(const RegisterError& e) {
    if (e.is<RegisterError::Channel>()) return kChannelText;
    if (e.is<RegisterError::RegisterAccess>()) return "a HID++1.0 register access resulted in an error";
    return kUnsupportedResponseText;
}

}  // namespace quilmet::hidpp
