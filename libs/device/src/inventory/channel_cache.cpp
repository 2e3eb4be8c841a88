/*
 * Keeps one open HID++ channel per node across inventory passes and builds the list of nodes to
 * probe. A pass goes through the enumerated nodes, reusing, opening or holding back a channel for
 * each, then adds live cached nodes the enumeration left out, and finally retires and sweeps what
 * is gone. An entry moves from Active to Retiring and is erased once the cache holds the last
 * reference to its channel. Route table, failure ledger and cache keys are trimmed to the same set
 * of present nodes, so the order of these steps matters.
 */
#include <fmt/format.h>

#include <unordered_set>
#include <utility>

#include "quilmet/device/inventory/pass.hpp"
#include "quilmet/hid_open/hidpp_node.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::device {

namespace {

using Channel = std::shared_ptr<hidpp::HidppChannel>;

NodeProbeJob job_from_entry(const ChannelCacheEntry& entry) {
    return NodeProbeJob{entry.candidate, entry.channel, entry.subscription ? entry.subscription->listener : nullptr};
}

// Nobody but the cache holds the channel any more.
bool cache_holds_last_handle(const ChannelCacheEntry& entry) { return entry.channel.use_count() <= 1; }

// The node left the bus after the channel was opened: its reader has ended and it never answers
// again, whoever still holds it.
bool channel_lost(const ChannelCacheEntry& entry) {
    // A missing transport counts as lost. The entry's channel itself must not be null, which
    // acquire_node_channels ensures by skipping null channels before inserting.
    const auto& transport = entry.channel->transport();
    return transport == nullptr || !transport->is_connected();
}

asio::awaitable<Result<Channel, hid::NodeIoError>> open_node_channel(InventoryState& state,
                                                                     const hid::HidNodeInfo& candidate) {
    // When set, state.open_channel replaces the backend open entirely. Both ways have three
    // results: an error, a channel, or success with a null pointer for an interface without HID++
    // reports.
    if (state.open_channel) co_return co_await state.open_channel(candidate);
    auto opened = co_await hid::open_hidpp_node_boxed(state.backend, candidate);
    if (!opened) co_return err(std::move(opened).error());
    co_return opened->value_or(nullptr);
}

void reset_per_kind_counts(NodeCheckLedger& ledger, const std::string& node_key) {
    auto it = ledger.failure_counts.find(node_key);
    if (it == ledger.failure_counts.end()) return;
    // Only these two counters restart; the rest of the node's record is left alone.
    it->second.probe_failures = 0;
    it->second.replay_failures = 0;
}

template <class Map>
void erase_absent(Map& map, const NodeKeySet& present) {
    for (auto it = map.begin(); it != map.end();) {
        if (present.contains(it->first)) {
            ++it;
        } else {
            // erase returns the next valid iterator, so the loop must not advance again.
            it = map.erase(it);
        }
    }
}

}  // namespace

bool retire_cached_channel(ChannelCache& cache, std::string_view node_key) {
    auto it = cache.find(std::string(node_key));
    // Returns true only for the change from Active to Retiring; an unknown node or one already
    // retiring gives false. The channel stays open, since erasing is left to
    // acquire_node_channels.
    if (it == cache.end() || it->second.state != ChannelState::Active) return false;
    it->second.state = ChannelState::Retiring;
    return true;
}

void insert_opened_channel(ChannelCache& cache, std::string node_key, ChannelCacheEntry entry) {
    auto it = cache.find(node_key);
    if (it == cache.end()) {
        cache.emplace(std::move(node_key), std::move(entry));
        return;
    }
    // A retiring channel may still have users, so its entry is left in place and the new one is
    // discarded. An Active entry is simply replaced.
    if (it->second.state == ChannelState::Retiring) {
        log::warn(kChannelCacheTarget, "refusing to replace a retiring channel — dropping the fresh open");
        return;
    }
    it->second = std::move(entry);
}

