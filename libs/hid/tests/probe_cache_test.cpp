/*
 * Checks the in-memory probe cache: key equality and hashing, replacement of an entry, the choice
 * of entries to persist, and the search for stale keys. Entries go in through
 * insert_probe_cache_entry and are then read by lookup, by build_persisted_entries, whose result
 * feeds the document writer, or by stale_cache_keys. Each test builds its own cache, so none
 * depends on another.
 */
#include "quilmet/hid/probe_cache/cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quilmet::hid {
namespace {

// kind_index lands in both the battery feature and the event indices, so one number tells entries
// apart. The reading of 80 is there so that its removal can be seen.
ProbeCacheEntry entry_with_battery(std::uint8_t kind_index) {
    ProbeCacheEntry e;
    e.probe.battery = core::hid::BatteryInfo{80, core::hid::BatteryLevel::Good, core::hid::BatteryStatus::Charging};
    e.probe.battery_unavailable = true;
    e.probe.marketing_name = "M";
    e.battery = BatteryFeatureKind{BatteryFeatureKind::Kind::Unified, kind_index};
    e.events = {1, kind_index, std::nullopt};
    return e;
}

TEST(ProbeCacheKeys, EqualityAndHashPerVariant) {
    const ProbeCacheKey slot1 = ProbeCacheKey::UnifyingSlot{"ABCD", 1};
    // Same text, other slot; the next key has the same text in another variant. Both must count as
    // different keys.
    const ProbeCacheKey slot2 = ProbeCacheKey::UnifyingSlot{"ABCD", 2};
    const ProbeCacheKey node = ProbeCacheKey::DirectNode{"ABCD"};
    const ProbeCacheKey bolt = ProbeCacheKey::BoltUnit{{1, 2, 3, 4}};
    EXPECT_NE(slot1, slot2);
    EXPECT_NE(slot1, node);
    EXPECT_EQ(bolt, (ProbeCacheKey::BoltUnit{{1, 2, 3, 4}}));
    ProbeCacheKeySet set;
    // slot1 goes in twice, so five inserts leave four keys.
    for (const auto& k : {slot1, slot2, node, bolt, slot1}) insert_probe_cache_key(set, k);
    EXPECT_EQ(set.size(), 4U);
}

TEST(ProbeCache, InsertReplacingKeepsTheStoredKeyAndReturnsTheOldEntry) {
    ProbeCache cache;
    const ProbeCacheKey key = ProbeCacheKey::DirectNode{"RegistryEntryId(5)"};
    EXPECT_EQ(insert_probe_cache_entry(cache, key, entry_with_battery(2)), nullptr);
    // Addresses are kept, not values: replacing an entry must leave the stored key and its text
    // buffer where they are.
    const auto* stored_key = &cache.begin()->first;
    const auto* stored_text = cache.begin()->first.get_if<ProbeCacheKey::DirectNode>()->node_key.data();
    auto old = insert_probe_cache_entry(cache, key, entry_with_battery(3));
    ASSERT_NE(old, nullptr);
    // The replaced entry comes back with index 2, while the lookup below finds index 3.
    EXPECT_EQ(old->battery->index, 2);
    EXPECT_EQ(&cache.begin()->first, stored_key);
    EXPECT_EQ(cache.begin()->first.get_if<ProbeCacheKey::DirectNode>()->node_key.data(), stored_text);
    EXPECT_EQ(lookup_probe_cache_entry(cache, key)->battery->index, 3);
    EXPECT_EQ(lookup_probe_cache_entry(cache, ProbeCacheKey::DirectNode{"other"}), nullptr);
}

TEST(ProbeCache, PersistedEntriesAreTheBoltOnesWithoutTheirReading) {
    ProbeCache cache;
    EXPECT_TRUE(build_persisted_entries(cache).empty());
    insert_probe_cache_entry(cache, ProbeCacheKey::UnifyingSlot{"ABCD", 1}, entry_with_battery(2));
    insert_probe_cache_entry(cache, ProbeCacheKey::DirectNode{"RegistryEntryId(5)"}, entry_with_battery(2));
    EXPECT_TRUE(build_persisted_entries(cache).empty());  // text keys live in memory only

    insert_probe_cache_entry(cache, ProbeCacheKey::BoltUnit{{1, 2, 3, 4}}, entry_with_battery(6));
    auto entries = build_persisted_entries(cache);
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].key.bolt.unit_id, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    // The reading is dropped, but the feature that supplies it stays, with its index 6.
    EXPECT_FALSE(entries[0].probe.battery);
    EXPECT_EQ(entries[0].probe.marketing_name, std::optional<std::string>("M"));
    EXPECT_EQ(entries[0].battery, (BatteryFeatureKind{BatteryFeatureKind::Kind::Unified, 6}));
    EXPECT_EQ(entries[0].events, (EventFeatureIndices{1, 6, std::nullopt}));
    const auto text = write_probe_cache_document({4, entries});
    // "battery" appears at two levels: inside the probe it is the reading, written as null and not
    // left out; beside the probe it is the feature.
    EXPECT_NE(text.find(R"("probe":{"battery":null,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("battery":{"Unified":6})"), std::string::npos) << text;
}

TEST(ProbeCache, StaleKeysAreInNeitherSet) {
    ProbeCache cache;
    const ProbeCacheKey slot1 = ProbeCacheKey::UnifyingSlot{"ABCD", 1};
    const ProbeCacheKey slot2 = ProbeCacheKey::UnifyingSlot{"ABCD", 2};
    const ProbeCacheKey bolt = ProbeCacheKey::BoltUnit{{1, 2, 3, 4}};
    EXPECT_TRUE(stale_cache_keys(cache, {}, {}).empty());
    for (const auto& k : {slot1, slot2, bolt}) insert_probe_cache_entry(cache, k, {});
    // The test relies on no order in the result, so both sides are sorted by hash. This needs the
    // three hashes to differ.
    const auto sorted = [](std::vector<ProbeCacheKey> keys) {
        std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return hash_value(a) < hash_value(b); });
        return keys;
    };
    EXPECT_EQ(sorted(stale_cache_keys(cache, {}, {})), sorted({slot1, slot2, bolt}));
    // A key in either set is kept, so together the two sets cover the whole cache.
    EXPECT_EQ(stale_cache_keys(cache, {slot1}, {slot2, bolt}), std::vector<ProbeCacheKey>{});
    EXPECT_EQ(stale_cache_keys(cache, {slot1, bolt}, {}), std::vector<ProbeCacheKey>{slot2});
    // Slot 3 is not in the cache, so naming it changes nothing; only slot1 is left over.
    EXPECT_EQ(stale_cache_keys(cache, {}, {ProbeCacheKey::UnifyingSlot{"ABCD", 3}, slot2, bolt}),
              std::vector<ProbeCacheKey>{slot1});
}

}  // namespace
}  // namespace quilmet::hid
