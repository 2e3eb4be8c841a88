#pragma once
// The client-facing error of a failed feature call during a device operation. The CoreError
// names the operation under way and the feature whose call failed (a lookup failure, say, is
// ResolveFeature with the id being looked up). Its debug form, as log fields record it, is
// CoreError's "{:?}" / "{:#?}".

#include <cstdint>
#include <variant>

#include "quilmet/core/error.hpp"
#include "quilmet/hidpp/error.hpp"

namespace quilmet::device {

inline constexpr std::uint16_t kRgbEffectsFeatureId = 0x8071;

// Channel -> Hidpp with the channel error's debug text ("Timeout", "NoResponse", ...); a device
// code -> HidppFeature; an undecodable reply -> UnsupportedResponse. Never RequestTimedOut.
core::CoreError map_feature_call_error(hidpp::FeatureError error, core::HidppOperation operation,
                                       std::uint16_t feature_id);

// A step of the RGB effect path ran out of its own time.
struct RgbEffectStepTimeout {
    friend bool operator==(const RgbEffectStepTimeout&, const RgbEffectStepTimeout&) = default;
};
using RgbEffectStepError = std::variant<hidpp::FeatureError, RgbEffectStepTimeout>;

// Its own time-out -> RequestTimedOut { Lighting }; a feature call's failure as above, with
// Lighting and 0x8071.
core::CoreError map_rgb_effect_error(RgbEffectStepError error);

}  // namespace quilmet::device
