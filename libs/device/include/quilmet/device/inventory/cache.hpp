#pragma once
// The cache-aware device probe: a device's record comes from its probe cache entry while that is
// fresh (only the battery read again), from a feature walk otherwise. The probe never writes the
// cache; it says in its CacheUpdate what the pass is to do.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "quilmet/device/inventory/event_listener.hpp"
#include "quilmet/device/inventory/probe_records.hpp"
#include "quilmet/hid/probe_cache/records.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::device {

inline constexpr runtime::Duration PROBE_CACHE_FRESH_WINDOW = std::chrono::seconds(30);

// Fresh when the pass instant lies before `probed_at` or less than 30 s after it.
bool is_probe_cache_entry_fresh(const hid::ProbeCacheEntry& entry, runtime::Instant pass_start);

struct CachedProbeResult {
    hid::ProbedFeatures features;  // the empty record when nothing was learned
    CacheUpdate update;
    bool walk_incomplete = false;  // a walk was due but the feature table could not be read
};

// `cached` is the entry found under `key`; `online` whether the device is connected now;
// `device_index` the slot (1..6) of a paired device or 0xFF for a directly attached one.
asio::awaitable<CachedProbeResult> probe_with_cache(std::optional<hid::ProbeCacheKey> key, runtime::Instant pass_start,
                                                    std::shared_ptr<hidpp::HidppChannel> channel,
                                                    std::shared_ptr<const hid::ProbeCacheEntry> cached,
                                                    std::shared_ptr<ChannelEventListener> probe_observer, bool online,
                                                    std::uint8_t device_index);

struct BoundedProbeResult {
    CachedProbeResult result;
    bool timed_out = false;  // the cached features (or none) and a Touch of the key (NoKey without one)
};

// probe_with_cache within `budget` on `clock`, the probe winning a tie with the deadline.
asio::awaitable<BoundedProbeResult> probe_with_cache_within(const runtime::Clock& clock, runtime::Duration budget,
                                                            std::optional<hid::ProbeCacheKey> key,
                                                            runtime::Instant pass_start,
                                                            std::shared_ptr<hidpp::HidppChannel> channel,
                                                            std::shared_ptr<const hid::ProbeCacheEntry> cached,
                                                            std::shared_ptr<ChannelEventListener> probe_observer,
                                                            bool online, std::uint8_t device_index);

}  // namespace quilmet::device
