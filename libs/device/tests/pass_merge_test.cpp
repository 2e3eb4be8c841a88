// The merge of a pass's node results on a hand-made state: what each outcome publishes, the
// ledger's replays and retirements, the routes written, and the probe cache upkeep with its
// persistence.

#include <gtest/gtest.h>

#include "quilmet/device/inventory/pass.hpp"
#include "quilmet/testing/fake_hid_transport.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::device {
namespace {

using core::hid::DeviceRoute;
using core::hid::ReceiverInfo;
using quilmet::testing::LogCapture;
using Channel = std::shared_ptr<hidpp::HidppChannel>;

// Has to be kept in step with the message the merge logs, dash included; otherwise the checks that
// expect no warning would pass without testing anything.
constexpr std::string_view kRetireWarning = "node probe keeps failing — retiring its channel before reopen";

// Each call makes a separate channel object, and the route tests depend on that identity. If
// opening fails, the test is marked failed and null is returned, since ASSERT cannot be used in a
// function with a result.
Channel open_channel() {
    auto channel = hidpp::open_hidpp_raw_channel(std::make_shared<quilmet::testing::FakeHidTransport>());
    EXPECT_TRUE(channel);
    return channel ? std::move(channel).value() : nullptr;
}

// Makes one device per slot in the order given. With a receiver uid, each of them is routed as
// Bolt{uid, slot}, so {1, 2} and {2, 1} are the same set of routes in another order.
ReceiverInfo bolt_receiver(std::string uid, std::vector<std::uint8_t> slots) {
    ReceiverInfo info;
    info.receiver_uid = std::move(uid);
    info.usb_ids = {0x046D, 0xC548};
    info.name = "Logi Bolt Receiver";
    for (auto slot : slots) {
        info.devices.emplace_back();
        info.devices.back().slot = slot;
    }
    return info;
}

// Leaves the receiver uid unset and uses slot 0xFF; together these make the merge route the device
// as Direct by its vendor and product id.
ReceiverInfo direct_device(std::uint16_t pid) {
    ReceiverInfo info;
    info.usb_ids = {0x046D, pid};
    info.name = "mouse";
    info.devices.emplace_back();
    info.devices.back().slot = 0xFF;
    return info;
}

// Keeps every snapshot the merge tries to write and can be told to refuse. The interface's methods
// are const, so the record has to be mutable.
class RecordingStore final : public hid::ProbeCacheStore {
public:
    hid::ProbeCacheSnapshot load_probe_cache() const override { return {}; }
    Result<void, std::string> store_probe_cache(const hid::ProbeCacheSnapshot& snapshot) const override {
        // Recorded before the failure check, so the size of `written` counts attempts, not
        // successful writes.
        written.push_back(snapshot);
        if (fail) return err(std::string("disk full"));
        return ok;
    }
    mutable std::vector<hid::ProbeCacheSnapshot> written;
    bool fail = false;
};

// The two kinds of key behave differently: Bolt entries are persisted, and their changes make the
// cache dirty, while entries of directly attached nodes live in memory only.
const hid::ProbeCacheKey kBoltKey = hid::ProbeCacheKey::BoltUnit{{1, 2, 3, 4}};
const hid::ProbeCacheKey kDirectKey = hid::ProbeCacheKey::DirectNode{"RegistryEntryId(9)"};

// `state` carries everything from one merge to the next, and each `merge` call stands for one
// pass. The tests feed in hand-made node outputs and then look at the returned inventory and at
// the ledger, routes and cache counts left in `state`.
class PassMergeTest : public ::testing::Test {
protected:
    // The same key gets the same channel on each pass, as a node that stayed open would. A test
    // replaces `channels[key]` to act out a reopened node.
    NodeProbeOutput output(std::string key, NodeOutcome outcome, std::optional<ReceiverInfo> live = std::nullopt,
                           std::vector<CacheUpdate> updates = {}) {
        auto& channel = channels[key];
        if (!channel) channel = open_channel();
        return NodeProbeOutput{std::move(key), channel, std::move(updates), std::move(live), outcome};
    }
    // `retiring` and `open_failed` name nodes that were not probed in this pass, so they come
    // without an output.
    PassResult merge(std::vector<NodeProbeOutput> outputs, std::vector<std::string> retiring = {},
                     std::vector<std::string> open_failed = {}) {
        return merge_node_outputs(state, std::move(outputs), retiring, open_failed);
    }
    // Puts the entry straight into the cache, without marking it dirty and without a miss count.
    void cache_entry(const hid::ProbeCacheKey& key) { hid::insert_probe_cache_entry(state.probe_cache, key, {}); }
    // Gives the node an Active entry holding the same channel that `output` will use. The
    // retirement test needs it, since retiring is seen as a change of this entry's state.
    void cache_channel(const std::string& key) {
        auto& channel = channels[key];
        if (!channel) channel = open_channel();
        state.channel_cache.emplace(key, ChannelCacheEntry{ChannelState::Active, {}, channel, std::nullopt});
    }
    // Marks the latest table change as seen and returns its number. Without the first step the
    // number would be that of an earlier look, and a comparison before and after a merge would
    // miss the change.
    std::uint64_t route_version() {
        changes.borrow_and_update();
        return changes.seen_version();
    }

