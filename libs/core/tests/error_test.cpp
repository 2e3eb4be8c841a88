/*
 * Pins the exact text that core errors, operation names, wheel settings and lock errors give when
 * formatted with fmt, and the numeric positions held by their variants and enum values. Values are
 * built by hand and compared with literal strings, so no device is opened and no lock is taken.
 * For the errors, plain {} gives a sentence for a person, while {:?} names the variant and its
 * fields and {:#?} spreads that form over several lines. The tests share no state and can run in
 * any order.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quilmet/core/error.hpp"
#include "quilmet/core/single_instance.hpp"

namespace quilmet::core {
namespace {

using E = CoreError;
using Op = HidppOperation;

// A row pairs an error with its variant index and its sentence. Rows may share an index:
// DeviceUnreachable appears with 1 and 255 to show two-digit padding, 0x01 and 0xff.
struct DisplayCase {
    CoreError error;
    std::size_t index;
    std::string text;
};

// Feature numbers print as four lower-case hex digits, so 0 gives 0x0000 and 0x40A3 gives 0x40a3.
// The indexes run from 0 to 13, and a variant inserted in the middle would shift the later ones
// and fail here.
TEST(CoreErrorTest, DisplayTextsInEncodingOrder) {
    const std::vector<DisplayCase> cases = {
        {E::Hid{"pipe broke"}, 0, "HID transport error: pipe broke"},
        {E::DeviceNotFound{}, 1, "no connected device matched the route"},
        {E::DeviceUnreachable{1}, 2, "device at index 0x01 did not respond to HID++"},
        {E::DeviceUnreachable{255}, 2, "device at index 0xff did not respond to HID++"},
        {E::FeatureUnsupported{0x2201}, 3, "device does not expose HID++ feature 0x2201"},
        {E::FeatureUnsupported{0x8070}, 3, "device does not expose HID++ feature 0x8070"},
        {E::FeatureUnsupported{0}, 3, "device does not expose HID++ feature 0x0000"},
        {E::FeatureUnsupported{0x40A3}, 3, "device does not expose HID++ feature 0x40a3"},
        {E::EmptyDpiList{}, 4, "device returned no supported DPI values"},
        {E::Hidpp{"channel closed"}, 5, "HID++ protocol error: channel closed"},
        {E::HidppFeature{Op::WriteDpi, 0x2201, FeatureErrorCode::InvalidArgument}, 6,
         "HID++ feature error during WriteDpi for feature 0x2201: InvalidArgument"},
        {E::HidppFeature{Op::Light, 1, FeatureErrorCode::Unrecognized}, 6,
         "HID++ feature error during Light for feature 0x0001: Unrecognized"},
        {E::UnsupportedResponse{Op::ReadSmartShift, 0x2111}, 7,
         "HID++ unsupported response during ReadSmartShift for feature 0x2111"},
        {E::RequestTimedOut{Op::ReadSmartShift}, 8, "HID++ request timed out during ReadSmartShift"},
        {E::RuntimeInit{"no threads"}, 9, "failed to start async runtime: no threads"},
        {E::AgentUnavailable{}, 10, "background agent is unavailable"},
        {E::InvalidLightValue{"brightness", 7000}, 11, "invalid light value for brightness: 7000"},
        {E::LightUnsupported{"temperature"}, 12, "light control is unsupported: temperature"},
        {E::AmbiguousRawDevice{}, 13, "multiple raw HID devices matched the route"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
        EXPECT_EQ(c.error.index(), c.index) << c.text;
    }
}

TEST(CoreErrorTest, DebugForms) {
    // Debug output quotes the payload and escapes quotes inside it, so the message cannot be
    // confused with the surrounding form.
    EXPECT_EQ(fmt::format("{:?}", CoreError(E::Hid{"a \"b\""})), R"(Hid("a \"b\""))");
    EXPECT_EQ(fmt::format("{:?}", CoreError(E::DeviceNotFound{})), "DeviceNotFound");
    // Debug output prints the feature number in decimal: 0x2201 is 2 * 4096 + 2 * 256 + 1 = 8705.
    EXPECT_EQ(fmt::format("{:?}", CoreError(E::HidppFeature{Op::WriteDpi, 0x2201, FeatureErrorCode::Busy})),
              "HidppFeature { operation: WriteDpi, feature_hex: 8705, kind: Busy }");
    // The x? form switches the nested number to bare hex digits, without the 0x prefix that the
    // display sentence adds.
    EXPECT_EQ(fmt::format("{:x?}", CoreError(E::HidppFeature{Op::WriteDpi, 0x2201, FeatureErrorCode::Busy})),
              "HidppFeature { operation: WriteDpi, feature_hex: 2201, kind: Busy }");
    EXPECT_EQ(fmt::format("{:?}", CoreError(E::InvalidLightValue{"b", 7000})),
              R"(InvalidLightValue { control: "b", value: 7000 })");
    // The pretty form ends the last field with a comma too and indents by four spaces.
    EXPECT_EQ(fmt::format("{:#?}", CoreError(E::RequestTimedOut{Op::PlayHaptic})),
              "RequestTimedOut {\n    operation: PlayHaptic,\n}");
}

TEST(CoreErrorTest, OperationNamesAreTheVariantNames) {
    // The position in this list is the enum value, so WriteDpi must be 4. Reordering the enum
    // breaks the test even when every name survives.
    const std::vector<std::string> names = {
        "ResolveFeature", "DumpFeatures",    "ReadDpi",       "ReadDpiCapabilities", "WriteDpi",
        "ReadSmartShift", "WriteSmartShift", "Lighting",      "ReadWheelMode",       "WriteWheelMode",
        "ReadBacklight",  "WriteBacklight",  "WriteFnLock",   "Light",               "PlayHaptic",
        "ReadFnLock",     "ReadPointerScaling", "WritePointerScaling"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto op = static_cast<HidppOperation>(i);
        EXPECT_EQ(fmt::format("{}", op), names[i]);
        EXPECT_EQ(fmt::format("{:?}", op), names[i]);
    }
}

TEST(CoreErrorTest, FeatureErrorCodesByByte) {
    EXPECT_EQ(feature_error_code_from_byte(0), FeatureErrorCode::NoError);
    // 9 is the last byte checked that has its own name; 10 and 255 both fall into Unrecognized, so
    // an unexpected byte still yields a usable value.
    EXPECT_EQ(feature_error_code_from_byte(9), FeatureErrorCode::Unsupported);
    EXPECT_EQ(feature_error_code_from_byte(10), FeatureErrorCode::Unrecognized);
    EXPECT_EQ(feature_error_code_from_byte(255), FeatureErrorCode::Unrecognized);
    EXPECT_EQ(fmt::format("{}", FeatureErrorCode::LogitechInternal), "LogitechInternal");
    EXPECT_EQ(fmt::format("{:?}", FeatureErrorCode::InvalidFunctionId), "InvalidFunctionId");
}

TEST(SmartShiftDebugTest, NestedForms) {
    // The result is dereferenced without a check, so 30 has to be an accepted threshold. Zero is
    // refused on the next line.
    auto t30 = *SmartShiftThreshold::create(30);
    EXPECT_FALSE(SmartShiftThreshold::create(0).has_value());
    EXPECT_EQ(fmt::format("{:?}", SmartShiftWheelMode::Ratchet), "Ratchet");
    EXPECT_EQ(fmt::format("{:?}", SmartShiftWheelMode::Free), "Free");
    // The numeric values are pinned as well as the names, so swapping the two enumerators fails
    // here.
    EXPECT_EQ(static_cast<int>(SmartShiftWheelMode::Ratchet), 0);
    EXPECT_EQ(static_cast<int>(SmartShiftWheelMode::Free), 1);
    EXPECT_EQ(fmt::format("{:?}", SmartShiftFeatureMode::permanent()), "Permanent");
    EXPECT_EQ(fmt::format("{:?}", SmartShiftFeatureMode::threshold(t30)), "Threshold(SmartShiftThreshold(30))");
    // Each wrapper adds one level of indentation, which puts the 30 at eight spaces.
    EXPECT_EQ(fmt::format("{:#?}", SmartShiftFeatureMode::threshold(t30)),
              "Threshold(\n    SmartShiftThreshold(\n        30,\n    ),\n)");
    // An absent torque prints as None. Setting it below changes only that field, to Some(...)
    // around the inner value.
    SmartShiftStatus status{SmartShiftWheelMode::Ratchet, SmartShiftFeatureMode::threshold(t30), std::nullopt};
    EXPECT_EQ(fmt::format("{:?}", status),
              "SmartShiftStatus { mode: Ratchet, auto_disengage: Threshold(SmartShiftThreshold(30)), "
              "tunable_torque: None }");
    status.tunable_torque = TunableTorque{50};
    EXPECT_EQ(fmt::format("{:?}", status),
              "SmartShiftStatus { mode: Ratchet, auto_disengage: Threshold(SmartShiftThreshold(30)), "
              "tunable_torque: Some(TunableTorque(50)) }");
}

// The system error stays reachable through cause() but must not leak into the sentence, which
// carries at most the path.
TEST(LockErrorTest, DisplayShowsPathButNeverTheSystemError) {
    const std::error_code eacces(EACCES, std::generic_category());
    const std::filesystem::path p = "/tmp/q/agent.lock";
    EXPECT_EQ(fmt::format("{}", LockError(LockError::ResolvePath{})), "could not resolve lock path");
    LockError open = LockError::Open{eacces, p};
    LockError held = LockError::HeldByOther{p};
    LockError attempt = LockError::Attempt{eacces, p};
    EXPECT_EQ(fmt::format("{}", open), "could not open lock file at /tmp/q/agent.lock");
    EXPECT_EQ(fmt::format("{}", held), "another instance already holds the lock at /tmp/q/agent.lock");
    EXPECT_EQ(fmt::format("{}", attempt), "lock attempt at /tmp/q/agent.lock failed");
    EXPECT_EQ(open.cause(), eacces);
    EXPECT_EQ(attempt.cause(), eacces);
    // Being held by another instance is not a failed system call, so there is no cause to return.
    EXPECT_FALSE(held.cause().has_value());
    // Searching for the system's own message, rather than a fixed string, keeps the check right
    // whatever wording the platform uses.
    for (const auto& e : {open, attempt}) {
        EXPECT_EQ(fmt::format("{}", e).find(eacces.message()), std::string::npos);
    }
}

}  // namespace
}  // namespace quilmet::core
