// The Unifying receiver probe on a simulated receiver: the announced slots, the retry and second
// chance of the arrival replay, the slot budgets and the cache keys, on the manual clock.

#include "quilmet/device/inventory/probe/unifying.hpp"

#include <gtest/gtest.h>

#include "quilmet/hid/lock_file.hpp"
#include "quilmet/hidpp/events.hpp"
#include "quilmet/hidpp/receiver.hpp"
#include "quilmet/platform/sim/hidpp/device_set.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/temp_dir.hpp"
#include "sim_device.hpp"

namespace quilmet::device {
namespace {

using namespace std::chrono_literals;
using core::config::DeviceKind;
using quilmet::testing::LogCapture;
using Outcome = UnifyingProbeOutcome;
namespace sim = quilmet::platform::sim::hidpp;

constexpr std::uint16_t kUnifyingPid = 0xC52B;
constexpr std::uint8_t kNotifications = 0x00;
// One register serves two purposes here: reading it (0x81) gives the pairing count, writing it
// (0x80) triggers the arrival replay. Faults must therefore name the sub id as well as the
// address.
constexpr std::uint8_t kConnection = 0x02;

sim::Bytes text(std::string_view s) { return sim::Bytes(s.begin(), s.end()); }

// A keyboard in slot 1 (offline) and a mouse in slot 2 (online); announcements come before the
// trigger's acknowledgement, all at once.
sim::ReceiverSpec two_pairings() {
    // The uid bytes reappear as the hex string A1B2C3D4 in the receiver record and in the cache
    // keys.
    sim::ReceiverSpec r;
    r.family = sim::ReceiverFamily::Unifying;
    r.uid = {0xA1, 0xB2, 0xC3, 0xD4};
    r.slots[0] = sim::SlotSpec{1, true, false, 0x5A220002, 0x4023, text("K270"), std::nullopt, sim::keyboard_profile()};
    // The register name M325 differs from the name the mouse profile itself reports, Sim Mouse, so
    // the codename in a result tells which source was used.
    r.slots[1] = sim::SlotSpec{2, true, true, 0x5A110001, 0x4082, text("M325"), std::nullopt, sim::mouse_profile()};
    r.arrival_spacing = 0ms;
    r.arrival_before_ack = true;
    return r;
}

// The identity is the uid in hex, or the product id form when the uid could not be read; the slot
// number keeps pairings of one receiver apart.
hid::ProbeCacheKey slot_key(std::string identity, std::uint8_t slot) {
    return hid::ProbeCacheKey::UnifyingSlot{std::move(identity), slot};
}

// Holds what outlives a single probe: the cache, the event channel and the listener. Tests that
// loop over cases open a new receiver each time but keep these members, so state left in the cache
// carries over unless it is cleared.
class UnifyingProbeTest : public testing::SimDeviceTest {
protected:
    // Cache and clock are passed as plain pointers, so the fixture has to outlive the probe. Build
    // the inputs afresh for each probe, because pass_start is the clock's reading at this call and
    // the clock moves on during a probe.
    UnifyingProbeInputs inputs() {
        UnifyingProbeInputs in;
        in.channel = channel;
        in.vendor_id = 0x046D;
        in.product_id = kUnifyingPid;
        in.cache = &cache;
        in.pass_start = clock.now();
        in.probe_observer = listener;
        in.clock = &clock;
        return in;
    }
    UnifyingProbeResult probe() { return run_timed(probe_unifying_receiver(inputs())); }
    // Requests to one receiver register (sub id 0x80/0x81/0x83 at 0xFF), with their instants.
    std::vector<runtime::Instant> register_requests(std::uint8_t sub_id, std::uint8_t address) {
        std::vector<runtime::Instant> at;
        // Byte 1 is the device index (0xFF for the receiver itself), byte 2 the sub id and byte 3
        // the register. The length test must come first, since shorter requests have no byte 3.
        for (const auto& r : node->requests())
            if (r.bytes.size() > 3 && r.bytes[1] == 0xFF && r.bytes[2] == sub_id && r.bytes[3] == address) at.push_back(r.at);
        return at;
    }
    // Returns a reference into the result, so the result must be a named variable that lives as
    // long as the reference. It throws because the fatal gtest assertions need a function that
    // returns void.
    static const Outcome::Probed& probed(const UnifyingProbeResult& r) {
        const auto* p = r.outcome.get_if<Outcome::Probed>();
        if (p == nullptr) throw std::logic_error("not probed");
        return *p;
    }

