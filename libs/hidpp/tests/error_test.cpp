/*
 * Checks how HID++ errors are turned into text and how raw code bytes become enum values, with no
 * device or channel involved. The errors nest: a HidppError becomes the Channel case of a feature,
 * register or open error, and a RegisterError becomes the Protocol case of a ReceiverError. One
 * value can be formatted as a compact diagnostic, as an indented diagnostic or as a plain message,
 * and the texts are compared in full, so a changed space or comma fails a test.
 */
#include "quilmet/hidpp/error.hpp"

#include <gtest/gtest.h>

namespace quilmet::hidpp {
namespace {

TEST(HidppErrorText, DiagnosticForms) {
    EXPECT_EQ(fmt::format("{:?}", HidppError(HidppError::Timeout{})), "Timeout");
    EXPECT_EQ(fmt::format("{:?}", FeatureError(HidppError(HidppError::NoResponse{}))), "Channel(NoResponse)");
    EXPECT_EQ(fmt::format("{:?}", FeatureError(FeatureError::Feature{FeatureErrorCode::InvalidArgument})),
              "Feature(InvalidArgument)");
    EXPECT_EQ(fmt::format("{:?}", RegisterError(RegisterError::RegisterAccess{RegisterErrorCode::UnknownDevice})),
              "RegisterAccess(UnknownDevice)");
    // Two wraps give two names around the innermost one: the timeout becomes Channel inside
    // RegisterError, and that becomes Protocol inside ReceiverError.
    EXPECT_EQ(fmt::format("{:?}", ReceiverError(RegisterError(HidppError(HidppError::Timeout{})))),
              "Protocol(Channel(Timeout))");
    EXPECT_EQ(fmt::format("{:?}", HidppError(HidppError::InvalidRawReportLength{65})), "InvalidRawReportLength(65)");
    EXPECT_EQ(fmt::format("{:?}", DeviceOpenError(DeviceOpenError::UnsupportedProtocolVersion{})),
              "UnsupportedProtocolVersion");
    EXPECT_EQ(fmt::format("{:?}", ReceiverError(ReceiverError::UnknownReceiver{})), "UnknownReceiver");
    EXPECT_EQ(fmt::format("{:?}", HidppError::implementation(hid::TransportIoError(hid::IoSuspended{}))),
              "Implementation(IoSuspended)");
    // Types without a message form show their diagnostic form under "{}".
    EXPECT_EQ(fmt::format("{}", DeviceOpenError(HidppError(HidppError::HidppNotSupported{}))),
              "Channel(HidppNotSupported)");
}

// Each level of nesting adds four spaces and a trailing comma. A case without a payload, like the
// last one here, stays on a single line with neither.
TEST(HidppErrorText, PrettyFormPutsThePayloadOnItsOwnLine) {
    EXPECT_EQ(fmt::format("{:#?}", FeatureError(HidppError(HidppError::Timeout{}))), "Channel(\n    Timeout,\n)");
    EXPECT_EQ(fmt::format("{:#?}", ReceiverError(RegisterError(HidppError(HidppError::NoResponse{})))),
              "Protocol(\n    Channel(\n        NoResponse,\n    ),\n)");
    EXPECT_EQ(fmt::format("{:#?}", HidppError(HidppError::MessageTypeNotSupported{})), "MessageTypeNotSupported");
}

// The message depends only on the outer case: Timeout and NoResponse read the same. Even the codes
// NoError and Success give the error text, because the code is not looked at.
TEST(HidppErrorText, MessageFormsLeaveThePayloadOut) {
    EXPECT_EQ(fmt::format("{}", FeatureError(HidppError(HidppError::Timeout{}))), "the HID++ channel returned an error");
    EXPECT_EQ(fmt::format("{}", FeatureError(HidppError(HidppError::NoResponse{}))),
              "the HID++ channel returned an error");
    EXPECT_EQ(fmt::format("{}", FeatureError(FeatureError::Feature{FeatureErrorCode::NoError})),
              "a HID++2.0 feature returned an error");
    EXPECT_EQ(fmt::format("{}", RegisterError(RegisterError::RegisterAccess{RegisterErrorCode::Success})),
              "a HID++1.0 register access resulted in an error");
    EXPECT_EQ(fmt::format("{}", RegisterError(RegisterError::UnsupportedResponse{})),
              "the received response from the device is (partly) unsupported");
    EXPECT_EQ(fmt::format("{}", FeatureError(FeatureError::UnsupportedResponse{})),
              "the received response from the device is (partly) unsupported");
}

// Feature codes run from 0 to 9 and register codes from 0 to 12. The first byte past each end
// gives an empty optional and not some catch-all value.
TEST(HidppErrorCodes, ConversionBoundaries) {
    EXPECT_EQ(feature_error_code(0), FeatureErrorCode::NoError);
    EXPECT_EQ(feature_error_code(9), FeatureErrorCode::Unsupported);
    EXPECT_EQ(feature_error_code(10), std::nullopt);
    EXPECT_EQ(feature_error_code(255), std::nullopt);
    EXPECT_EQ(register_error_code(0), RegisterErrorCode::Success);
    EXPECT_EQ(register_error_code(12), RegisterErrorCode::WrongPinCode);
    EXPECT_EQ(register_error_code(13), std::nullopt);
    // Stops at 9 because the optional is dereferenced unchecked. The kind must keep the number of
    // its code, so that 2 stays 2, and no known code may fall to Unrecognized.
    for (std::uint8_t b = 0; b <= 9; ++b) {
        auto kind = feature_error_kind(*feature_error_code(b));
        EXPECT_EQ(static_cast<std::uint8_t>(kind), b);
        EXPECT_NE(kind, FeatureErrorKind::Unrecognized);
    }
    EXPECT_EQ(fmt::format("{}", feature_error_kind(FeatureErrorCode::LogitechInternal)), "LogitechInternal");
}

TEST(HidppErrorValue, MovesAndCompares) {
    auto a = HidppError::implementation(hid::TransportIoError(hid::IoSuspended{}));
    HidppError b = std::move(a);
    ASSERT_NE(b.transport_error(), nullptr);
    EXPECT_TRUE(b.transport_error()->is_io_suspended());
    // The right side is built afresh, so equality goes by content and still holds after the move.
    EXPECT_EQ(b, HidppError::implementation(hid::TransportIoError(hid::IoSuspended{})));
    EXPECT_FALSE(HidppError(HidppError::Timeout{}) == HidppError(HidppError::NoResponse{}));
    // The error can be moved but not copied, so code that passes one on has to give it up.
    static_assert(!std::is_copy_constructible_v<HidppError>);
}

}  // namespace
}  // namespace quilmet::hidpp
