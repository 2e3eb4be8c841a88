// Failed feature calls of device operations as client-facing errors, and their debug form.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quilmet/device/operation_error.hpp"

namespace quilmet::device {
namespace {

using core::CoreError;
using core::HidppOperation;
using hidpp::FeatureError;
using hidpp::HidppError;

// Checks how low-level HID++ failures become the errors a client sees, first by value and then by
// formatted text. The general mapper is given the operation and feature id by its caller, while
// the RGB effect mapper takes the failure alone and fills in both itself. Device refusals keep the
// operation, the feature id and the error code. Channel failures shrink to a piece of debug text,
// so the two mappers differ mainly in what they do with a time-out.
TEST(MapFeatureCallError, EachKindOfFailure) {
    // The error code moves from the hidpp enum to the core enum of the same name, while operation
    // and feature id pass through unchanged.
    EXPECT_EQ(map_feature_call_error(FeatureError::Feature{hidpp::FeatureErrorCode::InvalidArgument},
                                     HidppOperation::WriteDpi, 0x2201),
              CoreError(CoreError::HidppFeature{HidppOperation::WriteDpi, 0x2201, core::FeatureErrorCode::InvalidArgument}));
    EXPECT_EQ(map_feature_call_error(FeatureError::UnsupportedResponse{}, HidppOperation::ReadSmartShift, 0x2111),
              CoreError(CoreError::UnsupportedResponse{HidppOperation::ReadSmartShift, 0x2111}));
    // A lookup failure carries the id being looked up, whatever the operation's own feature.
    EXPECT_EQ(map_feature_call_error(FeatureError::Feature{hidpp::FeatureErrorCode::Busy},
                                     HidppOperation::ResolveFeature, 0x40A3),
              CoreError(CoreError::HidppFeature{HidppOperation::ResolveFeature, 0x40A3, core::FeatureErrorCode::Busy}));
    // A channel failure keeps only its debug text; a time-out is never RequestTimedOut.
    EXPECT_EQ(map_feature_call_error(HidppError(HidppError::NoResponse{}), HidppOperation::PlayHaptic, 0x19B0),
              CoreError(CoreError::Hidpp{"NoResponse"}));
    EXPECT_EQ(map_feature_call_error(HidppError(HidppError::Timeout{}), HidppOperation::WriteFnLock, 0x40A2),
              CoreError(CoreError::Hidpp{"Timeout"}));
    // A variant with a payload keeps it in the text, so length 5 becomes "(5)".
    EXPECT_EQ(map_feature_call_error(HidppError(HidppError::InvalidRawReportLength{5}), HidppOperation::ReadDpi, 0x2201),
              CoreError(CoreError::Hidpp{"InvalidRawReportLength(5)"}));
}

TEST(MapFeatureCallError, DebugFormsOfTheExamples) {
    // Despite its name, feature_hex prints in decimal: 0x2201 is 8192 + 512 + 1 = 8705.
    EXPECT_EQ(fmt::format("{:?}", map_feature_call_error(FeatureError::Feature{hidpp::FeatureErrorCode::InvalidArgument},
                                                         HidppOperation::WriteDpi, 0x2201)),
              "HidppFeature { operation: WriteDpi, feature_hex: 8705, kind: InvalidArgument }");
    // Here 0x2111 gives 8192 + 256 + 16 + 1 = 8465.
    EXPECT_EQ(fmt::format("{:?}", map_feature_call_error(FeatureError::UnsupportedResponse{},
                                                         HidppOperation::ReadSmartShift, 0x2111)),
              "UnsupportedResponse { operation: ReadSmartShift, feature_hex: 8465 }");
    // Neither ReadBacklight nor 0x1982 shows up in the output, because a channel failure drops
    // both.
    EXPECT_EQ(fmt::format("{:?}", map_feature_call_error(HidppError(HidppError::NoResponse{}),
                                                         HidppOperation::ReadBacklight, 0x1982)),
              R"(Hidpp("NoResponse"))");
    // The alternate form puts each field on its own line with four spaces and a trailing comma.
    // The id stays decimal, 0x2121 = 8481.
    EXPECT_EQ(fmt::format("{:#?}", map_feature_call_error(FeatureError::Feature{hidpp::FeatureErrorCode::HwError},
                                                          HidppOperation::WriteWheelMode, 0x2121)),
              "HidppFeature {\n    operation: WriteWheelMode,\n    feature_hex: 8481,\n    kind: HwError,\n}");
    // A variant with an unnamed value opens with a parenthesis instead of a brace, and its text
    // stays quoted.
    EXPECT_EQ(fmt::format("{:#?}", map_feature_call_error(HidppError(HidppError::Timeout{}),
                                                          HidppOperation::ReadFnLock, 0x1815)),
              "Hidpp(\n    \"Timeout\",\n)");
}

TEST(MapRgbEffectError, OwnTimeOutAndFeatureFailures) {
    // The effect step's own time-out is the case that becomes RequestTimedOut. The channel's
    // Timeout, checked last, stays a plain Hidpp text, so the two can be told apart.
    EXPECT_EQ(fmt::format("{:?}", map_rgb_effect_error(RgbEffectStepTimeout{})), "RequestTimedOut { operation: Lighting }");
    // No feature id is passed in, so the mapper supplies it: 32881 is 0x8071.
    EXPECT_EQ(fmt::format("{:?}", map_rgb_effect_error(FeatureError::Feature{hidpp::FeatureErrorCode::OutOfRange})),
              "HidppFeature { operation: Lighting, feature_hex: 32881, kind: OutOfRange }");
    EXPECT_EQ(map_rgb_effect_error(FeatureError(HidppError(HidppError::Timeout{}))), CoreError(CoreError::Hidpp{"Timeout"}));
}

}  // namespace
}  // namespace quilmet::device