asio::awaitable<AcquiredChannels> acquire_node_channels(InventoryState& state, std::vector<hid::HidNodeInfo> candidates) {
    AcquiredChannels out;
    out.jobs.reserve(candidates.size());
    NodeKeySet enumerated;

    for (auto& candidate : candidates) {
        enumerated.insert(candidate.id);
        auto it = state.channel_cache.find(candidate.id);
        if (it != state.channel_cache.end() && channel_lost(it->second)) {
            // Listed again after it left the bus: a fresh channel now, however many users the
            // old one still has. They only get failures from it, and the routes that lead them to
            // it go, so that the sessions on it end and come back on the new one.
            log::debug(kInventoryTarget, "node is back after its channel was lost — opening a fresh channel",
                       {{"node", candidate.id}});
            state.channel_cache.erase(it);
            it = state.channel_cache.end();
            // The route table also holds a reference to the old channel and would keep handing it
            // out through serving_channel.
            if (state.route_table) state.route_table->remove_channel_routes(candidate.id);
            out.replugged = true;
        }
        if (it != state.channel_cache.end()) {
            if (it->second.state == ChannelState::Active) {
                out.jobs.push_back(job_from_entry(it->second));
                continue;
            }
            // Even if the entry is erased here, the node is reported as retiring for this pass.
            // The next pass finds no entry and opens a new channel.
            if (cache_holds_last_handle(it->second)) state.channel_cache.erase(it);
            log::debug(kInventoryTarget, "node still retiring — waiting for its channel's remaining users to drop");
            out.retiring.push_back(candidate.id);
            continue;
        }

        auto opened = co_await open_node_channel(state, candidate);
        if (!opened) {
            log::warn(kInventoryTarget, "failed to open HID++ channel — requesting repair",
                      {{"error", fmt::format("{:?}", opened.error())}});
            out.open_failed.push_back(candidate.id);
            continue;
        }
        Channel channel = std::move(opened).value();
        if (!channel) continue;  // no HID++ reports on this interface: nothing to probe, nothing to repair
        // A successful open gives the node a fresh start, so failures counted against an earlier
        // channel do not weigh on this one.
        reset_per_kind_counts(state.ledger, candidate.id);
        std::optional<ListenerSubscription> subscription;
        std::shared_ptr<ChannelEventListener> listener;
        if (state.event_sender) {
            listener = std::make_shared<ChannelEventListener>(
                *state.event_sender, listener_family(candidate.vendor_id, candidate.product_id));
            // The subscription moves into the cache entry below, so it lasts as long as the entry.
            // The listener is kept separately because the probe job needs it too.
            subscription.emplace(ListenerSubscription{listener, hidpp::register_listener(*channel, listener)});
        }
        insert_opened_channel(state.channel_cache, candidate.id,
                              ChannelCacheEntry{ChannelState::Active, candidate, channel, std::move(subscription)});
        // The candidate is moved only now, since its id and a copy of it were needed above.
        out.jobs.push_back(NodeProbeJob{std::move(candidate), std::move(channel), std::move(listener)});
    }

    // Starts from the enumeration and gains cached nodes that are Active and still connected. With
    // A enumerated, B cached and connected but omitted, and C cached but lost, present becomes {A,
    // B}: B is probed as usual, while C loses its routes and is retired below.
    NodeKeySet present = enumerated;
    for (const auto& [key, entry] : state.channel_cache) {
        if (entry.state != ChannelState::Active || enumerated.contains(key) || channel_lost(entry)) continue;
        present.insert(key);
        log::debug(kInventoryTarget, "OS enumeration omitted a live HID node; probing cached channel",
                   {{"node", key}, {"name", entry.candidate.name}});
        out.jobs.push_back(job_from_entry(entry));
    }

    // The table lets go of vanished nodes' channels first, so the last-handle test below can pass.
    if (state.route_table) state.route_table->retain_channel_routes(present);
    std::vector<std::string> vanished;
    for (const auto& [key, entry] : state.channel_cache)
        if (entry.state == ChannelState::Active && !present.contains(key)) vanished.push_back(key);
    // A node retired here can be erased by the sweep right after it. If someone else still holds
    // its channel, the entry stays Retiring and a later pass tries again.
    for (const auto& key : vanished) retire_cached_channel(state.channel_cache, key);
    for (auto it = state.channel_cache.begin(); it != state.channel_cache.end();) {
        // Retiring nodes that are still enumerated are skipped, because the loop over the
        // candidates has already dealt with them.
        if (it->second.state == ChannelState::Retiring && !present.contains(it->first) &&
            cache_holds_last_handle(it->second)) {
            it = state.channel_cache.erase(it);
        } else {
            ++it;
        }
    }
    // Uses present rather than enumerated, so a live node that one enumeration missed keeps its
    // last good result, failure counts and cache keys.
    erase_absent(state.ledger.last_good, present);
    erase_absent(state.ledger.failure_counts, present);
    erase_absent(state.node_cache_keys, present);
    co_return out;
}

}  // namespace quilmet::device
