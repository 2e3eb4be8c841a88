/*
 * Runs the cached feature probe against a simulated, directly attached mouse and checks where each
 * answer comes from: the cache, a single battery read or a full walk. The fixture's cached entry
 * differs from the device in nearly every field, so a returned value shows its source, and the
 * recorded requests show what was sent. The tests go from entries that spare the walk to walks
 * that fail in part and are filled from a stale entry. Each result pairs the features with a cache
 * update, which says whether to store, persist, touch or leave the cache.
 */
#include "quilmet/device/inventory/cache.hpp"

#include <gtest/gtest.h>

#include "sim_device.hpp"

namespace quilmet::device {
namespace {

using namespace std::chrono_literals;
using core::config::Capabilities;
using core::config::DeviceKind;
using hid::ProbeCacheEntry;
using hid::ProbeCacheKey;
using testing::kDirect;
namespace sim = testing::sim;
namespace f = sim::feature;

const ProbeCacheKey kBolt = ProbeCacheKey::BoltUnit{{1, 2, 3, 4}};
const ProbeCacheKey kNode = ProbeCacheKey::DirectNode{"RegistryEntryId(9)"};

class CachedProbe : public testing::SimDeviceTest {
protected:
    // Index 0 is the root feature, so the list below is numbered from 1: the battery sits at index
    // 4 and the controls at 5. The faults and the cached battery kind in the tests use these
    // numbers, so reordering the list breaks them.
    void SetUp() override {
        // A mouse with a battery and an identity; its DeviceInformation is at index 2.
        spec.features = {{f::kFeatureSet, 0, 0},
                         {f::kDeviceInformation, 0, 0},
                         {f::kDeviceTypeAndName, 0, 0},
                         {f::kUnifiedBattery, 0, 0},
                         {f::kReprogControls5, 0, 0}};
        spec.information.unit_id = {1, 2, 3, 4};
        // The remaining nine bytes are zero and are not part of the serial, which reads back as
        // "SN1".
        spec.information.serial = std::array<std::uint8_t, 12>{'S', 'N', '1'};
        spec.name = {'M', 'o', 'u', 's', 'e'};
        spec.unified_battery = {70, 0x04, 0};
        spec.controls = {{.cid = 0x0050, .flags = 0x20}};
    }
    // Without a battery kind the entry gives the probe no index to read a battery from, so a fresh
    // one causes no traffic at all.
    std::shared_ptr<const ProbeCacheEntry> cached_entry(runtime::Instant probed_at,
                                                        std::optional<hid::BatteryFeatureKind> battery = std::nullopt) {
        ProbeCacheEntry e;
        e.probe.kind = DeviceKind::Trackball;
        e.probe.marketing_name = "Cached name";
        core::config::DeviceModelInfo model;
        model.serial_number = "CACHED";
        // The same unit id as the simulated mouse, so the entry describes the same device while
        // its serial differs.
        model.unit_id = {1, 2, 3, 4};
        e.probe.model_info = model;
        Capabilities caps;
        caps.buttons = caps.lighting = true;
        e.probe.capabilities = caps;
        e.probe.battery = core::hid::BatteryInfo{33, core::hid::BatteryLevel::Low, core::hid::BatteryStatus::Discharging};
        e.battery = battery;
        e.events = {7, 8, 9};
        e.probed_at = probed_at;
        return std::make_shared<const ProbeCacheEntry>(e);
    }
    CachedProbeResult probe(std::optional<ProbeCacheKey> key, std::shared_ptr<const ProbeCacheEntry> cached,
                            bool online = true, std::shared_ptr<ChannelEventListener> observer = nullptr) {
        return run(probe_with_cache(std::move(key), pass, channel, std::move(cached), std::move(observer), online, kDirect));
    }
    std::size_t traffic() { return node->requests().size(); }

