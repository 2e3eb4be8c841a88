// One node's probe on simulated hardware and the manual clock: the direct device probe's three
// endings, and the dispatch with its time-out choice and what a time-out releases.

#include <gtest/gtest.h>

#include "quilmet/device/inventory/pass.hpp"
#include "quilmet/device/inventory/probe/direct.hpp"
#include "quilmet/hid/lock_file.hpp"
#include "quilmet/platform/sim/hidpp/device_set.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/temp_dir.hpp"
#include "sim_device.hpp"

namespace quilmet::device {
namespace {

using namespace std::chrono_literals;
using quilmet::testing::LogCapture;
namespace sim = quilmet::platform::sim::hidpp;

// Runs the probe coroutines against a simulated HID node and compares the returned outcome, cache
// updates and log lines. The fixture drives them in two ways: direct() calls the direct device
// probe itself, while node_probe() goes through the dispatch, which adds the time budget and the
// host lock. Both read the fixture's shared clock and cache, so a delay costs simulated time only.
// Faults have to be added to the node before the probe starts. Time-outs are judged by how far the
// manual clock moved, by the warning's fields and by whether the lock file can be taken
// afterwards.
constexpr std::string_view kTimedOut = "device probe timed out — treating as a failed probe";
constexpr std::string_view kNodeKey = "RegistryEntryId(42)";

// Blankness decides between the two names, but the chosen name is returned as it came: "  MX  "
// keeps its spaces. With no marketing name, an empty OS name is passed on as empty.
TEST(DirectDeviceName, TheMarketingNameUnlessItIsBlank) {
    struct Case {
        std::optional<std::string> marketing;
        std::string os_name;
        std::string name;
    };
    const Case cases[] = {
        {"MX Anywhere 3", "BT Mouse", "MX Anywhere 3"},
        {"   ", "BT Mouse", "BT Mouse"},
        {"\u3000\t", "BT Mouse", "BT Mouse"},  // any Unicode white space
        {"  MX  ", "BT Mouse", "  MX  "},      // kept untrimmed
        {std::nullopt, "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(direct_device_name(c.marketing, c.os_name), c.name) << c.os_name;
}

// The smallest feature table used here, without battery or control features. Its two entries take
// indexes 1 and 2, since HID++ 2.0 keeps index 0 for the root feature. A test that appends a
// feature therefore finds it at index 3.
sim::DeviceSpec bare_device() {
    sim::DeviceSpec d;
    d.features = {sim::FeatureSpec{0x0001, 0, 1}, sim::FeatureSpec{0x0003, 0, 1}};
    return d;
}

class NodeProbeTest : public testing::SimDeviceTest {
protected:
    // The default product id is not on the known receiver list, so a test that wants receiver
    // handling must pass both ids itself. The id is the text from which the cache key and the host
    // lock key are made.
    hid::HidNodeInfo candidate(std::uint16_t vendor_id = 0x046D, std::uint16_t product_id = 0xB034) {
        hid::HidNodeInfo info;
        info.id = std::string(kNodeKey);
        info.name = "BT Mouse";
        info.vendor_id = vendor_id;
        info.product_id = product_id;
        return info;
    }
    NodeProbeResult direct() {
        return run_timed(probe_direct_device(candidate(), channel, nullptr, cache, clock.now()));
    }
    // Lock waits and the probe's budget run on the same manual clock, so both advance together
    // under run_timed.
    NodeProbeOutput node_probe(hid::HidNodeInfo info) {
        return run_timed(probe_node(NodeProbeJob{std::move(info), channel, nullptr}, clock.now(), cache, budgets, clock,
                                    HostLockPlace{&clock, locks.path()}),
                         10ms, 40s);
    }
    // Every request to the feature index answered this late.
    void slow(std::uint8_t dev, std::uint8_t b1, std::chrono::nanoseconds delay) {
        // `b1` is the byte after the device index: a feature index when the node is a device, a
        // register sub id such as 0x81 when it is a receiver.
        sim::Fault f;
        f.key = sim::RequestKey{dev, b1, 0x00, 0x00, std::nullopt};
        f.delay = delay;
        node->add_fault(f);
    }
    // Tries to take the lock under the key the probe uses and drops it again on return, so the
    // check leaves nothing held. An error while locking also counts as not free.
    bool lock_free() {
        auto attempt = hid::lock_node_file(locks.path(), hid::hid_node_lock_key(kNodeKey));
        return attempt && std::holds_alternative<hid::LockFile>(*attempt);
    }

    hid::ProbeCache cache;
    ProbeBudgets budgets;
    quilmet::testing::TempDir locks{"node-probe"};
};

TEST_F(NodeProbeTest, ARecognisedDeviceIsAReceiverWithOneDeviceAt0xFF) {
    open_direct(sim::mouse_profile());
    auto result = direct();
    EXPECT_EQ(result.outcome, NodeOutcome::Complete);
    ASSERT_TRUE(result.live);
    EXPECT_EQ(result.live->name, "BT Mouse");
    // No receiver stands between host and device, so the uid stays empty and the single device
    // sits at index 0xFF, which HID++ uses for the node itself.
    EXPECT_EQ(result.live->receiver_uid, "");
    EXPECT_EQ(result.live->usb_ids, (core::hid::UsbIds{0x046D, 0xB034}));
    ASSERT_EQ(result.live->devices.size(), 1U);
    const auto& device = result.live->devices[0];
    EXPECT_EQ(device.slot, 0xFF);
    EXPECT_EQ(device.wpid, std::nullopt);
    EXPECT_TRUE(device.online);
    ASSERT_TRUE(device.capabilities);
    EXPECT_TRUE(device.capabilities->pointer);
    // A full read replaces the cached entry, keyed by the node's registry id and not by its vendor
    // and product ids.
    ASSERT_EQ(result.cache_updates.size(), 1U);
    EXPECT_EQ(result.cache_updates[0].kind, CacheUpdateKind::Store);
    EXPECT_EQ(result.cache_updates[0].key, (hid::ProbeCacheKey::DirectNode{std::string(kNodeKey)}));
}

TEST_F(NodeProbeTest, AnInterfaceWithoutBatteryOrControlsIsSkipped) {
    open_direct(bare_device());
    LogCapture logs;
    auto result = direct();
    // Complete with nothing live is a settled answer: the node was read and is not a device to
    // list. A failed probe gives ProbeFailed instead.
    EXPECT_EQ(result.outcome, NodeOutcome::Complete);
    EXPECT_FALSE(result.live);
    EXPECT_EQ(result.cache_updates, std::vector<CacheUpdate>{CacheUpdate::no_key()});
    auto skipped = logs.find("slot 0xff exposes no battery or config feature — likely a receiver secondary interface; skipping",
                             kDirectProbeTarget);
    ASSERT_EQ(skipped.size(), 1U);
    EXPECT_EQ(*skipped[0].field("vid"), "046d");
    EXPECT_EQ(*skipped[0].field("pid"), "b034");
}

// A battery the device cannot read now (the ADC feature's internal error) is a sign of a device
// that is asleep: it stays in the inventory, offline.
TEST_F(NodeProbeTest, AnUnavailableBatteryKeepsTheDeviceOffline) {
    auto spec = bare_device();
    spec.features.push_back(sim::FeatureSpec{sim::feature::kAdcMeasurement, 0, 1});
    open_direct(spec);
    // Index 3 is the feature appended above. Only its requests fail, so the feature walk still
    // completes and the battery read alone decides the result.
    node->add_fault(sim::Fault{.key = sim::RequestKey{0xFF, 3, 0x00, 0x00, std::nullopt}, .error_code = 0x05});
    auto result = direct();
    EXPECT_EQ(result.outcome, NodeOutcome::Complete);
    ASSERT_TRUE(result.live);
    ASSERT_EQ(result.live->devices.size(), 1U);
    EXPECT_FALSE(result.live->devices[0].online);
    EXPECT_EQ(result.live->devices[0].battery, std::nullopt);
}

TEST_F(NodeProbeTest, AnIncompleteWalkKeepsTheCachedIdentity) {
    open_direct(sim::mouse_profile());
    sim::Fault silence;
    // Index 0x00 is the root feature, through which HID++ 2.0 looks up the others, so silence
    // there stops the walk early.
    silence.key = sim::RequestKey{0xFF, 0x00, 0x00, 0x00, std::nullopt};
    silence.drop = true;
    node->add_fault(silence);
    LogCapture logs;
    auto result = direct();
    EXPECT_EQ(result.outcome, NodeOutcome::ProbeFailed);
    EXPECT_FALSE(result.live);
    // A touch names the key without bringing a new identity, so a passing failure does not
    // overwrite what an earlier probe stored.
    EXPECT_EQ(result.cache_updates,
              std::vector<CacheUpdate>{CacheUpdate::touch(hid::ProbeCacheKey::DirectNode{std::string(kNodeKey)})});
    EXPECT_EQ(logs.find("feature walk did not complete — transient probe failure, keeping last-known identity",
                        kDirectProbeTarget)
                  .size(),
              1U);
}

TEST(KnownReceiverProducts, TheElevenIdsOnly) {
    for (std::uint16_t id : {0xC52B, 0xC532, 0xC534, 0xC537, 0xC539, 0xC53A, 0xC53F, 0xC541, 0xC547, 0xC548, 0xC54D})
        EXPECT_TRUE(is_known_receiver_product(id)) << id;
    // Direct neighbours of listed ids, such as 0xC52A and 0xC52C around 0xC52B, would catch a list
    // widened into a range.
    for (std::uint16_t id : {0x0000, 0xC52A, 0xC52C, 0xC54C, 0xC54E, 0xB034, 0xFFFF})
        EXPECT_FALSE(is_known_receiver_product(id)) << id;
}

// Two decisions use different facts: the vendor id must match as well for the receiver probe to
// run, while the product id alone selects the 13 s budget.
TEST_F(NodeProbeTest, AKnownProductOfAnotherVendorIsProbedDirectlyWithTheReceiverBudget) {
    node = std::make_shared<sim::SimNode>(sim::mouse_profile(), shared_clock());
    transport = quilmet::testing::SimNodeTransport::attach(node, {}, 0x1234, 0xC52B);
    auto opened = hidpp::open_hidpp_raw_channel(transport, nullptr, &clock);
    ASSERT_TRUE(opened);
    channel = std::move(opened).value();
    // Answers arrive late but are not lost. Requests made one after another would need 16 s for
    // four answers, which is past the 13 s budget.
    slow(0xFF, 0x00, 4s);
    slow(0xFF, 0x01, 4s);
    LogCapture logs;
    const auto start = clock.now();
    auto output = node_probe(candidate(0x1234, 0xC52B));
    EXPECT_EQ(clock.now() - start, 13s);
    EXPECT_EQ(output.outcome, NodeOutcome::ProbeFailed);
    // A cut-off probe returns no cache update at all, not even the touch that an incomplete walk
    // gives.
    EXPECT_TRUE(output.cache_updates.empty());
    auto warnings = logs.find(kTimedOut, kProbeTarget);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_EQ(*warnings[0].field("budget"), runtime::duration_text(13s));
    EXPECT_EQ(*warnings[0].field("receiver"), "true");
}

// The wait for the host lock does not count against the probe: a lock let go of after 7 s still
// leaves the receiver its whole 13 s.
TEST_F(NodeProbeTest, AHostLockTakenLateStillGetsTheWholeProbeBudget) {
    sim::ReceiverSpec spec;
    spec.uid = sim::Bytes(16, 'Q');
    open_receiver(spec, 0xC548);
    for (std::uint8_t sub_id : {0x80, 0x81, 0x83}) slow(0xFF, sub_id, 20s);  // the probe never ends by itself
    // The key comes from the candidate's own id, so the probe meets a busy lock and has to wait.
    auto held = hid::lock_node_file(locks.path(), hid::hid_node_lock_key(kNodeKey));
    ASSERT_TRUE(held && std::holds_alternative<hid::LockFile>(*held));
    // Held in an optional so that the loop can release it midway with reset().
    std::optional<hid::LockFile> elsewhere(std::get<hid::LockFile>(std::move(*held)));
    LogCapture logs;
    const auto start = clock.now();
    // Spawned by hand because the lock must be released while the probe is running.
    auto done = quilmet::testing::spawn(ctx, probe_node(NodeProbeJob{candidate(0x046D, 0xC548), channel, nullptr},
                                                        clock.now(), cache, budgets, clock,
                                                        HostLockPlace{&clock, locks.path()}));
    // Lets the probe reach its lock wait before any time passes.
    settle();
    // Each round moves the clock, delivers the answers due by then, and lets the coroutines react,
    // in that order. The 40 s bound ends the loop if the probe hangs.
    while (!done.ready() && clock.now() - start < 40s) {
        if (elsewhere && clock.now() - start >= 7s) elsewhere.reset();
        clock.advance(10ms);
        node->deliver_due();
        settle();
    }
    ASSERT_TRUE(done.ready());
    EXPECT_EQ(done.get().outcome, NodeOutcome::ProbeFailed);
    // Taken at the first poll after 7 s (every 20 ms), then cut off 13 s later.
    EXPECT_GE(clock.now() - start, 7s + 13s);
    // The slack is one 20 ms poll interval plus one 10 ms clock step.
    EXPECT_LE(clock.now() - start, 7s + 13s + 30ms);
    auto warnings = logs.find(kTimedOut, kProbeTarget);
    ASSERT_EQ(warnings.size(), 1U);
    // The warning reports 13 s although about 20 s went by, because the wait for the lock is not
    // part of the budget.
    EXPECT_EQ(*warnings[0].field("budget"), runtime::duration_text(13s));
}

TEST_F(NodeProbeTest, ATimedOutReceiverProbeLetsGoOfItsHostLock) {
    sim::ReceiverSpec spec;
    spec.uid = sim::Bytes(16, 'Q');
    open_receiver(spec, 0xC548);
    for (std::uint8_t sub_id : {0x80, 0x81, 0x83}) slow(0xFF, sub_id, 4s);  // the register phase crawls
    LogCapture logs;
    auto output = node_probe(candidate(0x046D, 0xC548));
    EXPECT_EQ(output.outcome, NodeOutcome::ProbeFailed);
    EXPECT_FALSE(output.live);
    EXPECT_EQ(logs.find(kTimedOut, kProbeTarget).size(), 1U);
    // `output` is still alive here, so the lock must have gone with the abandoned probe and is not
    // carried along in its result.
    EXPECT_TRUE(lock_free());
}

}  // namespace
}  // namespace quilmet::device
