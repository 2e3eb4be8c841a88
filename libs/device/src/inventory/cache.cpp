/*
 * Decides how much of a device to probe, given its cached record. An offline device is answered
 * from the cache, a fresh record gets at most a battery read, and anything else gets a full
 * feature walk whose gaps are filled from the cached record. The cache itself is not written here:
 * each result carries a CacheUpdate for the caller to apply. probe_with_cache_within puts a time
 * budget around the same steps and falls back to the cached record.
 */
#include "quilmet/device/inventory/cache.hpp"

#include <utility>

#include "quilmet/device/inventory/battery.hpp"
#include "quilmet/device/inventory/features.hpp"
#include "probe/concurrent.hpp"

namespace quilmet::device {

namespace {

BatteryPair battery_of(const hid::ProbedFeatures& probe) { return BatteryPair{probe.battery_unavailable, probe.battery}; }

void set_battery(hid::ProbedFeatures& probe, const BatteryPair& pair) {
    probe.battery_unavailable = pair.battery_unavailable;
    probe.battery = pair.battery;
}

// Fills what the walk left open from the cached record.
void complete_from_cache(hid::ProbedFeatures& walked, const hid::ProbedFeatures& cached) {
    if (!walked.kind) walked.kind = cached.kind;
    if (!walked.marketing_name) walked.marketing_name = cached.marketing_name;
    // Either the whole model info is missing or just its serial number, and only the missing part
    // is copied. The flag is cleared only when the cache could supply it; otherwise the identity
    // stays marked incomplete.
    if (walked.identity_incomplete) {
        if (!walked.model_info && cached.model_info) {
            walked.model_info = cached.model_info;
            walked.identity_incomplete = false;
        } else if (walked.model_info && !walked.model_info->serial_number && cached.model_info &&
                   cached.model_info->serial_number) {
            walked.model_info->serial_number = cached.model_info->serial_number;
            walked.identity_incomplete = false;
        }
    }
    // The cached flags are the better guess, but the record stays marked incomplete.
    if (walked.capabilities_incomplete && cached.capabilities) walked.capabilities = cached.capabilities;
}

}  // namespace

bool is_probe_cache_entry_fresh(const hid::ProbeCacheEntry& entry, runtime::Instant pass_start) {
    // An entry stamped after this pass began counts as fresh, and testing that first keeps the age
    // from going negative. An age of exactly the window is already stale.
    return pass_start < entry.probed_at || pass_start - entry.probed_at < PROBE_CACHE_FRESH_WINDOW;
}

asio::awaitable<CachedProbeResult> probe_with_cache(std::optional<hid::ProbeCacheKey> key, runtime::Instant pass_start,
                                                    std::shared_ptr<hidpp::HidppChannel> channel,
                                                    std::shared_ptr<const hid::ProbeCacheEntry> cached,
                                                    std::shared_ptr<ChannelEventListener> probe_observer, bool online,
                                                    std::uint8_t device_index) {
    // Done before any early return, so the observer knows the device's event indices even when no
    // walk follows.
    if (cached && probe_observer) probe_observer->record_device_events(device_index, cached->events);

    if (!online) {
        co_return CachedProbeResult{cached ? cached->probe : hid::ProbedFeatures{}, CacheUpdate::keep(std::move(key))};
    }

    if (cached && is_probe_cache_entry_fresh(*cached, pass_start)) {
        // With no battery feature to read, or no key to store a reading under, the record is
        // served as it stands without touching the device.
        if (!cached->battery || !key) co_return CachedProbeResult{cached->probe, CacheUpdate::keep(std::move(key))};
        const auto pair = co_await refresh_probe_battery(channel, device_index, *cached->battery, battery_of(cached->probe));
        hid::ProbeCacheEntry refreshed = *cached;  // probed_at kept: only a walk renews it
        set_battery(refreshed.probe, pair);
        hid::ProbedFeatures features = refreshed.probe;
        co_return CachedProbeResult{std::move(features), CacheUpdate::refresh(std::move(*key), std::move(refreshed))};
    }

    auto walk = co_await walk_device_features(probe_observer, channel, device_index);
    if (walk.battery) {
        // The old pair serves as fallback for a failed read and as the base for readings taken
        // while charging. The feature index comes from the new walk, not from the cached entry.
        std::optional<BatteryPair> previous;
        if (cached) previous = battery_of(cached->probe);
        set_battery(walk.probe, co_await refresh_probe_battery(channel, device_index, *walk.battery, previous));
    }
    // The two returns in this block are the only ones here that pass true as the third argument,
    // so the caller can tell a walk without a feature table from the other results.
    if (!walk.probe.capabilities) {
        // No feature table: the cached record as stored, and its stamp kept so the next pass walks.
        if (cached) co_return CachedProbeResult{cached->probe, CacheUpdate::keep(std::move(key)), true};
        co_return CachedProbeResult{std::move(walk.probe), CacheUpdate::keep(std::move(key)), true};
    }
    if (cached) complete_from_cache(walk.probe, cached->probe);

    // An incomplete identity blocks storing only on a first probe; with a cached record the merged
    // result is stored and restamped. Incomplete capabilities always block it, so the old entry
    // and its stamp stay and the device is walked again once that entry is stale.
    const bool unstored = (!cached && walk.probe.identity_incomplete) || walk.probe.capabilities_incomplete;
    if (unstored) co_return CachedProbeResult{std::move(walk.probe), CacheUpdate::keep(std::move(key))};
    if (!key) co_return CachedProbeResult{std::move(walk.probe), CacheUpdate::no_key()};
    // Stamped with the start of the pass rather than the current time, so all entries walked in
    // one pass expire together. The probe is copied here because the result below moves it out.
    hid::ProbeCacheEntry entry{walk.probe, walk.battery, walk.events, pass_start};
    co_return CachedProbeResult{std::move(walk.probe), CacheUpdate::store(std::move(*key), std::move(entry))};
}

asio::awaitable<BoundedProbeResult> probe_with_cache_within(const runtime::Clock& clock, runtime::Duration budget,
                                                            std::optional<hid::ProbeCacheKey> key,
                                                            runtime::Instant pass_start,
                                                            std::shared_ptr<hidpp::HidppChannel> channel,
                                                            std::shared_ptr<const hid::ProbeCacheEntry> cached,
                                                            std::shared_ptr<ChannelEventListener> probe_observer,
                                                            bool online, std::uint8_t device_index) {
    auto probed = co_await detail::within(clock, budget,
                                          probe_with_cache(key, pass_start, std::move(channel), cached,
                                                           std::move(probe_observer), online, device_index));
    if (probed) co_return BoundedProbeResult{std::move(*probed), false};
    // Out of time: the cached record, or an empty one, is returned with the cache left unchanged
    // and the second field set to true.
    hid::ProbedFeatures features = cached ? cached->probe : hid::ProbedFeatures{};
    co_return BoundedProbeResult{CachedProbeResult{std::move(features), CacheUpdate::keep(std::move(key))}, true};
}

}  // namespace quilmet::device
