/*
 * Translates errors of HID++ feature calls into core errors. A channel failure keeps just its
 * debug text, an error code sent by the device keeps the operation and feature id, and what
 * remains becomes an unsupported response.
 */
#include "quilmet/device/operation_error.hpp"

namespace quilmet::device {

core::CoreError map_feature_call_error(hidpp::FeatureError error, core::HidppOperation operation,
                                       std::uint16_t feature_id) {
    using E = core::CoreError;
    if (auto* channel = std::get_if<hidpp::FeatureError::Channel>(&error.value)) {
        return E::Hidpp{hidpp::debug_text(channel->error)};
    }
    if (const auto* device = error.get_if<hidpp::FeatureError::Feature>()) {
        return E::HidppFeature{operation, feature_id, hidpp::feature_error_kind(device->code)};
    }
    return E::UnsupportedResponse{operation, feature_id};
}

// A timeout carries no feature error to translate, so it is answered before std::get takes the
// other alternative.
core::CoreError map_rgb_effect_error(RgbEffectStepError error) {
    if (std::holds_alternative<RgbEffectStepTimeout>(error)) {
        return core::CoreError::RequestTimedOut{core::HidppOperation::Lighting};
    }
    return map_feature_call_error(std::get<hidpp::FeatureError>(std::move(error)), core::HidppOperation::Lighting,
                                  kRgbEffectsFeatureId);
}

}  // namespace quilmet::device
