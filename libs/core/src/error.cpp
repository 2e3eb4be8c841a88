/*
 * Turns a CoreError into text in two ways: a sentence for people and a debug form that shows the
 * alternative's name and its fields. Both visit the error's variant with one handler per
 * alternative, so the two lists have to be kept in step with the type and with each other. The
 * debug form builds its text with DebugWriter, which applies the caller's spec. A separate table
 * gives HID++ operations their names.
 */
#include "quilmet/core/error.hpp"

#include <array>

#include "overloaded.hpp"

namespace quilmet::core {

// The enum value is used directly as an index into the table, so the names must stand in the order
// of the enum's values, counted from 0.
std::string_view hidpp_operation_name(HidppOperation op) {
    static constexpr std::array<std::string_view, 18> names = {
        "ResolveFeature", "DumpFeatures",   "ReadDpi",        "ReadDpiCapabilities", "WriteDpi",
        "ReadSmartShift", "WriteSmartShift", "Lighting",      "ReadWheelMode",       "WriteWheelMode",
        "ReadBacklight",  "WriteBacklight", "WriteFnLock",    "Light",               "PlayHaptic",
        "ReadFnLock",     "ReadPointerScaling", "WritePointerScaling"};
    auto i = static_cast<std::size_t>(op);
    // A value past the table, such as 18 or above, gives "Unknown" instead of reading out of
    // bounds. An operation added to the enum needs its name here too.
    return i < names.size() ? names[i] : std::string_view("Unknown");
}

// Alternatives without data return fixed text; the others put their fields into the sentence.
std::string fmt_core_error(const CoreError& error) {
    using E = CoreError;
    // There is no catch-all handler, so a new alternative without a handler of its own fails to
    // compile rather than printing something vague.
    return std::visit(
        core::detail::Overloaded{
            [](const E::Hid& e) { return fmt::format("HID transport error: {}", e.message); },
            [](const E::DeviceNotFound&) { return std::string("no connected device matched the route"); },
            [](const E::DeviceUnreachable& e) {
                // Padded to two hex digits, so index 1 reads 0x01 and index 255 reads 0xff.
                return fmt::format("device at index 0x{:02x} did not respond to HID++", e.index);
            },
            [](const E::FeatureUnsupported& e) {
                // Feature numbers are padded to four hex digits here and in the messages below, so
                // 0x5 reads 0x0005.
                return fmt::format("device does not expose HID++ feature 0x{:04x}", e.feature_hex);
            },
            [](const E::EmptyDpiList&) { return std::string("device returned no supported DPI values"); },
            [](const E::Hidpp& e) { return fmt::format("HID++ protocol error: {}", e.message); },
            [](const E::HidppFeature& e) {
                return fmt::format("HID++ feature error during {} for feature 0x{:04x}: {}", e.operation,
                                   e.feature_hex, e.kind);
            },
            [](const E::UnsupportedResponse& e) {
                return fmt::format("HID++ unsupported response during {} for feature 0x{:04x}", e.operation,
                                   e.feature_hex);
            },
            [](const E::RequestTimedOut& e) { return fmt::format("HID++ request timed out during {}", e.operation); },
            [](const E::RuntimeInit& e) { return fmt::format("failed to start async runtime: {}", e.message); },
            [](const E::AgentUnavailable&) { return std::string("background agent is unavailable"); },
            [](const E::InvalidLightValue& e) {
                return fmt::format("invalid light value for {}: {}", e.control, e.value);
            },
            [](const E::LightUnsupported& e) { return fmt::format("light control is unsupported: {}", e.control); },
            [](const E::AmbiguousRawDevice&) { return std::string("multiple raw HID devices matched the route"); },
        },
        error.value);
}

// Alternatives without data return their bare name and ignore the spec, since there is nothing to
// lay out. Hid and Hidpp hold their message as an unnamed item, giving the form Hid(...); the rest
// use named fields, giving RuntimeInit { message: ... }.
std::string debug_string(const CoreError& error, const DebugSpec& spec) {
    using E = CoreError;
    return std::visit(
        core::detail::Overloaded{
            [&](const E::Hid& e) { return DebugWriter(spec, "Hid").item(e.message).finish(); },
            [](const E::DeviceNotFound&) { return std::string("DeviceNotFound"); },
            [&](const E::DeviceUnreachable& e) {
                return DebugWriter(spec, "DeviceUnreachable").field("index", e.index).finish();
            },
            [&](const E::FeatureUnsupported& e) {
                return DebugWriter(spec, "FeatureUnsupported").field("feature_hex", e.feature_hex).finish();
            },
            [](const E::EmptyDpiList&) { return std::string("EmptyDpiList"); },
            [&](const E::Hidpp& e) { return DebugWriter(spec, "Hidpp").item(e.message).finish(); },
            [&](const E::HidppFeature& e) {
                // Fields come out in the order of these calls, so reordering them changes the
                // text.
                return DebugWriter(spec, "HidppFeature")
                    .field("operation", e.operation)
                    .field("feature_hex", e.feature_hex)
                    .field("kind", e.kind)
                    .finish();
            },
            [&](const E::UnsupportedResponse& e) {
                return DebugWriter(spec, "UnsupportedResponse")
                    .field("operation", e.operation)
                    .field("feature_hex", e.feature_hex)
                    .finish();
            },
            [&](const E::RequestTimedOut& e) {
                return DebugWriter(spec, "RequestTimedOut").field("operation", e.operation).finish();
            },
            [&](const E::RuntimeInit& e) {
                return DebugWriter(spec, "RuntimeInit").field("message", e.message).finish();
            },
            [](const E::AgentUnavailable&) { return std::string("AgentUnavailable"); },
            [&](const E::InvalidLightValue& e) {
                return DebugWriter(spec, "InvalidLightValue").field("control", e.control).field("value", e.value).finish();
            },
            [&](const E::LightUnsupported& e) {
                return DebugWriter(spec, "LightUnsupported").field("control", e.control).finish();
            },
            [](const E::AmbiguousRawDevice&) { return std::string("AmbiguousRawDevice"); },
        },
        error.value);
}

}  // namespace quilmet::core
