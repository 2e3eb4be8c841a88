// The Fn-lock set and read against simulated keyboards: the host each call carries, the state
// decoding and its checks, and the fallback to 0x40A2.

#include "quilmet/device/write/fn_lock.hpp"

#include "write_fixture.hpp"

namespace quilmet::device::write::test {
namespace {

using core::CoreError;
using Calls = std::vector<std::string>;

// The control feature is always present, so an empty list still gives a working keyboard that
// merely lacks the Fn features. Hosts count from 0, three in all, and a current_host of 0xFF
// stands for none known.
sim::DeviceSpec keyboard(std::vector<std::uint16_t> features, std::uint8_t current_host = 1) {
    sim::DeviceSpec d;
    d.features = {{sim::feature::kReprogControls5, 0, 0}};
    for (auto id : features) d.features.push_back({id, 0, 0});
    d.settings.hosts = {3, current_host};
    return d;
}

// Both are needed for a set that names its host: one tells the current host, the other takes the
// state.
const std::vector<std::uint16_t> kMultiHost{sim::feature::kHostsInfo, sim::feature::kFnInversionForMultiHostDevices};

class FnLockWrite : public WriteFixture {};

// A set first asks HostsInfo for the current host and then sends host and state together. Where no
// host can be learned, it sends 0xFF instead.
TEST_F(FnLockWrite, TheSetCarriesTheCurrentHost) {
    struct Case {
        const char* name;
        sim::DeviceSpec spec;
        bool on;
        std::string set;
    };
    auto short_hosts = keyboard(kMultiHost);
    short_hosts.reply_form = sim::Form::Short;  // HostsInfo's byte 3 then reads 0
    // The state byte is inverted: 00 turns the lock on and 01 turns it off. A short answer is not
    // treated as a missing host; its absent byte reads as 0, so host 0 is sent.
    const std::vector<Case> cases = {
        {"host 1, on", keyboard(kMultiHost), true, "40A3.1 01 00 00"},
        {"host 1, off", keyboard(kMultiHost), false, "40A3.1 01 01 00"},
        {"no current host", keyboard(kMultiHost, 0xFF), true, "40A3.1 FF 00 00"},
        {"no HostsInfo", keyboard({sim::feature::kFnInversionForMultiHostDevices}), true, "40A3.1 FF 00 00"},
        {"short HostsInfo answer", short_hosts, true, "40A3.1 00 00 00"},
    };
    for (const auto& c : cases) {
        open_direct(c.spec);
        logs.clear();
        auto out = run(set_device_fn_lock(target(), c.on));
        ASSERT_TRUE(out) << c.name << ": " << text(out.error());
        EXPECT_EQ(*out, (FnLockState{c.on, false})) << c.name;
        // Only the last feature call is compared, because the calls before it differ with the
        // presence of HostsInfo.
        EXPECT_EQ(feature_calls().back(), c.set) << c.name;
        auto written = logs.find("fn-lock written", "quilmet_device::write::fn_lock");
        ASSERT_EQ(written.size(), 1u) << c.name;
        EXPECT_EQ(*written[0].field("on"), c.on ? "true" : "false");
        EXPECT_EQ(*written[0].field("index"), "255");
    }
}

TEST_F(FnLockWrite, DefaultStateKeyboardsAreSetWithoutAHost) {
    auto spec = keyboard({sim::feature::kFnInversionWithDefaultState});
    // The default uses the same inversion as the state, so 0 here becomes true in the second
    // member of the expected result.
    spec.settings.fn_inversion.default_state = 0;
    open_paired(std::move(spec));
    auto out = run(set_device_fn_lock(target(), false));
    ASSERT_TRUE(out) << text(out.error());
    EXPECT_EQ(*out, (FnLockState{false, true}));
    // For 0x40A2 the state is the first parameter, with no host before it. Neither HostsInfo nor
    // the multi-host feature gets a call, though 0x40A3 is looked up once before the fallback.
    EXPECT_EQ(feature_calls(), (Calls{"40A2.1 01 00 00"}));
    EXPECT_EQ(count_calls("0000.0 40 A3"), 1u);
    EXPECT_EQ(*logs.find("fn-lock written")[0].field("index"), "2");
}

TEST_F(FnLockWrite, AnswersThatBreakTheRulesFailTheWrite) {
    struct Case {
        const char* name;
        sim::Bytes answer;  // 0x40A3 function 1: host, state, default
        bool on;
    };
    // State and default may only be 0 or 1, which rules out the first two rows. The third is well
    // formed but reports 1, off, after on was requested, so the device did not take the set.
    const std::vector<Case> cases = {
        {"state byte 2", {0x01, 0x02, 0x01}, true},
        {"default byte 2", {0x01, 0x00, 0x02}, true},
        {"the old state", {0x01, 0x01, 0x01}, true},
    };
    for (const auto& c : cases) {
        auto spec = keyboard(kMultiHost);
        spec.raw_answers[{sim::feature::kFnInversionForMultiHostDevices, 1}] = c.answer;
        open_direct(std::move(spec));
        logs.clear();
        auto out = run(set_device_fn_lock(target(), c.on));
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error(), CoreError(CoreError::UnsupportedResponse{core::HidppOperation::WriteFnLock, 0x40A3}))
            << c.name;
        EXPECT_FALSE(logs.contains("fn-lock written")) << c.name;
    }
}

// The fallback is for keyboards without 0x40A3. Any other failure on the way has to surface, or
// the write would go to the wrong feature or the wrong host.
TEST_F(FnLockWrite, OnlyAnAbsentMultiHostFeatureFallsBack) {
    open_direct(keyboard(kMultiHost));
    // Fails the lookup of 0x40A3 itself. The error must come back as it is, and 0x40A2 must not
    // even be looked up.
    node->add_fault({.key = sim::RequestKey::feature(0xFF, 0, 0, std::array<std::uint8_t, 3>{0x40, 0xA3, 0x00}),
                     .error_code = sim::kErrBusy});
    auto failed = run(set_device_fn_lock(target(), true));
    ASSERT_FALSE(failed);
    EXPECT_EQ(text(failed.error()), "HID++ feature error during ResolveFeature for feature 0x40a3: Busy");
    EXPECT_EQ(count_calls("0000.0 40 A2"), 0u);

    open_direct(keyboard(kMultiHost));
    // HostsInfo is present but fails. That is not the same as lacking it, so the write stops with
    // an error naming 0x1815 and does not go on with host 0xFF.
    add_fault(sim::feature::kHostsInfo, 0, sim::SettingFault::HardwareError);
    auto hosts = run(set_device_fn_lock(target(), true));
    ASSERT_FALSE(hosts);
    EXPECT_EQ(text(hosts.error()), "HID++ feature error during WriteFnLock for feature 0x1815: HwError");

    open_direct(keyboard({}));
    auto neither = run(set_device_fn_lock(target(), true));
    ASSERT_FALSE(neither);
    // With both features absent, the error names the last one tried.
    EXPECT_EQ(neither.error(), CoreError(CoreError::FeatureUnsupported{0x40A2}));
}

TEST_F(FnLockWrite, TheReadAsksForHost0xFFWithoutHostsInfo) {
    auto spec = keyboard(kMultiHost, 2);
    // Only the current host, number 2, has state 0. Reading on therefore proves that 0xFF reached
    // that host's state and not one of the others.
    spec.settings.fn_inversion.host_states = {1, 1, 0};
    open_direct(std::move(spec));
    auto out = run(read_device_fn_lock(target()));
    ASSERT_TRUE(out) << text(out.error());
    EXPECT_EQ(*out, (FnLockState{true, false}));
    EXPECT_EQ(feature_calls(), (Calls{"40A3.0 FF 00 00"}));
    EXPECT_EQ(count_calls("0000.0 18 15"), 0u);

    // The device stays open, so this second read meets the fault on a feature that has just
    // worked.
    add_fault(sim::feature::kFnInversionForMultiHostDevices, 0, sim::SettingFault::Undecodable);
    auto bad = run(read_device_fn_lock(target()));
    ASSERT_FALSE(bad);
    EXPECT_EQ(text(bad.error()), "HID++ unsupported response during ReadFnLock for feature 0x40a3");
}

// Background writes: the slot, the lease and the gate of one keyboard.
class FnLockBackgroundWrite : public WriteFixture {
protected:
    // Opened here because request needs a target, so each test starts with a device that has not
    // yet received any request.
    FnLockBackgroundWrite() { open_direct(keyboard(kMultiHost)); }