    // The route table has to exist before `changes` below subscribes to it, so the order of these
    // two members matters.
    InventoryState state = [] {
        InventoryState s;
        s.route_table = std::make_shared<ChannelRouteTable>();
        return s;
    }();
    ChannelRouteTable::ChangeReceiver changes = state.route_table->subscribe_changes();
    std::map<std::string, Channel> channels;
};

TEST_F(PassMergeTest, SkippedReplaysTheLastGoodInventoryWithoutCounting) {
    const auto receiver = bolt_receiver("UID", {1, 2});
    // Without a last good inventory: nothing published and no route.
    EXPECT_TRUE(merge({output("a", NodeOutcome::Skipped, receiver)}).empty());
    EXPECT_TRUE(state.route_table->entries().empty());

    EXPECT_EQ(merge({output("a", NodeOutcome::Complete, receiver)}), PassResult{receiver});
    const auto changed = route_version();
    // The skipped output carries only slot 1, but what is published is the stored inventory with
    // slots 1 and 2. The live part of a skipped node is not used.
    EXPECT_EQ(merge({output("a", NodeOutcome::Skipped, bolt_receiver("UID", {1}))}), PassResult{receiver});
    EXPECT_FALSE(state.ledger.failure_counts.contains("a"));
    ASSERT_EQ(state.route_table->entries().size(), 1U);
    EXPECT_EQ(state.route_table->entries()[0].routes.size(), 2U);  // routed as the replayed copy
    // Replaying the same inventory on the same channel does not count as a route change, so
    // subscribers are not woken.
    EXPECT_EQ(route_version(), changed);
}

// Two counts run side by side. The failures here are probe, arrival replay, probe, probe. The
// probe count goes 1, reset, 1, 2 and retires the channel at 2; the failures in a row go 1, 2, 3,
// 4, and the stored inventory is replayed for the first three. The sequence is chosen so that both
// limits fall on the same pass.
TEST_F(PassMergeTest, TwoProbeFailuresRetireTheChannelAndReplayUntilTheFourth) {
    LogCapture logs;
    const auto good = bolt_receiver("UID", {1, 2});
    const auto partial = bolt_receiver("UID", {1});
    cache_channel("a");
    merge({output("a", NodeOutcome::Complete, good)});

    EXPECT_EQ(merge({output("a", NodeOutcome::ProbeFailed, partial)}), PassResult{good});
    EXPECT_EQ(state.channel_cache.at("a").state, ChannelState::Active);
    // An arrival replay failure between resets the probe count.
    EXPECT_EQ(merge({output("a", NodeOutcome::ArrivalReplayFailed, partial)}), PassResult{good});
    EXPECT_EQ(merge({output("a", NodeOutcome::ProbeFailed, partial)}), PassResult{good});
    EXPECT_EQ(state.channel_cache.at("a").state, ChannelState::Active);
    EXPECT_TRUE(logs.find(kRetireWarning).empty());
    EXPECT_EQ(state.route_table->entries().size(), 1U);

    // The fourth failure: the live result is published, and the retire removes the routes.
    EXPECT_EQ(merge({output("a", NodeOutcome::ProbeFailed, partial)}), PassResult{partial});
    EXPECT_EQ(state.channel_cache.at("a").state, ChannelState::Retiring);
    EXPECT_EQ(logs.find(kRetireWarning).size(), 1U);
    EXPECT_TRUE(state.route_table->entries().empty());

    // Already retiring: no second warning; without a live result nothing is published.
    EXPECT_TRUE(merge({output("a", NodeOutcome::ProbeFailed)}).empty());
    EXPECT_EQ(logs.find(kRetireWarning).size(), 1U);
    // Once the replays are used up the stored inventory is dropped, so a later failure cannot
    // bring it back.
    EXPECT_FALSE(state.ledger.last_good.contains("a"));
}

// With no earlier good inventory there is nothing to replay, and the live result is still not
// published, since its device list may be incomplete. The failure is counted all the same.
TEST_F(PassMergeTest, ArrivalReplayFailuresDiscardTheLiveResult) {
    EXPECT_TRUE(merge({output("a", NodeOutcome::ArrivalReplayFailed, bolt_receiver("UID", {1}))}).empty());
    EXPECT_EQ(state.ledger.failure_counts.at("a").replay_failures, 1U);
}

TEST_F(PassMergeTest, RoutesFollowTheResult) {
    merge({output("a", NodeOutcome::Complete, bolt_receiver("UID", {1, 2})),
           output("d", NodeOutcome::Complete, direct_device(0xB034))});
    auto entries = state.route_table->entries();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].routes, (std::vector<DeviceRoute>{DeviceRoute::Bolt{"UID", 1}, DeviceRoute::Bolt{"UID", 2}}));
    // The direct node has no uid and slot 0xFF, so it gets a single route by its usb ids.
    EXPECT_EQ(entries[1].routes, (std::vector<DeviceRoute>{DeviceRoute::Direct{0x046D, 0xB034}}));

    // The same set in another order on the same channel changes nothing.
    const auto version = route_version();
    merge({output("a", NodeOutcome::Complete, bolt_receiver("UID", {2, 1})),
           output("d", NodeOutcome::Complete, direct_device(0xB034))});
    EXPECT_EQ(route_version(), version);

    // Another channel object replaces the entry in place.
    channels["a"] = open_channel();
    merge({output("a", NodeOutcome::Complete, bolt_receiver("UID", {1, 2})),
           output("d", NodeOutcome::Complete, direct_device(0xB034))});
    EXPECT_GT(route_version(), version);
    entries = state.route_table->entries();
    // Node "a" is still first in the table but now points to the new channel, so a route lookup
    // does not end at the old one.
    EXPECT_EQ(entries[0].channel, channels["a"]);
    EXPECT_EQ(entries[0].generation, 0U);

    // A device without a receiver uid outside slot 0xFF has no route: the entry goes.
    auto unroutable = direct_device(0xB034);
    // With this slot the device fits neither form of route: it has no uid for Bolt and is not at
    // 0xFF for Direct.
    unroutable.devices[0].slot = 1;
    merge({output("a", NodeOutcome::Complete), output("d", NodeOutcome::Complete, unroutable)});
    EXPECT_TRUE(state.route_table->entries().empty());
    EXPECT_FALSE(state.ledger.last_good.contains("a"));  // a success without a result forgets it
}

