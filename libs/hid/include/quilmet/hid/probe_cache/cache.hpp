#pragma once
// The in-memory probe cache, kept by the inventory from pass to pass, and the lists the pass
// builds from it: the entries it persists and the keys no probe of the pass named.

#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quilmet/hid/probe_cache/format.hpp"
#include "quilmet/hid/probe_cache/records.hpp"

namespace quilmet::hid {

// Entries are shared with the probes that read them during a pass and replaced whole.
using ProbeCache = std::unordered_map<ProbeCacheKey, std::shared_ptr<const ProbeCacheEntry>, ProbeCacheKeyHash>;
using ProbeCacheKeySet = std::unordered_set<ProbeCacheKey, ProbeCacheKeyHash>;

std::shared_ptr<const ProbeCacheEntry> lookup_probe_cache_entry(const ProbeCache& cache, const ProbeCacheKey& key);
// Adds the pair, or replaces the entry under an equal key (the stored key object stays);
// returns the entry that was there.
std::shared_ptr<const ProbeCacheEntry> insert_probe_cache_entry(ProbeCache& cache, ProbeCacheKey key,
                                                                ProbeCacheEntry entry);
// Adds the key unless an equal one is there.
void insert_probe_cache_key(ProbeCacheKeySet& keys, ProbeCacheKey key);

// One entry per BoltUnit key, its battery reading left out (the battery feature kept).
std::vector<PersistedEntry> build_persisted_entries(const ProbeCache& cache);
// Copies of the cache keys in neither set.
std::vector<ProbeCacheKey> stale_cache_keys(const ProbeCache& cache, const ProbeCacheKeySet& first,
                                            const ProbeCacheKeySet& second);

}  // namespace quilmet::hid
