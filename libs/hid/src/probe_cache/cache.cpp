/*
 * Helpers over a map from probe keys to shared, immutable entries. An insert swaps the pointer in
 * the map instead of editing the entry, so a caller still holding the old pointer keeps reading
 * unchanged data. The map can also be flattened into a list for persistence, or compared with two
 * key sets.
 */
#include "quilmet/hid/probe_cache/cache.hpp"

#include <utility>

namespace quilmet::hid {

std::shared_ptr<const ProbeCacheEntry> lookup_probe_cache_entry(const ProbeCache& cache, const ProbeCacheKey& key) {
    auto it = cache.find(key);
    return it == cache.end() ? nullptr : it->second;
}

// Returns the entry that was replaced, or null when the key was new.
std::shared_ptr<const ProbeCacheEntry> insert_probe_cache_entry(ProbeCache& cache, ProbeCacheKey key,
                                                                ProbeCacheEntry entry) {
    auto value = std::make_shared<const ProbeCacheEntry>(std::move(entry));
    auto it = cache.find(key);
    if (it == cache.end()) {
        cache.emplace(std::move(key), std::move(value));
        return nullptr;
    }
    return std::exchange(it->second, std::move(value));
}

void insert_probe_cache_key(ProbeCacheKeySet& keys, ProbeCacheKey key) { keys.insert(std::move(key)); }

std::vector<PersistedEntry> build_persisted_entries(const ProbeCache& cache) {
    std::vector<PersistedEntry> entries;
    for (const auto& [key, entry] : cache) {
        const auto* bolt = key.get_if<ProbeCacheKey::BoltUnit>();
        if (bolt == nullptr) continue;  // text keys live in memory only
        PersistedEntry persisted{PersistedKey{{bolt->unit_id}}, entry->probe, entry->battery, entry->events};
        // The battery reading is dropped from this copy; `entry->battery`, the battery feature's
        // kind and index, is kept.
        persisted.probe.battery.reset();
        persisted.probe.battery_unavailable = false;
        entries.push_back(std::move(persisted));
    }
    return entries;
}

std::vector<ProbeCacheKey> stale_cache_keys(const ProbeCache& cache, const ProbeCacheKeySet& first,
                                            const ProbeCacheKeySet& second) {
    std::vector<ProbeCacheKey> stale;
    for (const auto& [key, entry] : cache) {
        if (first.contains(key) || second.contains(key)) continue;
        // Copied, so the list outlives later erasures from the cache.
        stale.push_back(key);
    }
    return stale;
}

}  // namespace quilmet::hid