TEST_F(PassMergeTest, ResultsComeInProbeOrderThenRetiringThenOpenFailedReplays) {
    // Two passes of one node each, giving "r" and "f" a good inventory to replay. The first letter
    // of the key serves as product id, which lets the order be read off the result.
    for (const char* key : {"r", "f"}) merge({output(key, NodeOutcome::Complete, direct_device(key[0]))});
    // "b" is given before "a" on purpose: the result keeps the order of the outputs and does not
    // sort by key.
    const auto result = merge({output("b", NodeOutcome::Complete, direct_device('b')),
                               output("a", NodeOutcome::Complete, direct_device('a'))},
                              {"r"}, {"f"});
    ASSERT_EQ(result.size(), 4U);
    EXPECT_EQ(result[0].usb_ids.product_id, 'b');
    EXPECT_EQ(result[1].usb_ids.product_id, 'a');
    EXPECT_EQ(result[2].usb_ids.product_id, 'r');
    EXPECT_EQ(result[3].usb_ids.product_id, 'f');
    // A retiring node was not probed, yet the pass counts as one more probe failure for it, so its
    // replays run out as well.
    EXPECT_EQ(state.ledger.failure_counts.at("r").probe_failures, 1U);
    EXPECT_TRUE(state.unsettled);  // set-aside nodes are no success
}

