// The Bolt receiver probe on a simulated receiver, on the manual clock: the register phase under
// the host lock, the arrival drain, the slot records and the concurrent slot probes.

#include "quilmet/device/inventory/probe/bolt.hpp"

#include <gtest/gtest.h>

#include "quilmet/hid/lock_file.hpp"
#include "quilmet/hidpp/events.hpp"
#include "quilmet/platform/sim/hidpp/device_set.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/temp_dir.hpp"
#include "sim_device.hpp"

namespace quilmet::device {
namespace {

using namespace std::chrono_literals;
using core::config::DeviceKind;
using quilmet::testing::LogCapture;
namespace sim = quilmet::platform::sim::hidpp;

constexpr std::uint16_t kBoltPid = 0xC548;
// Both inputs() and lock_free() derive their lock file from this string. If the two used different
// keys, lock_free() would succeed whatever the probe holds.
constexpr std::string_view kLockKey = "RegistryEntryId(77)";

sim::Bytes text(std::string_view s) { return sim::Bytes(s.begin(), s.end()); }

// The id's low byte comes first: 0x11223344 becomes the key bytes 44 33 22 11.
hid::ProbeCacheKey unit_key(std::uint32_t unit) {
    return hid::ProbeCacheKey::BoltUnit{{static_cast<std::uint8_t>(unit), static_cast<std::uint8_t>(unit >> 8),
                                         static_cast<std::uint8_t>(unit >> 16), static_cast<std::uint8_t>(unit >> 24)}};
}

// Slot 1: a mouse the receiver calls a keyboard, online. Slot 3: a keyboard, offline.
sim::ReceiverSpec two_pairings() {
    sim::ReceiverSpec r;
    r.family = sim::ReceiverFamily::Bolt;
    r.uid = text("QMBOLTUID0000001");
    // The array index is the slot number minus one, so slot 2 stays empty between the two
    // pairings. The leading 1 is the kind the receiver reports, which reads back as Keyboard,
    // while the walk of this device finds a mouse.
    r.slots[0] = sim::SlotSpec{1, true, true, 0x11223344, 0x40A1, text("MX Master 3S"), std::nullopt, sim::mouse_profile()};
    r.slots[2] = sim::SlotSpec{1, true, false, 0x55667788, 0x40B2, text("MX Keys"), std::nullopt, sim::keyboard_profile()};
    // With no spacing, both announcements come as soon as the arrival trigger is handled, well
    // inside the drain window.
    r.arrival_spacing = 0ms;
    return r;
}

class BoltProbeTest : public testing::SimDeviceTest {
protected:
    void open(sim::ReceiverSpec spec) { open_receiver(std::move(spec), kBoltPid); }
    // Builds what a caller has ready before the probe starts: a live event subscription, the pass
    // instant and the host lock already taken. The cache and the clock go in by address, so the
    // fixture has to outlive the probe.
    BoltProbeInputs inputs() {
        auto subscription = hidpp::subscribe_receiver_events(channel);
        EXPECT_TRUE(subscription && subscription->is_bolt());
        BoltProbeInputs in{{}, std::get<hidpp::ReceiverEventSubscription::Bolt>(std::move(subscription->value)),
                           channel, listener, clock.now(), &cache, {}, std::nullopt, &clock};
        in.candidate.vendor_id = 0x046D;
        in.candidate.product_id = kBoltPid;
        auto held = hid::lock_node_file(locks.path(), hid::hid_node_lock_key(kLockKey));
        EXPECT_TRUE(held && std::holds_alternative<hid::LockFile>(*held));
        // The lock moves into the inputs, so from here the probe decides when it is released. A
        // second inputs() call while a probe still holds it would fail the expectation above.
        in.host_lock = HostLock{std::get<hid::LockFile>(std::move(*held))};
        return in;
    }
    NodeProbeResult probe() { return run_timed(probe_bolt_receiver(inputs())); }
    // Takes the same lock file the probe was given. Getting a LockFile back proves that no one
    // else holds it at this moment.
    bool lock_free() {
        auto attempt = hid::lock_node_file(locks.path(), hid::hid_node_lock_key(kLockKey));
        return attempt && std::holds_alternative<hid::LockFile>(*attempt);
    }
    // Register requests to the receiver (sub id 0x80 write, 0x81 read, 0x83 long read).
    std::size_t register_requests(std::uint8_t sub_id, std::uint8_t address) {
        std::size_t n = 0;
        // Byte 1 is the device index, 0xFF for the receiver itself, and bytes 2 and 3 are the sub
        // id and the register address. The size check keeps short frames from being read past
        // their end.
        for (const auto& r : node->requests())
            if (r.bytes.size() > 3 && r.bytes[1] == 0xFF && r.bytes[2] == sub_id && r.bytes[3] == address) ++n;
        return n;
    }
    // Counts what was sent to one slot's device rather than to the receiver. Zero proves the slot
    // was not walked.
    std::size_t requests_to(std::uint8_t dev) {
        std::size_t n = 0;
        for (const auto& r : node->requests())
            if (r.bytes.size() > 1 && r.bytes[1] == dev) ++n;
        return n;
    }
    // The key includes the sub id, so reads and writes of one register fail separately: 0x81 at
    // 0x02 breaks the pairing count, 0x80 at 0x02 the arrival trigger.
    void fail_register(std::uint8_t sub_id, std::uint8_t address) {
        node->add_fault(sim::Fault{.key = sim::RequestKey::reg(0xFF, sub_id, address), .error_code = 0x03});
    }

