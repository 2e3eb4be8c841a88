/*
 * Folds the results of a pass's node probes into the shared inventory state and returns the
 * receivers to show. merge_node_outputs takes one output at a time, notes which cache keys the
 * node used, lets the ledger choose between the live and the last good inventory, and updates the
 * routes to match. Cache changes are collected on the way and applied once at the end, when it is
 * known which keys were touched and which must be protected. That last step also ages out unused
 * entries and persists the cache if needed.
 */
#include <utility>

#include "quilmet/core/hid/route.hpp"
#include "quilmet/device/inventory/pass.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::device {

namespace {

using core::hid::ReceiverInfo;

bool is_success(NodeOutcome outcome) { return outcome == NodeOutcome::Succeeded || outcome == NodeOutcome::Complete; }
bool is_bolt_key(const hid::ProbeCacheKey& key) { return key.is<hid::ProbeCacheKey::BoltUnit>(); }

// The pass's view of the probe cache while it merges: the keys skipped nodes protect and every
// node's updates in probe order.
struct CacheBookkeeping {
    hid::ProbeCacheKeySet kept;
    std::vector<CacheUpdate> updates;
};

void add_named_keys(hid::ProbeCacheKeySet& set, const std::vector<CacheUpdate>& updates) {
    for (const auto& update : updates)
        if (update.kind != CacheUpdateKind::NoKey) hid::insert_probe_cache_key(set, update.key);
}

// Must run before the updates are applied, as it reads the probe cache as it stood during the
// probes. It moves the updates out of the output, so the keys have to be noted in the switch
// first.
void note_node_cache_use(InventoryState& state, CacheBookkeeping& book, NodeProbeOutput& output) {
    auto known = state.node_cache_keys.find(output.node_key);
    switch (output.outcome) {
        case NodeOutcome::Succeeded:
        case NodeOutcome::Complete:
            // Keys are added to the node's set and not replaced. Only a success creates that set;
            // a failed node extends an existing one but stays unknown otherwise.
            add_named_keys(state.node_cache_keys[output.node_key], output.cache_updates);
            break;
        case NodeOutcome::ProbeFailed:
        case NodeOutcome::ArrivalReplayFailed:
            if (known != state.node_cache_keys.end()) add_named_keys(known->second, output.cache_updates);
            break;
        // A skipped node had no chance to touch its entries, so its keys are protected for this
        // pass instead of being counted as missed.
        case NodeOutcome::Skipped:
            if (known != state.node_cache_keys.end()) {
                for (const auto& key : known->second) hid::insert_probe_cache_key(book.kept, key);
            } else {
                // A node whose keys are unknown may own any key no other node claims.
                for (const auto& [key, entry] : state.probe_cache) {
                    bool claimed = false;
                    for (const auto& [node, keys] : state.node_cache_keys) claimed = claimed || keys.contains(key);
                    if (!claimed) hid::insert_probe_cache_key(book.kept, key);
                }
            }
            break;
    }
    for (auto& update : output.cache_updates) book.updates.push_back(std::move(update));
}

void persist_probe_cache(InventoryState& state) {
    // Without a store the dirty flag simply stays set. It is also kept after a failed write, so
    // the next pass tries again.
    if (!state.dirty || !state.store) return;
    const hid::ProbeCacheSnapshot snapshot{PROBE_CACHE_SNAPSHOT_VERSION, hid::build_persisted_entries(state.probe_cache)};
    auto stored = state.store->store_probe_cache(snapshot);
    if (stored) {
        state.dirty = false;
    } else {
        log::warn(kInventoryTarget, "failed to persist probe cache", {{"error", stored.error()}});
    }
}

// Applies the updates in probe order, resets the miss count of touched keys, then ages the stale
// ones. Touched keys must be complete before the ageing starts, or an entry used by a later node
// could be counted as missed.
void upkeep_probe_cache(InventoryState& state, CacheBookkeeping book, bool all_succeeded) {
    hid::ProbeCacheKeySet touched;
    for (auto& update : book.updates) {
        switch (update.kind) {
            case CacheUpdateKind::StoreAndPersist:
                // Storing or evicting an entry under another kind of key does not mark the cache
                // dirty; changes to Bolt units alone cause a write.
                if (is_bolt_key(update.key)) state.dirty = true;
                [[fallthrough]];
            case CacheUpdateKind::Store:
                hid::insert_probe_cache_key(touched, update.key);
                hid::insert_probe_cache_entry(state.probe_cache, std::move(update.key), std::move(update.value));
                break;
            case CacheUpdateKind::Touch:
                hid::insert_probe_cache_key(touched, std::move(update.key));
                break;
            case CacheUpdateKind::NoKey:
                break;
        }
    }
    for (const auto& key : touched) state.miss_counts.erase(key);

    for (auto& key : hid::stale_cache_keys(state.probe_cache, touched, book.kept)) {
        // Touching a key erases its count, so misses add up between uses: the entry is evicted
        // when the count reaches PROBE_CACHE_MISS_LIMIT, and below that it stays available.
        auto& misses = state.miss_counts[key];
        if (misses < 255) ++misses;
        if (misses < PROBE_CACHE_MISS_LIMIT) continue;
        state.probe_cache.erase(key);
        state.miss_counts.erase(key);
        // The key also leaves every node's set; otherwise a skipped node would go on protecting a
        // key that has no entry.
        for (auto& [node, keys] : state.node_cache_keys) keys.erase(key);
        if (is_bolt_key(key)) state.dirty = true;
    }
    // Stays true while a node failed or was skipped, or while some entry has misses pending,
    // because in both cases another pass may still change the outcome.
    state.unsettled = !all_succeeded || !state.miss_counts.empty();
    persist_probe_cache(state);
}

std::vector<core::hid::DeviceRoute> routes_of(const ReceiverInfo& info) {
    std::vector<core::hid::DeviceRoute> routes;
    std::optional<std::string_view> uid;
    // An empty receiver uid is passed on as absent, not as an empty string, and devices for which
    // no route can be built are left out.
    if (!info.receiver_uid.empty()) uid = info.receiver_uid;
    for (const auto& device : info.devices) {
        if (auto route = core::hid::route_for_receiver_device(uid, info.usb_ids.vendor_id, info.usb_ids.product_id,
                                                              device.slot))
            routes.push_back(std::move(*route));
    }
    return routes;
}

// Having no inventory and having one without routes are treated alike: the node's old routes are
// removed, so none remain that lead to devices no longer shown.
void publish_routes(ChannelRouteTable& table, const NodeProbeOutput& output, const std::optional<ReceiverInfo>& result) {
    auto routes = result ? routes_of(*result) : std::vector<core::hid::DeviceRoute>{};
    if (routes.empty()) {
        table.remove_channel_routes(output.node_key);
    } else {
        table.upsert_channel_routes(output.node_key, std::move(routes), output.channel);
    }
}

}  // namespace

