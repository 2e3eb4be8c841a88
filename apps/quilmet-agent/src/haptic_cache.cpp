/*
 * Remembers one haptic feature index for one channel and device index, so a lookup can be answered
 * without asking the device again. Access goes through a Section, which holds the cache mutex for
 * its whole life. If an exception leaves a Section, the cache is marked poisoned, and from then on
 * lookups miss and changes are ignored.
 */
#include "quilmet/agent/haptic_cache.hpp"

#include <exception>

namespace quilmet::agent {

HapticFeatureCache::Section::Section(HapticFeatureCache& cache)
    : cache_(cache), lock_(cache.mutex_), unwinding_at_start_(std::uncaught_exceptions()) {}

HapticFeatureCache::Section::~Section() {
    // Compared with the count at the start, not with zero, so a Section opened during another
    // unwinding (1 at start, 1 at end) does not poison the cache. The mutex is still held here,
    // since members are destroyed after this body.
    if (std::uncaught_exceptions() > unwinding_at_start_) cache_.poisoned_ = true;
}

std::optional<std::uint8_t> HapticFeatureCache::Section::feature_index(
    const std::shared_ptr<hidpp::HidppChannel>& channel, std::uint8_t device_index) const {
    if (cache_.poisoned_ || !cache_.slot_ || !channel) return std::nullopt;
    const Entry& entry = *cache_.slot_;
    if (entry.device_index != device_index) return std::nullopt;
    // An expired channel locks to null and cannot equal the non-null argument, so a new channel at
    // a reused address does not match.
    const auto held = entry.channel.lock();
    if (held.get() != channel.get()) return std::nullopt;
    return entry.feature_index;
}

void HapticFeatureCache::Section::store(const std::shared_ptr<hidpp::HidppChannel>& channel,
                                        std::uint8_t device_index, std::uint8_t feature_index) {
    if (cache_.poisoned_) return;
    // There is a single slot, so storing for another device evicts the previous entry.
    cache_.slot_ = Entry{channel, device_index, feature_index};
}

void HapticFeatureCache::Section::clear() {
    if (cache_.poisoned_) return;
    cache_.slot_.reset();
}

HapticFeatureCache& haptic_feature_cache() {
    static HapticFeatureCache cache;
    return cache;
}

void store_haptic_feature(HapticFeatureCache& cache, const std::shared_ptr<hidpp::HidppChannel>& channel,
                          std::uint8_t device_index, std::uint8_t feature_index) {
    // The temporary Section lives to the end of the statement, which keeps the lock through the
    // call.
    cache.lock().store(channel, device_index, feature_index);
}

void clear_haptic_feature(HapticFeatureCache& cache) {
    cache.lock().clear();
}

std::optional<std::uint8_t> cached_haptic_feature(HapticFeatureCache& cache,
                                                  const std::shared_ptr<hidpp::HidppChannel>& channel,
                                                  std::uint8_t device_index) {
    return cache.lock().feature_index(channel, device_index);
}

}  // namespace quilmet::agent
