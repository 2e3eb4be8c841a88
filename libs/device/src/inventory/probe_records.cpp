/*
 * Builds the cache instructions that probes return, the kind telling whether to store a value,
 * persist it as well, or just touch the key.
 */
#include "quilmet/device/inventory/probe_records.hpp"

#include <utility>

namespace quilmet::device {

CacheUpdate CacheUpdate::store(hid::ProbeCacheKey key, hid::ProbeCacheEntry value) {
    // Read before `key` is moved from; only Bolt units are marked for persisting.
    const auto kind = key.is<hid::ProbeCacheKey::BoltUnit>() ? CacheUpdateKind::StoreAndPersist : CacheUpdateKind::Store;
    return CacheUpdate{kind, std::move(key), std::move(value)};
}

// Unlike `store`, never asks for persisting, even for a Bolt unit.
CacheUpdate CacheUpdate::refresh(hid::ProbeCacheKey key, hid::ProbeCacheEntry value) {
    return CacheUpdate{CacheUpdateKind::Store, std::move(key), std::move(value)};
}

CacheUpdate CacheUpdate::touch(hid::ProbeCacheKey key) { return CacheUpdate{CacheUpdateKind::Touch, std::move(key), {}}; }

CacheUpdate CacheUpdate::no_key() { return CacheUpdate{}; }

CacheUpdate CacheUpdate::keep(std::optional<hid::ProbeCacheKey> key) {
    if (!key) return no_key();
    return touch(std::move(*key));
}

}  // namespace quilmet::device