    quilmet::testing::TempDir locks{"bolt-probe"};
    hid::ProbeCache cache;
    // Has to be declared before the listener, whose initializer moves the sending half out of this
    // pair. The receiving half stays here, which keeps the queue open for the whole test.
    std::pair<runtime::Sender<HidEventSource>, runtime::Receiver<HidEventSource>> codes =
        runtime::channel<HidEventSource>(16);
    std::shared_ptr<ChannelEventListener> listener =
        std::make_shared<ChannelEventListener>(std::move(codes.first), ListenerFamily::Bolt);
};

TEST_F(BoltProbeTest, TwoPairedSlotsMakeACompleteReceiver) {
    open(two_pairings());
    hid::ProbeCacheEntry keyboard;
    keyboard.probe.battery = core::hid::BatteryInfo{60, core::hid::BatteryLevel::Good, core::hid::BatteryStatus::Discharging};
    keyboard.probe.kind = DeviceKind::Keyboard;
    keyboard.probe.capabilities = core::config::Capabilities{};
    // An hour is far past the freshness limit, yet the record is still used below, because an
    // offline slot takes its cached data whatever its age.
    keyboard.probed_at = clock.now() - 1h;
    hid::insert_probe_cache_entry(cache, unit_key(0x55667788), keyboard);
    LogCapture logs;

    auto result = probe();
    EXPECT_EQ(result.outcome, NodeOutcome::Complete);
    ASSERT_TRUE(result.live);
    const auto& receiver = *result.live;
    EXPECT_EQ(receiver.name, "Logi Bolt Receiver");
    EXPECT_EQ(receiver.receiver_uid, "QMBOLTUID0000001");
    EXPECT_EQ(receiver.usb_ids, (core::hid::UsbIds{0x046D, kBoltPid}));
    ASSERT_EQ(receiver.devices.size(), 2U);

    const auto& mouse = receiver.devices[0];
    EXPECT_EQ(mouse.slot, 1);
    EXPECT_EQ(mouse.codename, "MX Master 3S");
    EXPECT_EQ(mouse.wpid, 0x40A1);
    EXPECT_TRUE(mouse.online);
    EXPECT_EQ(mouse.kind, DeviceKind::Mouse);  // the walk wins over the receiver's word
    EXPECT_TRUE(mouse.capabilities && mouse.capabilities->pointer);

    const auto& keys = receiver.devices[1];
    EXPECT_EQ(keys.slot, 3);
    EXPECT_FALSE(keys.online);
    EXPECT_EQ(keys.battery, keyboard.probe.battery);  // from the cache, not walked
    EXPECT_EQ(requests_to(3), 0U);

    // One update per slot, in the order of the devices. The walked mouse brings a new record to
    // keep, the offline keyboard just a touch of its existing entry.
    ASSERT_EQ(result.cache_updates.size(), 2U);
    EXPECT_EQ(result.cache_updates[0].kind, CacheUpdateKind::StoreAndPersist);
    EXPECT_EQ(result.cache_updates[0].key, unit_key(0x11223344));
    EXPECT_EQ(result.cache_updates[1], CacheUpdate::touch(unit_key(0x55667788)));

    auto disagree = logs.find("device-kind sources disagree — trusting 0x0005", kBoltProbeTarget);
    ASSERT_EQ(disagree.size(), 1U);
    EXPECT_EQ(*disagree[0].field("register_kind"), "Keyboard");
    EXPECT_EQ(*disagree[0].field("probed"), "Mouse");
    auto drained = logs.find("drained device-arrival events", kBoltProbeTarget);
    ASSERT_EQ(drained.size(), 1U);
    // One announcement for each paired slot; the empty slot 2 adds none.
    EXPECT_EQ(*drained[0].field("events"), "2");
    EXPECT_EQ(register_requests(0x80, 0x00), 1U);  // notifications were off: enabled once
    // The probe mutes the listener while it provokes arrivals itself. Zero here means it has given
    // back its mute.
    EXPECT_EQ(listener->suppressed(), 0U);
    EXPECT_TRUE(lock_free());
}

// A slot announced twice during the drain is one device, as its later announcement says.
TEST_F(BoltProbeTest, TheLaterOfTwoArrivalsForOneSlotWins) {
    open(two_pairings());
    std::optional<sim::Frame> offline;
    // The frame is captured while the model says offline, then the slot goes back online. The
    // trigger therefore announces slot 1 as online first, and the saved frame contradicts it 200
    // ms later. Neither switch adds an announcement, or the event count at the end would exceed 3.
    node->set_slot_online(1, false, false);
    node->with_receiver([&](sim::ReceiverModel& r) { offline = r.connection(1); });
    node->set_slot_online(1, true, false);
    ASSERT_TRUE(offline);
    node->emit(sim::encode_frame(*offline), 200ms);  // after the trigger's own two, inside the window
    LogCapture logs;

    auto result = probe();
    ASSERT_TRUE(result.live);
    ASSERT_EQ(result.live->devices.size(), 2U);
    EXPECT_EQ(result.live->devices[0].slot, 1);
    EXPECT_FALSE(result.live->devices[0].online);
    EXPECT_EQ(result.live->devices[1].slot, 3);
    // Updates follow the merged slots, not the announcements: three events still give two updates.
    EXPECT_EQ(result.cache_updates.size(), 2U);
    EXPECT_EQ(requests_to(1), 0U);  // offline: not walked
    EXPECT_EQ(*logs.find("drained device-arrival events", kBoltProbeTarget)[0].field("events"), "3");
}

TEST_F(BoltProbeTest, ThePairingCountDecidesTheOutcome) {
    // Two slots are readable in every round. A count of 3 fails with a warning, a failed count
    // read fails without one as there is nothing to compare, and a count of 2 completes.
    struct Case {
        std::optional<std::uint8_t> count;
        bool count_fails;
        NodeOutcome outcome;
        bool warned;
    };
    for (const Case c : {Case{3, false, NodeOutcome::ProbeFailed, true}, Case{std::nullopt, true, NodeOutcome::ProbeFailed, false},
                         Case{2, false, NodeOutcome::Complete, false}}) {
        auto spec = two_pairings();
        spec.pairing_count = c.count;
        open(std::move(spec));
        if (c.count_fails) fail_register(0x81, 0x02);
        LogCapture logs;
        auto result = probe();
        EXPECT_EQ(result.outcome, c.outcome);
        ASSERT_TRUE(result.live);
        EXPECT_EQ(result.live->devices.size(), 2U);  // the devices stay either way
        auto warnings = logs.find("paired-device count mismatch — some slots may be unreadable", kBoltProbeTarget);
        ASSERT_EQ(warnings.size(), c.warned ? 1U : 0U);
        if (c.warned) {
            EXPECT_EQ(*warnings[0].field("expected"), "3");
            EXPECT_EQ(*warnings[0].field("found"), "2");
        }
        // Ends this round's receiver so that the next open() starts afresh. The framework calls
        // TearDown() once more after the test body, so it has to stand being called twice.
        TearDown();
    }
}

TEST_F(BoltProbeTest, ArrivalStepFailuresLeaveTheRegisterView) {
    auto spec = two_pairings();
    // Notifications are already enabled on this receiver. The probe must notice that and leave the
    // register alone, and the arrivals must still come, which the wpid below shows.
    spec.notification_flags = {0, 1, 0};
    open(std::move(spec));
    auto enabled = probe();
    EXPECT_EQ(register_requests(0x80, 0x00), 0U);  // already on: nothing written
    EXPECT_EQ(enabled.live->devices[0].wpid, 0x40A1);
    TearDown();

    open(two_pairings());
    fail_register(0x80, 0x02);
    LogCapture logs;
    auto result = probe();
    EXPECT_EQ(logs.find("trigger_device_arrival failed; receiver may report no devices", kBoltProbeTarget).size(), 1U);
    auto drained = logs.find("drained device-arrival events", kBoltProbeTarget);
    ASSERT_EQ(drained.size(), 1U);
    // A failed trigger does not skip the drain; it runs and finds nothing.
    EXPECT_EQ(*drained[0].field("events"), "0");
    ASSERT_EQ(result.live->devices.size(), 2U);
    // The wpid comes with the arrival event, so without one it stays unknown even though the slot
    // itself is listed.
    EXPECT_EQ(result.live->devices[0].wpid, std::nullopt);
    // The register calls this slot a keyboard, so Mouse proves that the walk still ran, on the
    // online state taken from the pairing information.
    EXPECT_EQ(result.live->devices[0].kind, DeviceKind::Mouse);
    EXPECT_FALSE(result.live->devices[1].online);  // from the pairing information
    EXPECT_EQ(listener->suppressed(), 0U);
}

TEST_F(BoltProbeTest, SlotNamesAndUnitIds) {
    // The third byte is the name's length and the text follows it. A length of 20 is cut to the 13
    // bytes that are there.
    EXPECT_EQ(decode_bolt_slot_name({0x61, 0x01, 20, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M'}),
              "ABCDEFGHIJKLM");
    // Length 0 is a valid empty name, and the stray 'A' after it is ignored. That differs from the
    // nullopt below, which means the bytes are not valid UTF-8: 0xC3 opens a two-byte sequence
    // that 0x28 cannot continue.
    EXPECT_EQ(decode_bolt_slot_name({0x61, 0x01, 0, 'A'}), "");
    EXPECT_EQ(decode_bolt_slot_name({0x61, 0x01, 2, 0xC3, 0x28}), std::nullopt);

    // A slot without a unit id whose walk never answers: no key, no features.
    auto spec = two_pairings();
    // Leaves the mouse as the sole pairing, so index 0 of both the devices and the updates refers
    // to it.
    spec.slots[2].reset();
    spec.slots[0]->unit_id = 0;
    open(std::move(spec));
    node->add_fault(sim::Fault{.key = sim::RequestKey::feature(1, 0, 0), .drop = true});
    LogCapture logs;
    auto in = inputs();
    in.budgets.slot_probe_timeout = 2s;  // before the stack's own request deadline
    auto result = run_timed(probe_bolt_receiver(std::move(in)));
    ASSERT_EQ(result.cache_updates.size(), 1U);
    EXPECT_EQ(result.cache_updates[0].kind, CacheUpdateKind::NoKey);
    EXPECT_EQ(result.live->devices[0].capabilities, std::nullopt);
    EXPECT_EQ(logs.find("Bolt slot probe timed out; using cached data if available", kBoltProbeTarget).size(), 1U);
}

TEST_F(BoltProbeTest, TheHostLockIsFreeWhileTheSlotsAreStillProbed) {
    open(two_pairings());
    // The mouse's first feature request is answered late.
    node->add_fault(sim::Fault{.key = sim::RequestKey::feature(1, 0, 0), .times = 1, .delay = 4s});
    // Spawned rather than run to its end, so the test can look at the lock while the probe is
    // suspended. Time moves just when the loops below advance the clock.
    auto done = quilmet::testing::spawn(ctx, probe_bolt_receiver(inputs()));
    settle();
    // Six pairing-information reads and the names of the two paired slots.
    while (register_requests(0x83, 0xB5) < 8U) {
        // The order matters: the clock has to move before deliver_due() can release replies that
        // have come due, and settle() then lets the probe act on them and send its next request.
        clock.advance(10ms);
        node->deliver_due();
        settle();
    }
    // Past the drain and every slot read; the walk still waits for its reply.
    EXPECT_FALSE(done.ready());
    // The lock covers the register phase alone. If the probe kept it through the slot walks, one
    // slow device would block everyone else waiting for this receiver.
    EXPECT_TRUE(lock_free());
    // Bounded at 1000 steps of 10 ms, 10 s of simulated time and well past the 4 s delay, so a
    // stuck probe fails the assertion after the loop instead of hanging the test.
    for (int i = 0; i < 1000 && !done.ready(); ++i) {
        clock.advance(10ms);
        node->deliver_due();
        settle();
    }
    ASSERT_TRUE(done.ready());
    EXPECT_EQ(done.get().outcome, NodeOutcome::Complete);
}

}  // namespace
}  // namespace quilmet::device