    sim::DeviceSpec spec;
    // Taken when the fixture is built and handed to every probe. Entry ages are counted back from
    // this instant, not from the moment the probe runs.
    runtime::Instant pass = clock.now();
};

TEST_F(CachedProbe, FreshnessBoundary) {
    open_direct(spec);
    struct Case {
        const char* what;
        runtime::Duration age;  // pass - probed_at
        bool walked;
    };
    const Case cases[] = {
        {"29.999 s old", 29999ms, false},
        {"exactly 30 s old", 30s, true},
        {"stamped after the pass", -5s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        node->clear_requests();
        // The entry carries no battery kind, so any request at all means a walk. An age of -5 s
        // puts the stamp 5 s after the pass, which counts as fresh.
        auto cached = cached_entry(pass - c.age);
        auto r = probe(kNode, cached);
        EXPECT_EQ(traffic() != 0, c.walked);
        if (!c.walked) {
            EXPECT_EQ(r.features, cached->probe);
            EXPECT_EQ(r.update, CacheUpdate::touch(kNode));
        }
        // The helper has to agree with what the probe did: fresh below 30 s, stale at exactly 30
        // s.
        EXPECT_EQ(is_probe_cache_entry_fresh(*cached, pass), !c.walked);
    }
}

TEST_F(CachedProbe, OfflineSendsNothing) {
    open_direct(spec);
    auto [tx, rx] = runtime::channel<HidEventSource>(1);
    auto observer = std::make_shared<ChannelEventListener>(std::move(tx), ListenerFamily::Bolt);
    auto cached = cached_entry(pass - 1h);

    auto with_entry = probe(kBolt, cached, false, observer);
    EXPECT_EQ(with_entry.features, cached->probe);
    EXPECT_EQ(with_entry.update, CacheUpdate::touch(kBolt));
    // The cached feature indices go to the listener without a walk, under the device index given
    // to the probe, so that it can recognise the device's events.
    EXPECT_EQ(observer->device_events(), (ChannelEventListener::DeviceEvents{{kDirect, cached->events}}));  // seeded

    auto without = probe(std::nullopt, nullptr, false);
    EXPECT_EQ(without.features, hid::ProbedFeatures{});
    EXPECT_EQ(without.update, CacheUpdate::no_key());
    EXPECT_EQ(traffic(), 0U);
}

TEST_F(CachedProbe, AFreshEntryWithABatteryKindReadsOnlyTheBattery) {
    open_direct(spec);
    auto cached = cached_entry(pass - 10s, hid::BatteryFeatureKind{hid::BatteryFeatureKind::Kind::Unified, 4});
    auto r = probe(kBolt, cached);
    // The cached kind already names feature index 4, so the battery is read directly, with no
    // feature lookup before it.
    EXPECT_EQ(traffic(), 1U);
    auto expected = cached->probe;
    expected.battery = core::hid::BatteryInfo{70, core::hid::BatteryLevel::Good, core::hid::BatteryStatus::Discharging};
    EXPECT_EQ(r.features, expected);
    ASSERT_EQ(r.update.kind, CacheUpdateKind::Store);  // kept in memory; no reason to write the file
    EXPECT_EQ(r.update.key, kBolt);
    // The old stamp is kept on purpose of the freshness rule: a battery read does not renew the
    // other fields, so this 10 s old entry still goes stale 20 s later.
    EXPECT_EQ(r.update.value.probed_at, cached->probed_at);
    EXPECT_EQ(r.update.value.probe, expected);
    EXPECT_EQ(r.update.value.events, cached->events);

    node->clear_requests();
    // The same fresh entry without a key: even the battery read is skipped, and the cached 33
    // percent is returned.
    auto keyless = probe(std::nullopt, cached);
    EXPECT_EQ(traffic(), 0U);
    EXPECT_EQ(keyless.features, cached->probe);
    EXPECT_EQ(keyless.update, CacheUpdate::no_key());
}

TEST_F(CachedProbe, AWalkStoresWithThePassInstant) {
    open_direct(spec);
    auto r = probe(kBolt, nullptr);
    ASSERT_EQ(r.update.kind, CacheUpdateKind::StoreAndPersist);
    EXPECT_EQ(r.update.key, kBolt);
    // The stamp is the pass instant that was passed in, not the time the walk ended.
    EXPECT_EQ(r.update.value.probed_at, pass);
    EXPECT_EQ(r.update.value.battery, (hid::BatteryFeatureKind{hid::BatteryFeatureKind::Kind::Unified, 4}));
    EXPECT_EQ(r.update.value.probe, r.features);
    EXPECT_EQ(r.features.battery->percentage, 70);
    EXPECT_EQ(r.features.model_info->serial_number, std::optional<std::string>("SN1"));

    EXPECT_EQ(probe(kNode, nullptr).update.kind, CacheUpdateKind::Store);  // not a Bolt key
    auto keyless = probe(std::nullopt, nullptr);
    // Without a key there is no place to store the record, but the caller still gets the walked
    // features.
    EXPECT_EQ(keyless.update, CacheUpdate::no_key());
    EXPECT_EQ(keyless.features.marketing_name, std::optional<std::string>("Mouse"));
}

TEST_F(CachedProbe, TheWalkIsCompletedFromTheStaleEntry) {
    // The serial read fails: the cached serial completes the identity, and the record is stored.
    spec.name.clear();
    // Neither the empty name nor type 20 gives the walk a usable value, so both fields fall back
    // to the entry, as the checks below show.
    spec.device_type = 20;
    open_direct(spec);
    // Function 2 of the feature at index 2 is the serial read. The rest of the identity is still
    // answered, so the walk yields a partial one.
    node->add_fault({.key = sim::RequestKey::feature(kDirect, 2, 2), .error_code = 4});
    auto cached = cached_entry(pass - 1min);
    auto r = probe(kBolt, cached);
    EXPECT_FALSE(r.features.identity_incomplete);
    EXPECT_EQ(r.features.model_info->serial_number, std::optional<std::string>("CACHED"));
    EXPECT_EQ(r.features.model_info->unit_id, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(r.features.kind, DeviceKind::Trackball);  // the walk's type read failed
    EXPECT_EQ(r.features.marketing_name, std::optional<std::string>("Cached name"));
    EXPECT_EQ(r.update.kind, CacheUpdateKind::StoreAndPersist);

    // Without an entry the identity-incomplete walk is returned but not stored.
    auto alone = probe(kBolt, nullptr);
    EXPECT_TRUE(alone.features.identity_incomplete);
    EXPECT_EQ(alone.update, CacheUpdate::touch(kBolt));
}

TEST_F(CachedProbe, IncompleteCapabilitiesTakeTheCachedOnesAndAreNotStored) {
    open_direct(spec);
    node->add_fault({.key = sim::RequestKey::feature(kDirect, 5, 0), .error_code = 4});  // the control count
    auto cached = cached_entry(pass - 1min);
    auto r = probe(kBolt, cached);
    // Unlike the identity, capabilities filled from the cache keep their incomplete flag. That
    // flag blocks the store, so a mix of old and new data does not replace the entry with a fresh
    // stamp.
    EXPECT_TRUE(r.features.capabilities_incomplete);
    EXPECT_EQ(r.features.capabilities, cached->probe.capabilities);
    EXPECT_EQ(r.update, CacheUpdate::touch(kBolt));
}

TEST_F(CachedProbe, NoFeatureTableGivesTheCachedRecordUntouched) {
    // Without FeatureSet the walk cannot list the device's features, so it has nothing to merge
    // and the cached record comes back as it is.
    spec.features.erase(spec.features.begin());  // no FeatureSet
    open_direct(spec);
    auto cached = cached_entry(pass - 1min);
    auto r = probe(kBolt, cached);
    EXPECT_EQ(r.features, cached->probe);
    EXPECT_EQ(r.update, CacheUpdate::touch(kBolt));
    auto alone = probe(std::nullopt, nullptr);
    EXPECT_EQ(alone.features, hid::ProbedFeatures{});
    EXPECT_EQ(alone.update, CacheUpdate::no_key());
}

}  // namespace
}  // namespace quilmet::device
