/*
 * Checks the inventory watcher's building blocks by direct calls, without running its loop. The
 * reconciliation tests feed a series of enumeration results into one RawSnapshot, which carries
 * the known lights and their miss counts from call to call, so the order of the calls is part of
 * each case. Small helpers build lights and results, and published() reduces a snapshot to keys
 * and online flags for comparison. The remaining tests cover the texts and keys that triggers and
 * devices are given, the choice of the next deadline, and the loading of a stored probe cache
 * against a manual clock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quilmet/agent-core/watchers/inventory.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using namespace std::chrono_literals;
using core::hid::StandaloneDevice;
using K = ReconcileTrigger::Kind;

// The identity is taken as given, prefix included, so a test decides whether a light is known by
// "serial:" or by "id:". Lights start online, as an enumeration would list them.
StandaloneDevice light(std::uint16_t product, std::string identity, std::string name = "Litra") {
    StandaloneDevice d;
    d.node = {0x046D, product, 0xFF43, 0x0202, std::move(identity)};
    d.name = std::move(name);
    d.kind = core::config::DeviceKind::Light;
    d.online = true;
    return d;
}

StandaloneResult listed(std::vector<StandaloneDevice> devices) { return devices; }
// Stands for an enumeration that gave no usable list, which reconciliation must treat differently
// from an empty list.
StandaloneResult failed() { return err(device::RouteOpenError(device::RouteOpenError::AmbiguousRawDevice{})); }

// Keeps the order of the snapshot, so comparing the result also checks how the devices are sorted.
std::vector<std::pair<std::string, bool>> published(const InventorySnapshot& s) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& d : s.standalone) out.emplace_back(snapshot_key(d), d.online);
    return out;
}

TEST(ReconcileTrigger, DebugForms) {
    const std::pair<ReconcileTrigger, const char*> cases[] = {
        {ReconcileTrigger::of(K::Initial), "Initial"},
        {ReconcileTrigger::of(K::RecoveryScan), "RecoveryScan"},
        {ReconcileTrigger::of(K::SettingsConfirmation), "SettingsConfirmation"},
        {ReconcileTrigger::hid_event(HidEventSource::ReceiverConnection), "HidEvent(ReceiverConnection)"},
        {ReconcileTrigger::hid_event(HidEventSource::UnifiedBattery), "HidEvent(UnifiedBattery)"},
    };
    for (const auto& [trigger, text] : cases) EXPECT_EQ(fmt::format("{:?}", trigger), text);
    // The alternate form puts the source on its own line, indented by four spaces and followed by
    // a comma.
    EXPECT_EQ(fmt::format("{:#?}", ReconcileTrigger::hid_event(HidEventSource::AdcMeasurement)),
              "HidEvent(\n    AdcMeasurement,\n)");
}

TEST(SnapshotKey, FourPaddedLowerCaseIdsThenTheIdentity) {
    EXPECT_EQ(snapshot_key(light(0xC900, "serial:ab12")), "046d:c900:ff43:0202:serial:ab12");
    StandaloneDevice small;
    // Short values show the padding: 0x1 becomes 0001 and 0xA becomes 000a, while the identity is
    // appended with its case unchanged.
    small.node = {0x1, 0xA, 0x0, 0xFFFF, "id:RegistryEntryId(7)"};
    EXPECT_EQ(snapshot_key(small), "0001:000a:0000:ffff:id:RegistryEntryId(7)");
}

// A light missing from a successful enumeration stays listed as offline for two misses and goes at
// the third. Failed enumerations repeat the last state and leave the count alone, so steps 1, 3
// and 5 are the three misses although failures lie between them.
TEST(StandaloneReconciliation, AMissingDeviceLingersTwoEnumerationsAndFailuresCountNothing) {
    testing::LogCapture logs;
    RawSnapshot raw;
    const auto a = light(0xC900, "serial:a");
    const std::string key = snapshot_key(a);
    struct Step {
        StandaloneResult result;
        std::vector<std::pair<std::string, bool>> expected;
    };
    std::vector<Step> steps;
    steps.push_back({listed({a}), {{key, true}}});
    steps.push_back({listed({}), {{key, false}}});
    steps.push_back({failed(), {{key, false}}});  // neither advances nor resets
    steps.push_back({listed({}), {{key, false}}});
    steps.push_back({failed(), {{key, false}}});
    steps.push_back({listed({}), {}});  // the third miss drops it
    steps.push_back({listed({a}), {{key, true}}});
    steps.push_back({listed({}), {{key, false}}});
    steps.push_back({listed({a}), {{key, true}}});  // back: the count starts again
    steps.push_back({listed({}), {{key, false}}});
    steps.push_back({listed({}), {{key, false}}});
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The flag alternates with the step to show that it is passed through to the snapshot
        // whatever the enumeration gave. The step's result is moved out, so a step can be used
        // once.
        auto snapshot = reconcile_standalone_devices(raw, {}, std::move(steps[i].result), i % 2 == 0);
        EXPECT_EQ(published(snapshot), steps[i].expected) << "step " << i;
        EXPECT_EQ(snapshot.snapshot_flag, i % 2 == 0);
    }
    // Step 8 saw the light again and reset the count; steps 9 and 10 then missed it twice, one
    // short of removal.
    EXPECT_EQ(raw.entries.at(key).misses, 2);
    EXPECT_EQ(logs.count("standalone enumerate failed during reconciliation — keeping last raw snapshot",
                         kInventoryTarget),
              2u);
}

// Even a failure sets raw.reconciled, so this flag says that a reconciliation took place, not that
// any light is known. Receivers are published regardless of how the light enumeration went.
TEST(StandaloneReconciliation, AFirstFailingEnumerationPublishesNothingButCountsAsReconciled) {
    RawSnapshot raw;
    core::hid::ReceiverInfo receiver{"uid-1", {0x046D, 0xC548}, "Receiver", {}};
    auto snapshot = reconcile_standalone_devices(raw, {receiver}, failed(), true);
    EXPECT_TRUE(raw.reconciled);
    EXPECT_TRUE(snapshot.standalone.empty());
    EXPECT_EQ(snapshot.receivers, std::vector{receiver});
}

TEST(StandaloneReconciliation, KeyOrderDuplicatesAndAChangedIdentity) {
    RawSnapshot raw;
    // Four lights go in, and three come out sorted by key, because two share model and identity
    // and so have the same key.
    auto first = reconcile_standalone_devices(
        raw, {}, listed({light(0xC901, "serial:z"), light(0xC900, "serial:b"), light(0xC900, "serial:a", "old"),
                         light(0xC900, "serial:a", "new")}),
        false);
    EXPECT_EQ(published(first), (std::vector<std::pair<std::string, bool>>{{"046d:c900:ff43:0202:serial:a", true},
                                                                           {"046d:c900:ff43:0202:serial:b", true},
                                                                           {"046d:c901:ff43:0202:serial:z", true}}));
    EXPECT_EQ(first.standalone[0].name, "new");  // the later duplicate wins

    // The light at serial:z is seen under another identity from now on.
    RawSnapshot moved;
    // A changed identity makes a new key, so the light counts as a different device. The entry
    // under the old identity lingers offline for passes 1 and 2 and is gone in pass 3, while the
    // new one is online throughout.
    reconcile_standalone_devices(moved, {}, listed({light(0xC901, "id:RegistryEntryId(4)")}), false);
    for (int pass = 1; pass <= 3; ++pass) {
        auto s = reconcile_standalone_devices(moved, {}, listed({light(0xC901, "serial:z")}), false);
        std::vector<std::pair<std::string, bool>> expected;
        if (pass < 3) expected.emplace_back("046d:c901:ff43:0202:id:RegistryEntryId(4)", false);
        expected.emplace_back("046d:c901:ff43:0202:serial:z", true);
        EXPECT_EQ(published(s), expected) << "pass " << pass;
    }
}

// Several lights of one model are accepted when all of them have serials and no two serials are
// equal. An id is enough for a light that is the sole one of its model, and different models do
// not affect each other.
TEST(StandaloneAmbiguity, SameModelLightsNeedDistinctSerials) {
    struct Case {
        const char* what;
        std::vector<StandaloneDevice> lights;
        bool accepted;
    };
    const Case cases[] = {
        {"distinct serials", {light(0xC900, "serial:a"), light(0xC900, "serial:b")}, true},
        {"one light by id", {light(0xC900, "id:RegistryEntryId(1)")}, true},
        {"other models by id",
         {light(0xC900, "id:RegistryEntryId(1)"), light(0xC901, "id:RegistryEntryId(2)")},
         true},
        {"two by id", {light(0xC900, "id:RegistryEntryId(1)"), light(0xC900, "id:RegistryEntryId(2)")}, false},
        {"one serial and one id", {light(0xC900, "serial:a"), light(0xC900, "id:RegistryEntryId(2)")}, false},
        {"a shared serial", {light(0xC901, "serial:a"), light(0xC900, "serial:q"), light(0xC901, "serial:a")}, false},
    };
    for (const auto& c : cases) {
        auto result = check_standalone_ambiguity(c.lights);
        EXPECT_EQ(result.has_value(), c.accepted) << c.what;
        if (result) {
            // An accepted list comes back unchanged, in its original order.
            EXPECT_EQ(*result, c.lights) << c.what;
        } else {
            EXPECT_TRUE(result.error().is<device::RouteOpenError::AmbiguousRawDevice>()) << c.what;
        }
    }
}

// The earliest deadline wins, and equal ones are ranked recovery scan, repair retry, confirmation.
// With recovery at 100 s and both others at 99 s the retry is chosen; with the confirmation at 98
// s it comes first. A deadline that is not set is left out.
TEST(RecoveryDeadline, TiesGoToTheRecoveryScanThenTheRepairRetry) {
    const runtime::Instant t{std::chrono::seconds(100)};
    struct Case {
        std::optional<runtime::Instant> repair, confirmation;
        runtime::Instant at;
        K kind;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, t, K::RecoveryScan},
        {t, t, t, K::RecoveryScan},
        {t - 1s, t - 1s, t - 1s, K::RepairRetry},
        {t - 1s, t - 2s, t - 2s, K::SettingsConfirmation},
        {std::nullopt, t - 1s, t - 1s, K::SettingsConfirmation},
        {t + 1s, std::nullopt, t, K::RecoveryScan},
    };
    for (const auto& c : cases) {
        RecoverySchedule s{t, c.repair, c.confirmation, 0};
        auto [at, trigger] = next_deadline(s);
        EXPECT_EQ(at, c.at);
        EXPECT_EQ(trigger.kind, c.kind);
    }
}

// ---- probe cache warm start ----

class FixedStore final : public hid::ProbeCacheStore {
public:
    explicit FixedStore(hid::ProbeCacheSnapshot s) : snapshot_(std::move(s)) {}
    hid::ProbeCacheSnapshot load_probe_cache() const override { return snapshot_; }
    // Reports success and discards the data, so a later load still returns the snapshot given to
    // the constructor.
    Result<void, std::string> store_probe_cache(const hid::ProbeCacheSnapshot&) const override { return {}; }

private:
    hid::ProbeCacheSnapshot snapshot_;
};

// The key depends on the unit number alone, so two entries with the same unit and different names
// are duplicates.
hid::PersistedEntry persisted(std::uint8_t unit, std::string name) {
    hid::PersistedEntry e;
    e.key.bolt.unit_id = {unit, 0, 0, 1};
    e.probe.marketing_name = std::move(name);
    return e;
}

TEST(ProbeCacheWarmStart, OnlyTheCurrentSchemaIsTakenAndLaterDuplicatesWin) {
    testing::ManualClock clock;
    {
        testing::LogCapture logs;
        // The entry itself is well formed; the version 3 is what gets the whole snapshot refused,
        // since 4 is the one accepted below.
        auto cache = warm_start_probe_cache(FixedStore({3, {persisted(1, "a")}}), clock);
        EXPECT_TRUE(cache.empty());
        auto records = logs.records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, "probe cache from another schema — starting cold");
        EXPECT_EQ(records[0].target, kInventoryPersistTarget);
        EXPECT_EQ(records[0].level, log::Level::Debug);
        EXPECT_EQ(*records[0].field("version"), "3");
    }
    {
        testing::LogCapture logs;
        // Three stored entries hold two distinct keys. The second entry for unit 1 replaces the
        // first, and the logged count is the size of the resulting cache, 2, not the number of
        // entries read.
        auto cache = warm_start_probe_cache(FixedStore({4, {persisted(1, "first"), persisted(2, "b"), persisted(1, "later")}}),
                                            clock);
        ASSERT_EQ(cache.size(), 2u);
        auto entry = lookup_probe_cache_entry(cache, hid::ProbeCacheKey::BoltUnit{{1, 0, 0, 1}});
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->probe.marketing_name, "later");
        // Loaded entries are stamped with the current time of the clock passed in, so their age is
        // counted from the warm start.
        EXPECT_EQ(entry->probed_at, clock.now());
        auto records = logs.find("probe cache warm-started", kInventoryCacheTarget);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(*records[0].field("entries"), "2");
    }
    {
        testing::LogCapture logs;
        // An empty snapshot of the accepted version is neither a warm start nor a mismatch, so
        // nothing is logged.
        EXPECT_TRUE(warm_start_probe_cache(FixedStore({4, {}}), clock).empty());
        EXPECT_TRUE(logs.records().empty());
    }
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
