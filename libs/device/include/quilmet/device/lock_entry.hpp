#pragma once
// The keyed lookup shared by the per-device lock registries (light write locks, Litra route
// locks, lighting locks): one map from route text to a shared lock handle, entries added on a
// device's first request and never removed.

#include <string>
#include <unordered_map>
#include <utility>

namespace quilmet::device {

template <class Handle>
using LockMap = std::unordered_map<std::string, Handle>;

// The entry of one key: occupied (the handle stored under it) or a vacant slot holding the key.
template <class Handle>
class LockEntry {
public:
    bool vacant() const { return found_ == map_->end(); }
    // Only for an occupied entry.
    Handle& occupied() const { return found_->second; }
    // The stored handle, inserting make() under the key first when the slot is vacant.
    template <class Make>
    Handle& or_insert_with(Make&& make) {
        if (!vacant()) return occupied();
        found_ = map_->emplace(std::move(key_), std::forward<Make>(make)()).first;
        return found_->second;
    }

private:
    template <class H>
    friend LockEntry<H> find_light_lock_entry(LockMap<H>& map, std::string key);
    LockEntry(LockMap<Handle>& map, typename LockMap<Handle>::iterator found, std::string key)
        : map_(&map), found_(found), key_(std::move(key)) {}

    LockMap<Handle>* map_;
    typename LockMap<Handle>::iterator found_;
    std::string key_;  // the vacant slot's
};

// Keys compare byte for byte. A hit drops the given key; a miss keeps it in the vacant slot,
// after making room for one more entry so that filling it does not rehash.
template <class Handle>
LockEntry<Handle> find_light_lock_entry(LockMap<Handle>& map, std::string key) {
    auto found = map.find(key);
    if (found != map.end()) return LockEntry<Handle>(map, found, {});
    map.reserve(map.size() + 1);
    return LockEntry<Handle>(map, map.end(), std::move(key));
}

}  // namespace quilmet::device