// A cached key that no node touches gains one miss per pass and is evicted at the fourth; a touch
// removes its count. The Direct key misses four passes in a row, while the Bolt key is touched in
// the fourth and needs four more.
TEST_F(PassMergeTest, MissedKeysAgeOutAndTouchesResetTheCount) {
    auto store = std::make_shared<RecordingStore>();
    state.store = store;
    cache_entry(kBoltKey);
    cache_entry(kDirectKey);
    for (int pass = 0; pass < 3; ++pass) merge({});
    EXPECT_EQ(state.miss_counts.at(kBoltKey), 3U);
    // Entries that are still ageing keep the state unsettled even when no node failed. It settles
    // below once the Bolt key is touched and the Direct key is gone.
    EXPECT_TRUE(state.unsettled);

    merge({output("a", NodeOutcome::Complete, std::nullopt, {CacheUpdate::touch(kBoltKey)})});
    EXPECT_FALSE(state.miss_counts.contains(kBoltKey));
    EXPECT_EQ(state.node_cache_keys.at("a").size(), 1U);
    EXPECT_FALSE(state.probe_cache.contains(kDirectKey));  // the fourth miss: evicted, nothing written
    EXPECT_TRUE(store->written.empty());
    EXPECT_FALSE(state.unsettled);

    // Passes without nodes: the Bolt key counts from zero again after its touch and goes at the
    // fourth of them.
    for (int pass = 0; pass < 4; ++pass) merge({});
    EXPECT_TRUE(state.probe_cache.empty());
    // The eviction also takes the key out of the node's own set but keeps the set itself, so the
    // node still counts as known.
    EXPECT_TRUE(state.node_cache_keys.at("a").empty());
    ASSERT_EQ(store->written.size(), 1U);  // a Bolt eviction is written
    EXPECT_EQ(store->written[0].version, 4U);
    EXPECT_TRUE(store->written[0].entries.empty());
    EXPECT_FALSE(state.dirty);
}

// A skipped node was not looked at, so its keys must not age for lack of a touch. Which keys it
// protects depends on whether the node already has a key set.
TEST_F(PassMergeTest, SkippedNodesProtectTheirKeys) {
    const hid::ProbeCacheKey other = hid::ProbeCacheKey::BoltUnit{{9, 9, 9, 9}};
    cache_entry(kBoltKey);
    cache_entry(kDirectKey);
    cache_entry(other);
    // No node has a set: a skipped node protects every cached key.
    merge({output("a", NodeOutcome::Skipped)});
    EXPECT_TRUE(state.miss_counts.empty());

    state.node_cache_keys["a"] = {kBoltKey};
    state.node_cache_keys["b"] = {kDirectKey};
    merge({output("a", NodeOutcome::Skipped)});  // its own set only
    // "a" protects the Bolt key it owns. The Direct key belongs to "b", which gave no output, and
    // the third key to no node, so both get a miss.
    EXPECT_EQ(state.miss_counts, (ProbeCacheMissCounts{{kDirectKey, 1}, {other, 1}}));
    merge({output("c", NodeOutcome::Skipped)});  // unknown node: the unclaimed key only
    // "c" has no set, so it can only speak for keys no node claims: `other` stays at 1, while the
    // claimed Direct key goes from 1 to 2 and the Bolt key gets its first miss.
    EXPECT_EQ(state.miss_counts, (ProbeCacheMissCounts{{kDirectKey, 2}, {other, 1}, {kBoltKey, 1}}));
}

