/*
 * Probes a node that answers for itself at index 0xFF, not for devices paired behind it. The
 * cached entry for the node's id feeds the feature probe, and the answer leads to one of three
 * results: a failed walk, a node with nothing to offer, or a ReceiverInfo wrapping a single
 * device. Each result carries one cache update, so the caller can apply them the same way.
 */
#include "quilmet/device/inventory/probe/direct.hpp"

#include <fmt/format.h>

#include <utility>

#include "quilmet/core/text/unicode.hpp"
#include "quilmet/device/inventory/cache.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::device {

// A name of nothing but Unicode white space counts as missing, so "  " gives the OS name. A name
// that passes is returned untrimmed.
std::string direct_device_name(const std::optional<std::string>& marketing_name, const std::string& os_name) {
    if (marketing_name && !core::text::trim_unicode_space(*marketing_name).empty()) return *marketing_name;
    return os_name;
}

asio::awaitable<NodeProbeResult> probe_direct_device(hid::HidNodeInfo candidate,
                                                     std::shared_ptr<hidpp::HidppChannel> channel,
                                                     std::shared_ptr<ChannelEventListener> listener,
                                                     const hid::ProbeCache& cache, runtime::Instant started) {
    hid::ProbeCacheKey key = hid::ProbeCacheKey::DirectNode{candidate.id};
    auto cached = hid::lookup_probe_cache_entry(cache, key);
    auto probed = co_await probe_with_cache(key, started, std::move(channel), std::move(cached), std::move(listener),
                                            true, 0xFF);
    const auto vid = fmt::format("{:04x}", candidate.vendor_id);
    const auto pid = fmt::format("{:04x}", candidate.product_id);
    // Tested before the features: a walk that broke off may lack them all, and would otherwise be
    // taken below for a node with nothing to offer and reported as Complete.
    if (probed.walk_incomplete) {
        log::debug(kDirectProbeTarget,
                   "feature walk did not complete — transient probe failure, keeping last-known identity",
                   {{"vid", vid}, {"pid", pid}});
        co_return NodeProbeResult{{CacheUpdate::touch(std::move(key))}, std::nullopt, NodeOutcome::ProbeFailed};
    }
    const auto& features = probed.features;
    const auto caps = features.capabilities.value_or(core::config::Capabilities{});
    // An unavailable battery is enough to keep the node: without a reading or any capability it
    // still becomes a device, shown as offline.
    if (!features.battery && !features.battery_unavailable && !caps.buttons && !caps.pointer && !caps.lighting) {
        log::debug(kDirectProbeTarget,
                   "slot 0xff exposes no battery or config feature — likely a receiver secondary interface; skipping",
                   {{"vid", vid}, {"pid", pid}, {"has_model", features.model_info.has_value()}});
        co_return NodeProbeResult{{CacheUpdate::no_key()}, std::nullopt, NodeOutcome::Complete};
    }

    auto name = direct_device_name(features.marketing_name, candidate.name);
    log::debug(kDirectProbeTarget, "BT-direct / wired device recognised", {{"os_name", candidate.name}, {"name", name}});
    core::hid::PairedDevice device;
    device.slot = 0xFF;
    device.codename = std::move(name);
    device.kind = features.kind.value_or(core::config::DeviceKind::Unknown);
    device.online = !features.battery_unavailable;
    device.battery = features.battery;
    device.model_info = features.model_info;
    device.capabilities = caps;
    core::hid::ReceiverInfo info;
    info.name = candidate.name;
    info.usb_ids = {candidate.vendor_id, candidate.product_id};
    info.devices.push_back(std::move(device));
    co_return NodeProbeResult{{std::move(probed.update)}, std::move(info), NodeOutcome::Complete};
}

}  // namespace quilmet::device