    hid::ProbeCache cache;
    std::pair<runtime::Sender<HidEventSource>, runtime::Receiver<HidEventSource>> codes =
        runtime::channel<HidEventSource>(16);
    // Takes the sender out of codes, so it has to stay declared after it. Tests look at
    // codes.second to see what the listener passed on.
    std::shared_ptr<ChannelEventListener> listener =
        std::make_shared<ChannelEventListener>(std::move(codes.first), ListenerFamily::Unifying);
};

TEST_F(UnifyingProbeTest, TwoPairingsGiveTheReceiverWithItsSlotsInOrder) {
    open_receiver(two_pairings(), kUnifyingPid);
    // Registered before the probe starts, so the replayed arrivals do reach the listener and the
    // silence checked below means something.
    auto registration = hidpp::register_listener(*channel, listener);
    quilmet::testing::TempDir tmp{"unifying-lock"};
    auto lock_attempt = hid::lock_node_file(tmp.path(), "node-test");
    ASSERT_TRUE(lock_attempt && std::holds_alternative<hid::LockFile>(*lock_attempt));
    LogCapture logs;

    auto in = inputs();
    // The lock moves into the inputs and with them into the probe. The test keeps no copy, so the
    // second lock attempt at the end can succeed only if the probe has let go.
    in.host_lock = HostLock{std::get<hid::LockFile>(std::move(*lock_attempt))};
    auto result = run_timed(probe_unifying_receiver(std::move(in)));

    const auto& p = probed(result);
    EXPECT_TRUE(p.complete);
    EXPECT_EQ(p.receiver.receiver_uid, "A1B2C3D4");
    EXPECT_EQ(p.receiver.usb_ids, (core::hid::UsbIds{0x046D, kUnifyingPid}));
    EXPECT_EQ(p.receiver.name, "Unifying Receiver");
    ASSERT_EQ(p.receiver.devices.size(), 2U);
    const auto& keyboard = p.receiver.devices[0];
    EXPECT_EQ(keyboard.slot, 1);
    EXPECT_FALSE(keyboard.online);
    EXPECT_EQ(keyboard.wpid, 0x4023);
    EXPECT_EQ(keyboard.kind, DeviceKind::Keyboard);  // nothing probed: the announcement's kind
    EXPECT_EQ(keyboard.codename, std::nullopt);       // nor a name read without capabilities
    EXPECT_EQ(keyboard.capabilities, std::nullopt);
    const auto& mouse = p.receiver.devices[1];
    EXPECT_EQ(mouse.slot, 2);
    EXPECT_TRUE(mouse.online);
    EXPECT_EQ(mouse.kind, DeviceKind::Mouse);
    EXPECT_EQ(mouse.codename, "Sim Mouse");  // the walked name
    EXPECT_TRUE(mouse.capabilities.has_value());
    EXPECT_TRUE(mouse.model_info.has_value());

    ASSERT_EQ(result.cache_updates.size(), 2U);
    // The offline keyboard was not probed, so its entry is merely touched, while the mouse that
    // answered brings new data to store.
    EXPECT_EQ(result.cache_updates[0], CacheUpdate::touch(slot_key("A1B2C3D4", 1)));
    EXPECT_EQ(result.cache_updates[1].kind, CacheUpdateKind::Store);
    EXPECT_EQ(result.cache_updates[1].key, slot_key("A1B2C3D4", 2));

    // Notifications were switched on; the replayed arrivals woke nobody.
    ASSERT_EQ(register_requests(0x80, kNotifications).size(), 1U);
    node->with_receiver([](sim::ReceiverModel& r) { EXPECT_EQ(r.spec().notification_flags[1] & 0x01, 0x01); });
    EXPECT_EQ(listener->suppressed(), 0U);
    // An empty channel shows that no replayed arrival was forwarded as an event.
    EXPECT_FALSE(codes.second.try_recv());
    EXPECT_EQ(*logs.find("drained device-arrival events", kUnifyingProbeTarget)[0].field("events"), "2");
    auto slot_logs = logs.find("unifying paired slot", kUnifyingProbeTarget);
    ASSERT_EQ(slot_logs.size(), 2U);
    EXPECT_EQ(*slot_logs[0].field("kind"), "Keyboard");
    EXPECT_EQ(*slot_logs[0].field("wpid"), "4023");
    EXPECT_FALSE(logs.contains("Unifying receiver UID unavailable; cache isolation may be degraded"));
    // The host lock went with the probe.
    auto again = hid::lock_node_file(tmp.path(), "node-test");
    EXPECT_TRUE(again && std::holds_alternative<hid::LockFile>(*again));
}

// Five records arrive for four slots, out of order and with slot 3 twice. The result must hold one
// device per slot, in slot order, with the newest state of each.
TEST_F(UnifyingProbeTest, AnnouncementsAreReducedToTheLastPerSlotAndSorted) {
    auto spec = two_pairings();
    spec.slots[2] = sim::SlotSpec{2, true, true, 0, 0x4003, text("M3"), std::nullopt, std::nullopt};
    spec.slots[3] = sim::SlotSpec{2, true, true, 0, 0x4004, text("M4"), std::nullopt, std::nullopt};
    spec.announce_only_when_enabled = true;  // the trigger itself announces nothing
    open_receiver(std::move(spec), kUnifyingPid);
    LogCapture logs;

    // Spawned instead of run to the end, because the announcements have to be injected while the
    // probe is waiting in its drain.
    auto done = quilmet::testing::spawn(ctx, probe_unifying_receiver(inputs()));
    settle();  // in the drain
    node->connection(4);
    node->connection(1);
    node->connection(2);
    // Two records for one slot: online, then offline. Keeping the first instead of the last would
    // report slot 3 as online.
    node->set_slot_online(3, true);
    node->set_slot_online(3, false);
    settle();
    // At most 1000 steps of 10 ms, so a probe that never finishes fails the assertion after 10
    // simulated seconds instead of hanging. Settling after each step lets woken code start its
    // next timer before the clock moves again.
    for (int i = 0; i < 1000 && !done.ready(); ++i) {
        clock.advance(10ms);
        settle();
    }
    ASSERT_TRUE(done.ready());
    auto result = done.get();
    const auto& p = probed(result);
    ASSERT_EQ(p.receiver.devices.size(), 4U);
    for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(p.receiver.devices[i].slot, i + 1);
    EXPECT_FALSE(p.receiver.devices[2].online);  // the later record
    // The log counts raw records, 4, 1, 2, 3 and 3, before they are reduced to one per slot.
    EXPECT_EQ(*logs.find("drained device-arrival events", kUnifyingProbeTarget)[0].field("events"), "5");
    ASSERT_EQ(result.cache_updates.size(), 4U);
    EXPECT_EQ(result.cache_updates[3].key, slot_key("A1B2C3D4", 4));
    EXPECT_TRUE(p.complete);  // the count is the paired slots: 4
}

// When the first trigger brings nothing although the count says slots are paired, the probe
// switches notifications on and triggers a second time. The cases follow the three ways this can
// end.
TEST_F(UnifyingProbeTest, NothingAnnouncedAtFirst) {
    struct Case {
        const char* what;
        bool slots;               // the receiver has paired slots (announced once notifications are on)
        bool enable_fails;        // the write of register 0x00 is refused
        std::size_t devices;
        bool arrival_unavailable;
        bool complete;
        std::size_t triggers;
    };
    // In the first row the second trigger brings both slots. In the second it stays silent, and
    // the result is an empty but incomplete list. In the third the register write is refused, so
    // no second trigger is sent and the outcome is unavailable, which a caller can tell apart from
    // a receiver without devices.
    const Case cases[] = {
        {"announced on the second trigger", true, false, 2, false, true, 2},
        {"never announced", false, false, 0, false, false, 2},
        {"enabling fails", true, true, 0, true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto spec = two_pairings();
        spec.announce_only_when_enabled = true;
        if (!c.slots) {
            // Without slots there is nothing to announce, while the forced count of 2 still
            // promises two devices. That disagreement is what makes the probe incomplete.
            spec.slots = {};
            spec.pairing_count = 2;
        }
        // Opening again gives each case its own request list, so the trigger counts are exact and
        // do not add up over the loop.
        open_receiver(std::move(spec), kUnifyingPid);
        if (c.enable_fails)
            node->add_fault(sim::Fault{.key = sim::RequestKey::reg(0xFF, 0x80, kNotifications), .error_code = 0x03});
        LogCapture logs;
        auto result = probe();
        EXPECT_EQ(register_requests(0x80, kConnection).size(), c.triggers);
        if (c.arrival_unavailable) {
            EXPECT_EQ(result.outcome, Outcome{Outcome::ArrivalUnavailable{}});
            // An unavailable outcome leaves the cache alone: no entry is even touched.
            EXPECT_TRUE(result.cache_updates.empty());
            EXPECT_TRUE(logs.contains("enable wireless notifications failed", kUnifyingProbeTarget));
            continue;
        }
        const auto& p = probed(result);
        EXPECT_EQ(p.receiver.devices.size(), c.devices);
        EXPECT_EQ(result.cache_updates.size(), c.devices);
        EXPECT_EQ(p.complete, c.complete);
        auto fewer = logs.find("arrival drain reported fewer slots than the pairing count", kUnifyingProbeTarget);
        // The warning and the complete flag go together: found 0 against expected 2 gives one
        // warning and complete false, while 2 against 2 gives neither.
        EXPECT_EQ(fewer.size(), c.complete ? 0U : 1U);
        if (!fewer.empty()) {
            EXPECT_EQ(*fewer[0].field("expected"), "2");
            EXPECT_EQ(*fewer[0].field("found"), "0");
        }
    }
}

// With a count of zero an empty drain is the right answer, so one trigger is enough. Notifications
// are still switched on for later, and a refusal there is only logged, unlike the refusal during
// the second chance above, which ends the probe.
TEST_F(UnifyingProbeTest, NoPairingsStillSwitchNotificationsOn) {
    auto spec = two_pairings();
    spec.slots = {};
    open_receiver(std::move(spec), kUnifyingPid);
    node->add_fault(sim::Fault{.key = sim::RequestKey::reg(0xFF, 0x80, kNotifications), .error_code = 0x03});
    LogCapture logs;
    auto result = probe();
    const auto& p = probed(result);
    EXPECT_TRUE(p.receiver.devices.empty());
    EXPECT_TRUE(p.complete);
    EXPECT_EQ(register_requests(0x80, kConnection).size(), 1U);
    EXPECT_TRUE(logs.contains("enable persistent wireless notifications failed", kUnifyingProbeTarget));
}

// A refusal and a missing answer take separate paths with their own log texts, but both allow
// exactly one retry and end the same way when that fails too.
TEST_F(UnifyingProbeTest, TheTriggerIsRetriedOnce) {
    struct Case {
        const char* what;
        bool drop;       // the trigger is not answered (else refused)
        unsigned times;  // attempts it applies to
        const char* first_log;
        const char* retry_log;  // nullptr: the retry succeeds
    };
    const Case cases[] = {
        {"refused once", false, 1, "trigger_device_arrival failed; retrying once", nullptr},
        {"unanswered once", true, 1, "trigger_device_arrival timed out; retrying once", nullptr},
        {"refused twice", false, 2, "trigger_device_arrival failed; retrying once",
         "trigger_device_arrival retry failed; receiver may report no devices"},
        {"unanswered twice", true, 2, "trigger_device_arrival timed out; retrying once",
         "trigger_device_arrival retry timed out; receiver may report no devices"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        open_receiver(two_pairings(), kUnifyingPid);
        // The fault matches only writes (0x80). The pairing count read of the same register must
        // still succeed, or the probe would end before any trigger. A times value of 1 lets the
        // retry through, and 2 uses up both attempts.
        sim::Fault fault{.key = sim::RequestKey::reg(0xFF, 0x80, kConnection), .times = c.times};
        if (c.drop) {
            fault.drop = true;
        } else {
            fault.error_code = 0x03;
        }
        node->add_fault(fault);
        LogCapture logs;
        auto result = probe();
        auto triggers = register_requests(0x80, kConnection);
        ASSERT_EQ(triggers.size(), 2U);
        // The pause starts when the first attempt ends: at once when refused, after 750 ms
        // unanswered (and the stack then holds the same header back for the late-reply window).
        if (c.drop) {
            EXPECT_GE(triggers[1] - triggers[0], kArrivalTriggerBudget + kArrivalRetryPause);
        } else {
            // Exact equality works because the clock is manual and a refusal arrives without any
            // simulated delay.
            EXPECT_EQ(triggers[1] - triggers[0], kArrivalRetryPause);
        }
        auto first = logs.find(c.first_log, kUnifyingProbeTarget);
        ASSERT_EQ(first.size(), 1U);
        if (c.drop) {
            EXPECT_EQ(*first[0].field("attempt_timeout"), "750ms");
        } else {
            EXPECT_NE(first[0].field("error"), nullptr);
        }
        if (c.retry_log == nullptr) {
            EXPECT_EQ(probed(result).receiver.devices.size(), 2U);
        } else {
            // The log speaks of a receiver that may report no devices, but the outcome is
            // unavailable and not an empty probed list.
            EXPECT_EQ(result.outcome, Outcome{Outcome::ArrivalUnavailable{}});
            EXPECT_TRUE(result.cache_updates.empty());
            EXPECT_EQ(logs.count(c.retry_log, kUnifyingProbeTarget), 1U);
        }
    }
}

// The first attempt's header stays reserved for the stack's late-reply window, so the retry
// waits before it goes out; its own 750 ms count from that send.
TEST_F(UnifyingProbeTest, TheRetryGetsItsWholeBudgetFromItsSend) {
    open_receiver(two_pairings(), kUnifyingPid);
    const auto trigger = sim::RequestKey::reg(0xFF, 0x80, kConnection);
    // The two faults are used up in order: the first drops attempt one, the second delays the
    // answer to attempt two by 700 ms. That is only 50 ms inside the 750 ms budget, so counting
    // the wait for the header against the retry would make it time out.
    node->add_fault(sim::Fault{.key = trigger, .times = 1, .drop = true});
    node->add_fault(sim::Fault{.key = trigger, .times = 1, .delay = 700ms});
    LogCapture logs;
    auto result = probe();
    ASSERT_EQ(register_requests(0x80, kConnection).size(), 2U);
    EXPECT_EQ(logs.count("trigger_device_arrival timed out; retrying once", kUnifyingProbeTarget), 1U);
    EXPECT_EQ(logs.count("trigger_device_arrival retry timed out; receiver may report no devices",
                         kUnifyingProbeTarget),
              0U);
    EXPECT_EQ(probed(result).receiver.devices.size(), 2U);
}

// The count is read before the uid and before the trigger, so whether it is refused or unanswered,
// nothing further is asked of the receiver and no cache update comes out.
TEST_F(UnifyingProbeTest, PairingCountFailuresEndTheProbe) {
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop);
        open_receiver(two_pairings(), kUnifyingPid);
        sim::Fault fault{.key = sim::RequestKey::reg(0xFF, 0x81, kConnection)};
        if (drop) {
            fault.drop = true;
        } else {
            fault.error_code = 0x02;
        }
        node->add_fault(fault);
        LogCapture logs;
        auto result = probe();
        EXPECT_EQ(result.outcome, Outcome{Outcome::PairingCountUnavailable{}});
        EXPECT_TRUE(result.cache_updates.empty());
        EXPECT_TRUE(register_requests(0x83, hidpp::kRegisterUnifyingPairing).empty());  // no uid read
        EXPECT_TRUE(register_requests(0x80, kConnection).empty());
        if (drop) {
            EXPECT_EQ(*logs.find("receiver pairing-count read timed out")[0].field("budget"), "750ms");
        } else {
            EXPECT_TRUE(logs.contains("receiver pairing-count read failed"));
        }
    }
}

TEST_F(UnifyingProbeTest, WithoutTheUidTheKeysUseTheProductId) {
    open_receiver(two_pairings(), kUnifyingPid);
    // The parameter 0x03 narrows the fault to the uid read, so reads of the same register with
    // other parameters still get their answers.
    node->add_fault(sim::Fault{.key = sim::RequestKey::reg(0xFF, 0x83, hidpp::kRegisterUnifyingPairing, {{0x03, 0, 0}}),
                               .drop = true});
    LogCapture logs;
    auto result = probe();
    const auto& p = probed(result);
    EXPECT_EQ(p.receiver.receiver_uid, "");
    ASSERT_EQ(result.cache_updates.size(), 2U);
    // The fallback is pid: with the product id in lower-case hex. Two receivers of the same
    // product would share these keys, hence the warning. The reported uid stays empty and is not
    // filled with the fallback.
    EXPECT_EQ(result.cache_updates[0].key, slot_key("pid:c52b", 1));
    EXPECT_EQ(result.cache_updates[1].key, slot_key("pid:c52b", 2));
    auto warn = logs.find("Unifying receiver UID unavailable; cache isolation may be degraded", kUnifyingProbeTarget);
    ASSERT_EQ(warn.size(), 1U);
    EXPECT_EQ(warn[0].level, log::Level::Warn);
}

// Slot 2 claims to be online but never answers. The probe has to give up within a budget, fall
// back on whatever the cache holds and leave that entry in place.
TEST_F(UnifyingProbeTest, ASlotProbeThatTimesOutKeepsItsCacheEntry) {
    struct Case {
        const char* what;
        std::optional<runtime::Duration> entry_age;  // none: no entry
        const char* budget;
    };
    // An entry of 10 s counts as fresh and gets the short budget, since good data is already at
    // hand. One of 30 s gets the same 3.5 s as no entry at all, yet its data is still used after
    // the timeout.
    const Case cases[] = {
        {"no entry", std::nullopt, "3.5s"},
        {"fresh entry", 10s, "750ms"},
        {"stale entry", 30s, "3.5s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto spec = two_pairings();
        spec.slots[1]->device = std::nullopt;  // slot 2 is online, but nothing answers for it
        // Silence is needed here, because an error reply would end the slot probe early and never
        // reach the budget.
        spec.offline_answer = sim::OfflineAnswer::Silence;
        open_receiver(std::move(spec), kUnifyingPid);
        // The cache belongs to the fixture, so an entry from an earlier case would otherwise still
        // be there for the next one.
        cache.clear();
        if (c.entry_age) {
            hid::ProbeCacheEntry entry;
            entry.probe.kind = DeviceKind::Trackball;
            entry.probe.marketing_name = "Cached Mouse";
            entry.battery = hid::BatteryFeatureKind{hid::BatteryFeatureKind::Kind::Unified, 4};  // read again
            // Relative to the current reading, because the probes of earlier cases have already
            // moved the clock.
            entry.probed_at = clock.now() - *c.entry_age;
            hid::insert_probe_cache_entry(cache, slot_key("A1B2C3D4", 2), entry);
        }
        LogCapture logs;
        auto result = probe();
        const auto& p = probed(result);
        ASSERT_EQ(p.receiver.devices.size(), 2U);
        // A touch and not a store: a timed-out probe learned nothing, so it must not overwrite the
        // entry. The update is the same even when there is no entry.
        EXPECT_EQ(result.cache_updates[1], CacheUpdate::touch(slot_key("A1B2C3D4", 2)));
        auto timed_out = logs.find("Unifying slot probe timed out; using cached data if available", kUnifyingProbeTarget);
        ASSERT_EQ(timed_out.size(), 1U);
        EXPECT_EQ(*timed_out[0].field("slot"), "2");
        EXPECT_EQ(*timed_out[0].field("budget"), c.budget);
        const auto& device = p.receiver.devices[1];
        if (c.entry_age) {
            EXPECT_EQ(device.kind, DeviceKind::Trackball);
            EXPECT_EQ(device.codename, "Cached Mouse");
        } else {
            EXPECT_EQ(device.kind, DeviceKind::Mouse);  // the announcement's
            EXPECT_EQ(device.codename, std::nullopt);
        }
        // The other slot is not held up.
        EXPECT_EQ(p.receiver.devices[0].slot, 1);
    }
}

TEST_F(UnifyingProbeTest, CodenameFromThePairingRegisterIsCappedAt14Bytes) {
    auto spec = two_pairings();
    auto bare = sim::mouse_profile();
    // With the name feature gone, the walk finds no name and the probe has to fall back to the
    // pairing register.
    std::erase_if(bare.features, [](const sim::FeatureSpec& f) { return f.id == sim::feature::kDeviceTypeAndName; });
    spec.slots[1]->device = bare;
    spec.slots[1]->name = text("ABCDEFGHIJKLMNOPQRST");
    // The register claims 20 bytes, but only the first 14 are taken, A to N.
    spec.slots[1]->name_length = 20;
    open_receiver(std::move(spec), kUnifyingPid);
    auto result = probe();
    EXPECT_EQ(probed(result).receiver.devices[1].codename, "ABCDEFGHIJKLMN");
}

TEST(UnifyingReceiverName, LightspeedOnlyForKnownKindThree) {
    EXPECT_EQ(unifying_receiver_name(0xC539), "Lightspeed Receiver");
    EXPECT_EQ(unifying_receiver_name(0xC547), "Lightspeed Receiver");
    // The plain name is the default, so a product id nobody knows, such as 0x1234, gets it too.
    for (std::uint16_t pid : {0xC52B, 0xC534, 0xC548, 0x1234}) EXPECT_EQ(unifying_receiver_name(pid), "Unifying Receiver") << pid;
}

}  // namespace
}  // namespace quilmet::device