// A failed probe may have seen only some of its devices. If it created a set, a later skip would
// protect just that part and let the rest age, so the first set has to come from a successful
// pass. Adding to an existing set is harmless, as it only protects more.
TEST_F(PassMergeTest, AFailedProbeExtendsOnlyAnExistingKeySet) {
    merge({output("a", NodeOutcome::ProbeFailed, std::nullopt, {CacheUpdate::touch(kBoltKey)})});
    EXPECT_FALSE(state.node_cache_keys.contains("a"));
    // A success without any key still creates a set, an empty one, and with it the node counts as
    // known.
    merge({output("a", NodeOutcome::Complete, std::nullopt, {CacheUpdate::no_key()})});
    EXPECT_TRUE(state.node_cache_keys.at("a").empty());
    merge({output("a", NodeOutcome::ProbeFailed, std::nullopt, {CacheUpdate::touch(kBoltKey)})});
    EXPECT_EQ(state.node_cache_keys.at("a").size(), 1U);
}

TEST_F(PassMergeTest, AFailedWriteIsRetriedOnTheNextPass) {
    LogCapture logs;
    auto store = std::make_shared<RecordingStore>();
    store->fail = true;
    state.store = store;
    // Two stores in one pass lead to a single write, made after all outputs are merged.
    merge({output("a", NodeOutcome::Complete, std::nullopt, {CacheUpdate::store(kBoltKey, {})}),
           output("b", NodeOutcome::Complete, std::nullopt, {CacheUpdate::store(kDirectKey, {})})});
    ASSERT_EQ(store->written.size(), 1U);
    ASSERT_EQ(store->written[0].entries.size(), 1U);  // Bolt entries only
    // The flag survives the failed write; it is what makes the next pass try again.
    EXPECT_TRUE(state.dirty);
    auto warnings = logs.find("failed to persist probe cache", kInventoryTarget);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(*warnings[0].field("error"), "disk full");

    store->fail = false;
    // Only touches, which do not make the cache dirty themselves, so this second write can come
    // only from the flag left by the failed one.
    merge({output("a", NodeOutcome::Complete, std::nullopt, {CacheUpdate::touch(kBoltKey)}),
           output("b", NodeOutcome::Complete, std::nullopt, {CacheUpdate::touch(kDirectKey)})});
    EXPECT_EQ(store->written.size(), 2U);
    EXPECT_FALSE(state.dirty);
    // Store (non-Bolt) and Touch never make the cache dirty.
    merge({output("b", NodeOutcome::Complete, std::nullopt, {CacheUpdate::store(kDirectKey, {})})});
    EXPECT_EQ(store->written.size(), 2U);
}

// An empty cache is still written when dirty, otherwise entries that were evicted would remain in
// the store and return with the next load. The write does not depend on the pass going well
// either: its only node failed.
TEST_F(PassMergeTest, ADirtyCacheWithoutEntriesWritesAnEmptySnapshot) {
    auto store = std::make_shared<RecordingStore>();
    state.store = store;
    state.dirty = true;
    merge({output("a", NodeOutcome::ProbeFailed)});
    ASSERT_EQ(store->written.size(), 1U);
    EXPECT_EQ(store->written[0], (hid::ProbeCacheSnapshot{4, {}}));
    EXPECT_TRUE(state.unsettled);  // not every node succeeded, though nothing ages
}

}  // namespace
}  // namespace quilmet::device
