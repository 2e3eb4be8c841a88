#pragma once
// The HID++ 2.0 feature walk of one device: its feature table, the capability flags derived from
// it and refined by a few reads, the battery feature and event indices, and the identity reads
// (model information with the serial number, device type, name). A failed step leaves its fields
// absent and is logged; the walk itself never fails.

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quilmet/core/config/identity.hpp"
#include "quilmet/device/inventory/event_listener.hpp"
#include "quilmet/hid/probe_cache/records.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/hidpp/device.hpp"

namespace quilmet::device {

inline constexpr std::string_view kFeaturesTarget = "quilmet_device::inventory::features";

struct FeatureWalkResult {
    hid::ProbedFeatures probe;
    std::optional<hid::BatteryFeatureKind> battery;
    hid::EventFeatureIndices events;
    friend bool operator==(const FeatureWalkResult&, const FeatureWalkResult&) = default;
};

// The seven flags the feature ids tell by themselves; scroll_inversion, haptic_panel and
// dpi_gestures stay false (the refinement sets them), thumbwheel may be set there too.
core::config::Capabilities capabilities_from_feature_ids(std::span<const std::uint16_t> feature_ids);
// HapticFeedback 0x19B0 or ForceSensingButton 0x19C0.
bool is_haptic_capable(std::span<const std::uint16_t> feature_ids);

// HiResWheel's inversion flag, the Gestures2 thumb-wheel scan and the ReprogControls5 control
// loop, each only when the device has the feature's handle. True when the control reads failed
// (capabilities_incomplete).
asio::awaitable<bool> refine_capabilities(const hidpp::Device& device, core::config::Capabilities& capabilities,
                                          bool haptic_capable);

// Types 0..19; none above.
std::optional<core::config::DeviceKind> device_kind_from_type(std::uint8_t type);
// U+0000 off both ends, then White_Space off both ends; none when nothing is left. The bytes are
// valid UTF-8.
std::optional<std::string> clean_serial_number(std::span<const std::uint8_t, 12> bytes);

// `probe_observer` (the node's listener, optional) gets the device's event indices as soon as the
// feature table is read.
asio::awaitable<FeatureWalkResult> walk_device_features(std::shared_ptr<ChannelEventListener> probe_observer,
                                                        std::shared_ptr<hidpp::HidppChannel> channel,
                                                        std::uint8_t device_index);

}  // namespace quilmet::device