// Handles each probed node first, then the nodes set aside before probing, and settles the cache
// last. The outputs are consumed on the way.
PassResult merge_node_outputs(InventoryState& state, std::vector<NodeProbeOutput> outputs,
                              const std::vector<std::string>& retiring, const std::vector<std::string>& open_failed) {
    PassResult receivers;
    bool all_succeeded = true;
    CacheBookkeeping book;

    for (auto& output : outputs) {
        if (!is_success(output.outcome)) all_succeeded = false;
        note_node_cache_use(state, book, output);

        LedgerDecision decision;
        switch (output.outcome) {
            case NodeOutcome::Succeeded:
            case NodeOutcome::Complete:
                // The ledger is given a copy here, so this call has to come before the move on the
                // next line.
                record_node_check_success(state.ledger, output.node_key, output.live);
                decision.inventory = std::move(output.live);
                break;
            case NodeOutcome::ProbeFailed:
                decision = record_node_check_failure(state.ledger, output.node_key, std::move(output.live), 2,
                                                     NodeCheckFailureKind::Probe);
                break;
            case NodeOutcome::ArrivalReplayFailed:
                // The live result of a failed arrival replay is not passed on: once the replay
                // grace is used up, or if nothing good was stored, the node shows no receiver. Its
                // threshold is 4, against 2 for probe failures.
                decision = record_node_check_failure(state.ledger, output.node_key, std::nullopt, 4,
                                                     NodeCheckFailureKind::ArrivalReplay);
                break;
            case NodeOutcome::Skipped:
                decision.inventory = last_good_inventory(state.ledger, output.node_key);
                break;
        }

        if (decision.retire_channel) {
            // Routes go before the channel is retired, so the table does not keep pointing at it.
            // The inventory chosen by the ledger is still shown below.
            if (state.route_table) state.route_table->remove_channel_routes(output.node_key);
            if (retire_cached_channel(state.channel_cache, output.node_key))
                log::warn(kInventoryTarget, "node probe keeps failing — retiring its channel before reopen");
        } else if (state.route_table) {
            publish_routes(*state.route_table, output, decision.inventory);
        }
        if (decision.inventory) receivers.push_back(std::move(*decision.inventory));
        // Drops this output's hold on the channel as soon as its routes are settled, without
        // waiting for the whole vector to be destroyed.
        output.channel.reset();
    }

    // These nodes were not probed, so there is no live result: they can add a receiver only by
    // replaying the last good one. The retirement flag of the decision is not used here.
    for (const auto* set_aside : {&retiring, &open_failed}) {
        for (const auto& key : *set_aside) {
            auto decision = record_node_check_failure(state.ledger, key, std::nullopt, 2, NodeCheckFailureKind::Probe);
            if (decision.inventory) receivers.push_back(std::move(*decision.inventory));
        }
        if (!set_aside->empty()) all_succeeded = false;
    }

    upkeep_probe_cache(state, std::move(book), all_succeeded);
    return receivers;
}

}  // namespace quilmet::device
