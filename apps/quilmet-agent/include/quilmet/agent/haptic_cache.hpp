#pragma once
// The HapticFeedback feature index found last, for one device, so that repeated ring cues skip
// the feature lookup. The device is named by its device index and by the very channel object its
// feature handles share (identity, not equality), held weakly: a closed channel can no longer
// match. A locked section left by an exception poisons the cache for good; from then on stores and
// clears do nothing and every lookup misses.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "quilmet/hidpp/channel.hpp"

namespace quilmet::agent {

class HapticFeatureCache {
  public:
    // One locked section. Its end releases the lock and poisons the cache when the section is
    // being left by an exception that was not already in flight when it began.
    class Section {
      public:
        explicit Section(HapticFeatureCache& cache);
        ~Section();
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;

        bool poisoned() const { return cache_.poisoned_; }
        // The cached feature index when the slot holds this device; nothing on a poisoned cache.
        std::optional<std::uint8_t> feature_index(const std::shared_ptr<hidpp::HidppChannel>& channel,
                                                  std::uint8_t device_index) const;
        void store(const std::shared_ptr<hidpp::HidppChannel>& channel, std::uint8_t device_index,
                   std::uint8_t feature_index);
        void clear();

      private:
        HapticFeatureCache& cache_;
        std::unique_lock<std::mutex> lock_;
        int unwinding_at_start_;
    };

    Section lock() { return Section(*this); }

  private:
    struct Entry {
        std::weak_ptr<hidpp::HidppChannel> channel;
        std::uint8_t device_index = 0;
        std::uint8_t feature_index = 0;
    };
    std::mutex mutex_;
    bool poisoned_ = false;
    std::optional<Entry> slot_;
};

// The process's one cache.
HapticFeatureCache& haptic_feature_cache();

void store_haptic_feature(HapticFeatureCache& cache, const std::shared_ptr<hidpp::HidppChannel>& channel,
                          std::uint8_t device_index, std::uint8_t feature_index);
void clear_haptic_feature(HapticFeatureCache& cache);
std::optional<std::uint8_t> cached_haptic_feature(HapticFeatureCache& cache,
                                                  const std::shared_ptr<hidpp::HidppChannel>& channel,
                                                  std::uint8_t device_index);

}  // namespace quilmet::agent