    // Each call draws a new generation from the slot, so the order in which requests are built
    // decides which one is newest, not the order in which they run.
    FnLockWriteRequest request(bool on) {
        return FnLockWriteRequest{target(), access, gate.second, slot, slot->next_generation(), on};
    }
    // Runs ready handlers until nothing is left to do for now.
    void settle() {
        // An io_context that runs out of work stays stopped until restart, so each round needs it
        // before poll. The fixed number of rounds lets this return while writes are still waiting
        // on a lock or a timer.
        for (int i = 0; i < 50; ++i) {
            ctx.restart();
            ctx.poll();
            std::this_thread::yield();
        }
    }

    ReceiverAccess access;
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate = runtime::make_device_io_gate();
    std::shared_ptr<FnLockWriteSlot> slot = std::make_shared<FnLockWriteSlot>();
};

TEST_F(FnLockBackgroundWrite, OnlyTheNewestOfQueuedWritesReachesTheDevice) {
    // Holding the slot's lock keeps both writes queued, so the older one finds out only after its
    // wait that a newer request exists.
    auto held = slot->lock->try_lock();
    ASSERT_TRUE(held);
    auto older = quilmet::testing::spawn(ctx, write_fn_lock_to_device(request(false)));
    auto newer = quilmet::testing::spawn(ctx, write_fn_lock_to_device(request(true)));
    settle();
    ASSERT_FALSE(older.ready());
    ASSERT_FALSE(newer.ready());
    const auto before = node->requests().size();
    held.reset();
    drive_until([&] { return older.ready() && newer.ready(); });
    // The older write ends without an error and without a set, so only one 40A3.1 call appears on
    // the device.
    EXPECT_TRUE(older.get().is<FnLockWriteOutcome::Superseded>());
    auto written = newer.get();
    ASSERT_TRUE(written.is<FnLockWriteOutcome::Written>());
    EXPECT_EQ(written.get_if<FnLockWriteOutcome::Written>()->state, (FnLockState{true, false}));
    EXPECT_EQ(count_calls("40A3.1"), 1u);
    EXPECT_EQ(feature_calls().back(), "40A3.1 01 00 00");
    EXPECT_GT(node->requests().size(), before);
    // Both leases went back.
    EXPECT_TRUE(try_acquire_receiver_access_shared(access));
    EXPECT_EQ(access.lock()->available_permits(), RECEIVER_ACCESS_PERMITS);
}

// The gate is closed before the write starts, yet the lease and the lock are still taken. Skipping
// has to give both back and send nothing.
TEST_F(FnLockBackgroundWrite, ASuspendedGateSkipsTheWriteAfterTheLease) {
    runtime::set_device_io_suspended(gate.first, true);
    auto out = run(write_fn_lock_to_device(request(true)));
    EXPECT_TRUE(out.is<FnLockWriteOutcome::Skipped>());
    EXPECT_TRUE(node->requests().empty());
    EXPECT_EQ(access.lock()->available_permits(), RECEIVER_ACCESS_PERMITS);
    EXPECT_TRUE(slot->lock->try_lock());
}

TEST_F(FnLockBackgroundWrite, TheDeadlineCoversTheLockWaitAndFreesTheLine) {
    auto held = slot->lock->try_lock();
    ASSERT_TRUE(held);
    auto out = quilmet::testing::spawn(ctx, write_fn_lock_to_device(request(true)));
    // The deadline has to be asleep on the clock before time is advanced; otherwise it would start
    // counting later and the exact limit below would be missed.
    drive_until([&] { return clock.sleeper_count() >= 1; });
    settle();
    // One millisecond short of the limit the write must still be waiting, and the last millisecond
    // ends it. Nothing was sent, because it never got the lock.
    clock.advance(kFnLockWriteTimeout - std::chrono::milliseconds(1));
    settle();
    ASSERT_FALSE(out.ready());
    clock.advance(std::chrono::milliseconds(1));
    drive_until([&] { return out.ready(); });
    EXPECT_TRUE(out.get().is<FnLockWriteOutcome::TimedOut>());
    EXPECT_TRUE(node->requests().empty());
    EXPECT_EQ(access.lock()->available_permits(), RECEIVER_ACCESS_PERMITS);
    // The abandoned write left the line: the lock is free once its holder lets go.
    held.reset();
    EXPECT_TRUE(slot->lock->try_lock());
}

TEST_F(FnLockBackgroundWrite, AFailedSetIsReturnedAndOnlyItsLeaseGoesBack) {
    // Function 1 is the set, so the lookups and the host query succeed and the failure comes at
    // the last step.
    add_fault(sim::feature::kFnInversionForMultiHostDevices, 1, sim::SettingFault::HardwareError);
    auto lease = try_acquire_receiver_access_shared(access);  // an unrelated reader
    ASSERT_TRUE(lease);
    auto out = run(write_fn_lock_to_device(request(true)));
    auto failed = out.get_if<FnLockWriteOutcome::Failed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(text(failed->error), "HID++ feature error during WriteFnLock for feature 0x40a3: HwError");
    // The reader still holds its permit, so one missing permit shows that the failed write
    // returned its own lease and no more than that.
    EXPECT_EQ(access.lock()->available_permits(), RECEIVER_ACCESS_PERMITS - 1);
}

}  // namespace
}  // namespace quilmet::device::write::test
