#pragma once
// The records one probe pass hands between its steps: the time budgets, what a probe asks of the
// probe cache, how a node's probe ended and the one result of each node's probe.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quilmet/core/hid/inventory.hpp"
#include "quilmet/hid/probe_cache/cache.hpp"
#include "quilmet/hid/probe_cache/records.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::device {

// Copied into the inventory state when the watcher starts; a pass only reads them. Tests shrink
// them.
struct ProbeBudgets {
    // Longest wait for a receiver's host lock before its probe.
    runtime::Duration host_lock_budget = std::chrono::seconds(8);
    // Time-out of the probe of a node whose product id is a known receiver's.
    runtime::Duration known_receiver_timeout = std::chrono::seconds(13);
    // Time-out of the probe of every other node, directly attached devices included.
    runtime::Duration probe_timeout = std::chrono::seconds(25);
    // Idle window of a receiver probe's device-arrival drain.
    runtime::Duration arrival_window = std::chrono::milliseconds(1500);
    // Budget of one paired device's feature probe in the Bolt receiver probe.
    runtime::Duration slot_probe_timeout = std::chrono::seconds(10);
    // Budgets of one Unifying slot's probe: without a fresh cache entry, and with one.
    runtime::Duration unifying_slot_timeout = std::chrono::milliseconds(3500);
    runtime::Duration unifying_fresh_slot_timeout = std::chrono::milliseconds(750);
    friend bool operator==(const ProbeBudgets&, const ProbeBudgets&) = default;
};

enum class CacheUpdateKind : std::uint8_t {
    StoreAndPersist = 0,  // a fresh walk's result: stored, and written to disk for a Bolt key
    Store = 1,            // stored in memory
    Touch = 2,            // the key is still in use; the cached value stays
    NoKey = 3,            // the probe names no cache key
};

// What one probe asks of the probe cache for one device. `key` means nothing for NoKey, `value`
// only for StoreAndPersist and Store.
struct CacheUpdate {
    CacheUpdateKind kind = CacheUpdateKind::NoKey;
    hid::ProbeCacheKey key;
    hid::ProbeCacheEntry value;

    // A walked result: StoreAndPersist for a Bolt key, Store for the others.
    static CacheUpdate store(hid::ProbeCacheKey key, hid::ProbeCacheEntry value);
    // A result with only its battery read again: kept in memory, never a reason to write the file.
    static CacheUpdate refresh(hid::ProbeCacheKey key, hid::ProbeCacheEntry value);
    static CacheUpdate touch(hid::ProbeCacheKey key);
    static CacheUpdate no_key();
    // Touch with the key when there is one, NoKey otherwise.
    static CacheUpdate keep(std::optional<hid::ProbeCacheKey> key);

    friend bool operator==(const CacheUpdate&, const CacheUpdate&) = default;
};

enum class NodeOutcome : std::uint8_t {
    Succeeded = 0,            // the check succeeded
    Complete = 1,             // the check succeeded with everything it expected found or settled
    ProbeFailed = 2,          // the probe failed; a partial live result may come with it
    ArrivalReplayFailed = 3,  // the receiver's device arrival could not be replayed
    Skipped = 4,              // not probed in this pass (its host lock was held elsewhere)
};

// The one result of one node's probe; nothing in a probe is reported as an error.
struct NodeProbeOutput {
    std::string node_key;  // the node's "RegistryEntryId(N)" text
    std::shared_ptr<hidpp::HidppChannel> channel;
    std::vector<CacheUpdate> cache_updates;  // in the order the probe made them
    // A receiver with its paired devices, or a directly attached device as a receiver without a
    // uid holding one device in slot 0xFF.
    std::optional<core::hid::ReceiverInfo> live;
    NodeOutcome outcome = NodeOutcome::ProbeFailed;
};

// Per node key, the cache keys its probes have named; outlives the passes.
using NodeCacheKeys = std::map<std::string, hid::ProbeCacheKeySet>;

}  // namespace quilmet::device
