/*
 * Works out which wheel mode change a device should get from its capabilities and its stored
 * config. A value set for the link the device is reached through wins over the device-wide one.
 * The change carries only parts the device supports, and there is none when nothing has to be
 * written.
 */
#include "quilmet/agent-core/orchestrator/wheel_mode.hpp"

#include <fmt/format.h>

namespace quilmet::agent_core::orchestrator {

namespace {

using device::write::WheelModeChange;
using device::write::WheelResolution;

WheelResolution wheel_resolution(core::hid::ScrollResolution resolution) {
    return resolution == core::hid::ScrollResolution::High ? WheelResolution::High : WheelResolution::Low;
}

}  // namespace

// Direct routes are keyed by ids alone, as four lowercase hex digits each: 0x12 and 0xabcd give
// "direct:0012:abcd". The key must match those in config.links, or stored overrides are no longer
// found.
std::string link_key_for_entry(const DeviceEntry& entry) {
    if (entry.route) {
        if (const auto* direct = std::get_if<core::hid::DeviceRoute::Direct>(&entry.route->value)) {
            return fmt::format("direct:{:04x}:{:04x}", direct->vendor_id, direct->product_id);
        }
    }
    const std::optional<std::string_view> serial =
        entry.serial ? std::optional<std::string_view>(*entry.serial) : std::nullopt;
    return core::hid::fmt_route_key(core::hid::build_route_key(entry.route, entry.slot, serial, entry.unit_id));
}

std::optional<WheelModeChange> wheel_mode_change_for_device(const core::config::DeviceEntries& devices,
                                                           const DeviceEntry& entry) {
    if (!entry.capabilities) return std::nullopt;
    const auto& caps = *entry.capabilities;
    const auto found = devices.find(entry.config_key);
    if (found == devices.end()) {
        // Without stored config inversion is written as off, while the resolution is left alone.
        if (caps.scroll_inversion) return WheelModeChange{WheelModeChange::Inversion{false}};
        return std::nullopt;
    }
    const core::config::RawDeviceConfig& config = found->second;
    const core::config::LinkOverrides* overrides = nullptr;
    if (!config.links.empty()) {
        if (auto link = config.links.find(link_key_for_entry(entry)); link != config.links.end()) {
            overrides = &link->second.overrides;
        }
    }

    std::optional<WheelResolution> resolution;
    if (caps.hires_wheel) {
        // The fallback works per setting: a link that overrides only inversion still takes the
        // device's resolution. If neither level sets one, no resolution is written.
        auto chosen = overrides && overrides->scroll_resolution ? overrides->scroll_resolution : config.scroll_resolution;
        if (chosen) resolution = wheel_resolution(*chosen);
    }
    if (caps.scroll_inversion) {
        const bool inverted = overrides && overrides->invert_scroll ? *overrides->invert_scroll : config.invert_scroll;
        if (!resolution) return WheelModeChange{WheelModeChange::Inversion{inverted}};
        return WheelModeChange{WheelModeChange::ResolutionAndInversion{*resolution, inverted}};
    }
    if (resolution) return WheelModeChange{WheelModeChange::Resolution{*resolution}};
    return std::nullopt;
}

}  // namespace quilmet::agent_core::orchestrator
