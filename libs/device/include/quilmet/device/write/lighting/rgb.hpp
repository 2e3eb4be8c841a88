#pragma once
// A static colour through RgbEffects (0x8071): find the static effect (id 0x0001) of every
// cluster, take over software control, set the effect with the colour on each cluster. When the
// take-over or a cluster write fails, the software control is written back as it was read; a
// successful run leaves software control on.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <vector>

#include "quilmet/device/write/lighting.hpp"
#include "quilmet/hidpp/feature_handles.hpp"

namespace quilmet::device::write {

inline constexpr std::uint16_t kStaticEffectId = 0x0001;

struct StaticEffectSlot {
    std::uint8_t cluster = 0;
    std::uint8_t effect = 0;
    friend bool operator==(const StaticEffectSlot&, const StaticEffectSlot&) = default;
};
// One slot per cluster, in cluster order.
using StaticEffectPlan = std::vector<StaticEffectSlot>;

// Function 5's control flags (bit 0: software control) and its second byte.
struct SoftwareControlState {
    std::uint8_t flags = 0;
    std::uint8_t byte2 = 0;
    friend bool operator==(const SoftwareControlState&, const SoftwareControlState&) = default;
};

// Each info request is its own guarded step. The first effect of id 0x0001 of each cluster; no
// clusters, or a cluster without one (its later clusters not asked), is FeatureUnsupported { 0x8071 }.
asio::awaitable<WriteResult<StaticEffectPlan>> find_static_effects(std::shared_ptr<const hidpp::feature::RgbEffects> handle,
                                                                   const LightingGuard& guard);

asio::awaitable<WriteResult<void>> set_rgb_effect_with_restore(std::shared_ptr<hidpp::HidppChannel> channel,
                                                               std::uint8_t device_index, LightingColour colour,
                                                               const LightingGuard& guard);

}  // namespace quilmet::device::write
