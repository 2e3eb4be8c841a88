#pragma once
// One inventory probe pass: every HID++ candidate node gets an open channel (kept from pass to
// pass in the channel cache), all nodes are probed at once, each under its own time-out, and the
// results are merged with the node failure ledger, the probe cache and the channel route table.
// The inventory watcher owns the state and awaits each pass to its end.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quilmet/core/hid/inventory.hpp"
#include "quilmet/device/channel/route_table.hpp"
#include "quilmet/device/host_lock.hpp"
#include "quilmet/device/inventory/event_listener.hpp"
#include "quilmet/device/inventory/ledger.hpp"
#include "quilmet/device/inventory/probe_records.hpp"
#include "quilmet/hid/backend.hpp"
#include "quilmet/hid/node.hpp"
#include "quilmet/hid/probe_cache/cache.hpp"
#include "quilmet/hid/probe_cache/store.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/hidpp/events.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::device {

inline constexpr std::string_view kInventoryTarget = "quilmet_device::inventory";
inline constexpr std::string_view kChannelCacheTarget = "quilmet_device::inventory::channel_cache";
inline constexpr std::string_view kProbeTarget = "quilmet_device::inventory::probe";

// Consecutive passes a cached key may go unnamed before it is evicted.
inline constexpr std::uint8_t PROBE_CACHE_MISS_LIMIT = 4;
// The version the pass writes the probe cache file in.
inline constexpr std::uint32_t PROBE_CACHE_SNAPSHOT_VERSION = 4;

enum class ChannelState : std::uint8_t {
    Active = 0,    // handed to every pass that probes the node
    Retiring = 1,  // handed out no more; removed once the cache holds the channel's last handle
};

// The node's listener as registered on its channel; dropping it unregisters the listener.
struct ListenerSubscription {
    std::shared_ptr<ChannelEventListener> listener;
    hidpp::EventSubscription token;
};

struct ChannelCacheEntry {
    ChannelState state = ChannelState::Active;
    hid::HidNodeInfo candidate;  // what the channel was opened for
    std::shared_ptr<hidpp::HidppChannel> channel;
    std::optional<ListenerSubscription> subscription;
};

// Node key ("RegistryEntryId(N)") to the node's channel; only the pass touches it.
using ChannelCache = std::unordered_map<std::string, ChannelCacheEntry>;

struct NodeProbeJob {
    hid::HidNodeInfo candidate;
    std::shared_ptr<hidpp::HidppChannel> channel;
    std::shared_ptr<ChannelEventListener> listener;  // null without an event sender
};

using NodeKeySet = std::set<std::string, std::less<>>;
using ProbeCacheMissCounts = std::unordered_map<hid::ProbeCacheKey, std::uint8_t, hid::ProbeCacheKeyHash>;

// Opens a candidate as a HID++ channel (null: the interface has no HID++ reports): the backend's
// open unless a test gives another.
using NodeChannelOpener = std::function<asio::awaitable<Result<std::shared_ptr<hidpp::HidppChannel>, hid::NodeIoError>>(
    const hid::HidNodeInfo& candidate)>;

// The inventory's working state: owned by the watcher, changed only by probe passes.
struct InventoryState {
    std::shared_ptr<hid::HidBackend> backend;
    ChannelCache channel_cache;
    NodeCheckLedger ledger;
    hid::ProbeCache probe_cache;
    std::shared_ptr<const hid::ProbeCacheStore> store;  // none without a data directory
    ProbeCacheMissCounts miss_counts;                  // only keys missed at least once
    NodeCacheKeys node_cache_keys;
    std::shared_ptr<ChannelRouteTable> route_table;  // none: no routes are published
    // Every channel the pass opens gets a listener sending on it.
    std::optional<runtime::Sender<HidEventSource>> event_sender;
    ProbeBudgets budgets;
    bool repair_pending = false;  // the last pass could not open some node, or one left the bus in its probe
    bool replugged = false;       // the last pass gave a node back after it left the bus a fresh channel
    bool dirty = false;           // Bolt entries changed since the last successful write
    bool unsettled = false;       // the last pass failed somewhere or has keys ageing out
    // The clock of the pass's own timers and where the receivers' host locks live.
    const runtime::Clock* clock = &runtime::real_clock();
    HostLockPlace host_locks;
    NodeChannelOpener open_channel;  // empty: hid::open_hidpp_node_boxed on `backend`
};

// The receivers in probe order, then the replays of the nodes set aside.
using PassResult = std::vector<core::hid::ReceiverInfo>;

// The error is the candidate enumeration's; the state is then untouched.
asio::awaitable<Result<PassResult, hid::NodeIoError>> probe_inventory(InventoryState& state);

// ---- the steps, for the pass and its tests ----

struct AcquiredChannels {
    std::vector<NodeProbeJob> jobs;        // enumerated nodes first, then cached nodes the OS left out
    std::vector<std::string> open_failed;  // a repair is requested for these
    std::vector<std::string> retiring;     // their cached channel still has other holders
    bool replugged = false;                // a node listed again after its channel was lost was reopened
};

// Reuses or opens a channel per candidate, one open at a time, and prunes every per-node table
// to the nodes present.
asio::awaitable<AcquiredChannels> acquire_node_channels(InventoryState& state, std::vector<hid::HidNodeInfo> candidates);
// Active becomes Retiring; true only when an Active entry was found.
bool retire_cached_channel(ChannelCache& cache, std::string_view node_key);
// Inserts or replaces an Active entry; a Retiring entry stays and the new value is dropped.
void insert_opened_channel(ChannelCache& cache, std::string node_key, ChannelCacheEntry entry);

// 13 s for the eleven known receiver product ids (the vendor is not looked at), 25 s otherwise.
bool is_known_receiver_product(std::uint16_t product_id);

// Never fails: a busy receiver, a time-out or a failed walk becomes the outcome.
asio::awaitable<NodeProbeOutput> probe_node(NodeProbeJob job, runtime::Instant started, const hid::ProbeCache& cache,
                                            const ProbeBudgets& budgets, const runtime::Clock& clock,
                                            HostLockPlace host_locks = {});

// The merge's ledger, route and cache bookkeeping over the outputs in probe order, then the
// set-aside nodes, then the probe cache upkeep and persistence.
PassResult merge_node_outputs(InventoryState& state, std::vector<NodeProbeOutput> outputs,
                              const std::vector<std::string>& retiring, const std::vector<std::string>& open_failed);

}  // namespace quilmet::device
