// Hardware targets and background writes against simulated devices on the manual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "quilmet/agent-core/hardware/writes.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/platform/sim/hidpp/sim_node.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/sim_node_transport.hpp"

namespace quilmet::agent_core::hardware {
namespace {

namespace sim = quilmet::platform::sim::hidpp;
using core::hid::DeviceRoute;
using namespace std::chrono_literals;

// Writes to this route log index 255, the same 0xFF under which the tests below address the
// simulated device.
const DeviceRoute kDirect = DeviceRoute::Direct{0x046D, 0xB034};
const DeviceRoute kBolt = DeviceRoute::Bolt{"QQQQ", 2};

// Has no wheel mode feature, which is what makes the wheel mode write further down end as
// unsupported.
sim::DeviceSpec mouse() {
    sim::DeviceSpec d;
    for (auto id : {sim::feature::kAdjustableDpi, sim::feature::kSmartShiftWheel}) d.features.push_back({id, 0, 0});
    d.dpi_list = {400, 0xE000 | 100, 12000};
    return d;
}

// One context per test, with the test in control of the gate, the clock and the device. The clock
// is the first member and so is destroyed last: the node refers to it without owning it.
class Hardware : public ::testing::Test {
protected:
    // The context gets the receiving end of the gate; the sending end stays here for suspend().
    Hardware() { context.device_io = gate.second; }

    // A direct device on a channel of its own, served by the inventory for `route` unless told not.
    std::shared_ptr<hidpp::HidppChannel> open(sim::DeviceSpec spec, const DeviceRoute& route = kDirect,
                                              bool serve = true) {
        // Each call replaces `node`, so faults, requests and advance() concern the device opened
        // last. The clock is wrapped in a shared_ptr with no owner, which keeps the node from
        // deleting a fixture member.
        node = std::make_shared<sim::SimNode>(std::move(spec),
                                              std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &clock));
        auto opened = hidpp::open_hidpp_raw_channel(quilmet::testing::SimNodeTransport::attach(node), nullptr, &clock);
        EXPECT_TRUE(opened);
        auto channel = std::move(opened).value();
        // The first served device is listed as "node1", a name the Fn-lock test relies on to take
        // it away and put it back.
        if (serve) context.inventory_channels->upsert_channel_routes(fmt::format("node{}", ++nodes_), {route}, channel);
        return channel;
    }
    // Preparing a write resolves its channel but takes no lease, so a job can be prepared while
    // hold_exclusive() has all the permits.
    WriteJob job(std::string_view label, const DeviceRoute& route = kDirect) {
        auto prepared = prepare_background_write(hardware_target_for_device(context, route), std::string(label));
        EXPECT_TRUE(prepared);
        return std::move(*prepared);
    }
    // Every permit of the receiver access, as pairing holds them.
    std::optional<runtime::SemaphorePermit> hold_exclusive() {
        // The permits go back when the returned value is destroyed or reset, which is how the
        // tests let a waiting writer go on.
        const auto& lock = context.receiver_access.lock();
        return lock->try_acquire(lock->available_permits());
    }
    void suspend(bool on) { runtime::set_device_io_suspended(gate.first, on); }
    // Waits (in real time, moving no clock) until the background threads have logged `n` records
    // with that message.
    void wait_for_log(std::string_view message, std::size_t n = 1) {
        // Gives up after 20000 sleeps of 1 ms, at least 20 s. The assertion then leaves only this
        // helper, and the calling test carries on.
        for (int i = 0; i < 20000 && logs.count(message) < n; ++i) std::this_thread::sleep_for(1ms);
        ASSERT_GE(logs.count(message), n) << message;
    }
    // The condition is evaluated many times and once more at the end, so it must be free of side
    // effects.
    void wait_until(const std::function<bool()>& done) {
        for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(done());
    }
    // Moving the clock wakes sleepers, but a delayed answer of the device goes out only through
    // deliver_due(), which has to come after the move to find it due.
    void advance(runtime::Duration by) {
        clock.advance(by);
        node->deliver_due();
    }

    quilmet::testing::ManualClock clock;
    quilmet::testing::LogCapture logs{"debug"};
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate = runtime::make_device_io_gate();
    HardwareContext context;
    std::shared_ptr<sim::SimNode> node;
    int nodes_ = 0;
};

// The published channel counts only if the inventory would choose it as well. When several entries
// serve the route, the one with the smallest generation wins.
TEST_F(Hardware, ResolutionFollowsThePublishedPairOnlyWhileTheInventoryStillServesIt) {
    // Opened without being listed in the fixture's inventory, since every case builds its own.
    const auto a = open(mouse(), kDirect, false);
    const auto b = open(mouse(), kDirect, false);
    // The two raw routes are equal but for their last text, so only that text can keep them from
    // matching.
    const DeviceRoute raw_a = DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:a"};
    const DeviceRoute raw_b = DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:b"};
    struct Case {
        const char* name;
        std::optional<std::pair<DeviceRoute, std::shared_ptr<hidpp::HidppChannel>>> published;
        std::vector<std::pair<DeviceRoute, std::shared_ptr<hidpp::HidppChannel>>> inventory;  // in generation order
        DeviceRoute target;
        std::shared_ptr<hidpp::HidppChannel> expected;  // null: NoInventoryChannel
    };
    // In the second case channel b is published, but a was listed first and has the smaller
    // generation, so a is expected. In the first case the order is reversed and b wins.
    const std::vector<Case> cases = {
        {"published and still current", std::pair{kBolt, b}, {{kBolt, b}, {kBolt, a}}, kBolt, b},
        {"published but another entry wins", std::pair{kBolt, b}, {{kBolt, a}, {kBolt, b}}, kBolt, a},
        {"published but replaced", std::pair{kBolt, b}, {{kBolt, a}}, kBolt, a},
        {"published for another route", std::pair{kDirect, b}, {{kBolt, a}}, kBolt, a},
        {"two entries: the smaller generation", std::nullopt, {{kBolt, a}, {kBolt, b}}, kBolt, a},
        {"Direct never matches Bolt", std::nullopt, {{kBolt, a}}, kDirect, nullptr},
        {"identity text differs", std::nullopt, {{raw_a, a}}, raw_b, nullptr},
    };
    for (const auto& c : cases) {
        // A new context per case, so no channel of the previous case is left to be found.
        HardwareContext ctx;
        ctx.device_io = gate.second;
        if (c.published) *ctx.capture_channel->write() = device::CaptureTarget{c.published->first, c.published->second};
        int key = 0;
        for (const auto& [route, channel] : c.inventory) {
            // The loop inserts n0 before n1, which gives the entries their generations in the
            // order of the table. Separate keys keep two channels for one route side by side.
            ctx.inventory_channels->upsert_channel_routes(fmt::format("n{}", key++), {route}, channel);
        }
        auto resolved = resolve_hardware_target(hardware_target_for_device(ctx, c.target));
        // A null channel in the table stands for a failed resolution, and its kind is checked too.
        if (!c.expected) {
            EXPECT_EQ(std::get<HardwareUnavailable>(resolved).kind, HardwareUnavailable::Kind::NoInventoryChannel)
                << c.name;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<ResolvedDevice>(resolved)) << c.name;
        EXPECT_EQ(std::get<ResolvedDevice>(resolved).channel, c.expected) << c.name;
        // The result carries the route that was asked for.
        EXPECT_EQ(std::get<ResolvedDevice>(resolved).route, c.target) << c.name;
    }
}

TEST_F(Hardware, AStarterThatCannotWriteLogsTheSkipAndStartsNothing) {
    // Nothing is open yet, so this one fails for want of a channel.
    start_dpi_write(hardware_target_for_device(context, kDirect), 1600);
    open(mouse());
    // The channel is there now, so the gate alone can be the reason for the second skip.
    suspend(true);
    toggle_smartshift_in_background(hardware_target_for_device(context, kDirect));
    // Both skips are logged by the calls themselves, which is why the test need not wait, and they
    // appear in call order.
    const auto skips = logs.find("background write skipped", kHardwareTarget);
    ASSERT_EQ(skips.size(), 2u);
    EXPECT_EQ(*skips[0].field("reason"), "no inventory channel");
    EXPECT_EQ(*skips[0].field("label"), "DPI write");
    EXPECT_EQ(*skips[1].field("reason"), "host device I/O suspended");
    EXPECT_EQ(*skips[1].field("route"), core::hid::fmt_device_route(kDirect));
    EXPECT_TRUE(node->requests().empty());
}

// The waiting time for the lease must not eat into the five seconds. The 60 s that pass below
// would have used them up many times over.
TEST_F(Hardware, AWriteWaitsForTheLeaseThenHasItsWholeFiveSeconds) {
    open(mouse());
    // The device answers its open a second late and never answers the feature lookup.
    node->add_fault({.key = sim::RequestKey::feature(0xFF, 0, 1), .times = 1, .delay = 1s});
    // With the lookup unanswered, the write can end only by running out of time.
    node->add_fault({.key = sim::RequestKey::feature(0xFF, 0, 0), .drop = true});
    auto pairing = hold_exclusive();
    // The job is prepared in the capture, on this thread and before the writer starts. `mutable`
    // lets the lambda move it out again.
    std::thread writer([w = job("DPI write")]() mutable { write_dpi_in_background(std::move(w), 1600); });
    clock.advance(60s);  // the writer waits on the lease and has armed no timer yet
    EXPECT_EQ(clock.sleeper_count(), 0u);
    // The writer gets its lease here, and its five seconds begin.
    pairing.reset();
    // The open's request is out: the deadline and the request's own time-out are armed.
    wait_until([&] { return !node->requests().empty() && clock.sleeper_count() >= 2; });
    advance(1s);  // the late answer; the lookup that follows never gets one
    wait_until([&] { return node->requests().size() >= 2; });
    // One second has gone by since the lease, so this stops 1 ns short of the deadline: 1 s + 4 s
    // - 1 ns. The next advance reaches exactly 5 s.
    advance(4s - 1ns);
    EXPECT_EQ(logs.count("DPI write timed out (device asleep/unresponsive)"), 0u);
    advance(1ns);
    writer.join();
    const auto timed_out = logs.find("DPI write timed out (device asleep/unresponsive)", kHardwareTarget);
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_EQ(*timed_out[0].field("index"), "255");
    // Running out of time has its own record and is not reported as a failure as well.
    EXPECT_FALSE(logs.contains("DPI write failed"));
}

TEST_F(Hardware, TheGateIsLookedAtAgainUnderTheLease) {
    open(mouse());
    auto pairing = hold_exclusive();
    std::thread writer([w = job("DPI write")]() mutable { write_dpi_in_background(std::move(w), 1600); });
    // The gate was open when the job was prepared and closes before the lease is free. Only a
    // second look after the lease is granted can stop this write.
    suspend(true);
    pairing.reset();
    writer.join();
    EXPECT_EQ(logs.count("host device I/O suspended — background write skipped", kHardwareTarget), 1u);
    // Even the request that opens the device must not have gone out.
    EXPECT_TRUE(node->requests().empty());
}

TEST_F(Hardware, WritesLogTheirSuccessRecords) {
    open(mouse());
    // Runs on the test's own thread; the device answers without the clock having to move.
    write_dpi_in_background(job("DPI write"), 1600);
    const auto dpi = logs.find("DPI written to device", kHardwareTarget);
    ASSERT_EQ(dpi.size(), 1u);
    EXPECT_EQ(*dpi[0].field("dpi"), "1600");
    EXPECT_EQ(*dpi[0].field("index"), "255");

    // Two toggles in a row show that each one starts from the device's current mode: ratchet
    // becomes free, then ratchet again.
    for (const char* mode : {"Free", "Ratchet"}) {  // the wheel starts in ratchet
        // Emptied for each round, so that the size check below counts this toggle alone.
        logs.clear();
        run_smartshift_toggle(job("SmartShift toggle"));
        const auto toggled = logs.find("SmartShift toggled", kHardwareTarget);
        ASSERT_EQ(toggled.size(), 1u) << mode;
        EXPECT_EQ(*toggled[0].field("mode"), mode);
    }

    logs.clear();
    // A missing feature is an outcome of its own with its own record, apart from a failed write.
    run_wheel_mode_write(job("wheel mode write"), device::write::WheelModeChange::Inversion{true});
    const auto unsupported = logs.find("native wheel mode unsupported", kHardwareTarget);
    ASSERT_EQ(unsupported.size(), 1u);
    EXPECT_EQ(*unsupported[0].field("feature"), "0x2121");
    EXPECT_EQ(*unsupported[0].field("change"), "Inversion(true)");
    EXPECT_FALSE(logs.contains("wheel mode write failed"));
}

TEST_F(Hardware, ATransientToggleErrorTwiceIsTheFailure) {
    open(mouse());
    // The fault must still be in place for the retry, since the test is about both attempts
    // failing.
    ASSERT_TRUE(node->with_device(0xFF, [](sim::DeviceModel& m) {
        m.spec().settings.faults.push_back({sim::feature::kSmartShiftWheel, 1, sim::SettingFault::Busy, 0});
    }));
    std::thread writer([w = job("SmartShift toggle")]() mutable { run_smartshift_toggle(std::move(w)); });
    wait_for_log("SmartShift toggle hit a transient error; retrying once");
    // The log record alone is not enough to go on: it may appear before the pause has armed its
    // timer. Advancing too early would start the pause from the later time, and the writer would
    // then never wake.
    clock.wait_for_sleepers(2);  // the retry's pause beside the deadline
    clock.advance(50ms);
    writer.join();
    // One retry and no more; the second Busy error becomes the failure.
    EXPECT_EQ(logs.count("SmartShift toggle hit a transient error; retrying once"), 1u);
    const auto failed = logs.find("SmartShift toggle failed", kHardwareTarget);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].field("error")->find("Busy"), std::string::npos);
}

TEST_F(Hardware, OnlyTheNewestOfQueuedFnLockWritesReachesTheDevice) {
    sim::DeviceSpec keyboard;
    keyboard.features = {{sim::feature::kFnInversionWithDefaultState, 0, 0}};
    const auto channel = open(keyboard);
    // Stamps 1 and 2 for one route text, shared by Bolt and Unifying routes with that text.
    auto first = context.fn_lock_writes->device_write_generation(kBolt);
    // Generations are counted by route text and not by kind of route, so this call continues the
    // count begun for the Bolt route and gets the same slot.
    auto second = context.fn_lock_writes->device_write_generation(DeviceRoute::Unifying{"QQQQ", 2});
    EXPECT_EQ(first.generation, 1u);
    EXPECT_EQ(second.generation, 2u);
    EXPECT_EQ(first.slot, second.slot);

    auto slot = context.fn_lock_writes->device_write_generation(kDirect).slot;
    // Holding the slot's lock makes the writes below queue up. Without it, the first could reach
    // the device before a newer one exists.
    auto held = slot->lock->try_lock();
    ASSERT_TRUE(held);
    // Of the four writes, the first two are superseded, the third finds no channel and the last is
    // the one written.
    write_fn_lock(context, kDirect, true);
    write_fn_lock(context, kDirect, false);
    // Unlists the device for the next call only; it is put back under the same name afterwards.
    context.inventory_channels->remove_channel_routes("node1");
    write_fn_lock(context, kDirect, true);  // skipped, but it still supersedes
    context.inventory_channels->upsert_channel_routes("node1", {kDirect}, channel);
    write_fn_lock(context, kDirect, true);
    EXPECT_EQ(logs.count("background write skipped"), 1u);
    held.reset();
    // Waits for both superseded writes and the successful one, so all three queued threads are
    // accounted for before the count is checked.
    wait_for_log("Fn-lock write superseded by a newer one", 2);
    wait_for_log("Fn-lock written");
    EXPECT_EQ(logs.count("Fn-lock written"), 1u);
    // The second write asked for false, so "true" shows that the order of the requests decided.
    EXPECT_EQ(*logs.find("Fn-lock written")[0].field("on"), "true");
}

TEST_F(Hardware, AVolatileReapplyRunsEveryStepItHasUnderOneLease) {
    sim::DeviceSpec no_dpi;
    no_dpi.features = {{sim::feature::kSmartShiftWheel, 0, 0}};
    open(no_dpi);
    auto reapply = [&](std::optional<std::uint16_t> dpi, std::optional<core::SmartShiftStatus> smartshift,
                       bool suspended = false) {
        // Prepared before the gate may close, since a closed gate would already fail the
        // preparation and the reapply itself would never run.
        auto prepared = job("volatile reapply");
        suspend(suspended);
        // Logs and requests are cleared after preparing, so the checks see the reapply alone.
        logs.clear();
        node->clear_requests();
        run_volatile_reapply(VolatileReapplyJob{prepared.device_io, prepared.device, prepared.receiver_access,
                                                std::nullopt, dpi, prepared.index, smartshift});
        // The lease is back whatever happened.
        EXPECT_TRUE(hold_exclusive());
    };

    // With neither a DPI nor a SmartShift setting there is no step to run and the device hears
    // nothing.
    reapply(std::nullopt, std::nullopt);
    EXPECT_TRUE(node->requests().empty());

    // The DPI step fails (no DPI feature); the SmartShift step still runs and finds the device as
    // configured (ratchet, threshold 16).
    const core::SmartShiftStatus as_device{core::SmartShiftWheelMode::Ratchet,
                                           core::SmartShiftFeatureMode::threshold(*core::SmartShiftThreshold::create(16)),
                                           std::nullopt};
    // The failed DPI step must not end the job: the SmartShift records below come from the step
    // after it.
    reapply(1600, as_device);
    EXPECT_EQ(logs.count("DPI write failed", kHardwareTarget), 1u);
    EXPECT_EQ(logs.count("SmartShift already matches config; skipping write"), 1u);
    EXPECT_FALSE(logs.contains("wrote SmartShift config"));
    // Logged although nothing was sent, because a device that already matches counts as success.
    // This record alone is therefore no proof of a write.
    EXPECT_EQ(logs.count("SmartShift config written", kHardwareTarget), 1u);

    reapply(1600, as_device, /*suspended=*/true);
    EXPECT_EQ(logs.count("host device I/O suspended — volatile reapply skipped", kHardwareTarget), 1u);
    // The skip is the only record, so neither of the two steps was begun.
    EXPECT_EQ(logs.records().size(), 1u);
    EXPECT_TRUE(node->requests().empty());
}

TEST_F(Hardware, ARescanRequestIsAHintThatNeverWaits) {
    request_receiver_rescan(context);  // no watcher: nothing
    // Room for a single hint, so that a second request meets a full channel.
    auto [tx, rx] = runtime::channel<std::monostate>(1);
    *context.inventory_refresh->write() = tx;
    request_receiver_rescan(context);
    request_receiver_rescan(context);  // full: dropped
    // Two requests leave one message: a rescan already waiting covers the later request too.
    EXPECT_TRUE(rx.try_recv());
    EXPECT_FALSE(rx.try_recv());
    try {
        // The exception unwinds through the write guard, and that is what poisons the handle.
        auto poisoning = context.inventory_refresh->write();
        throw std::runtime_error("poison");
    } catch (const std::runtime_error&) {
    }
    // The channel is empty again and could take a hint, so it is the poisoned handle that stops
    // this request.
    request_receiver_rescan(context);
    EXPECT_EQ(logs.count("inventory refresh handle poisoned — receiver rescan skipped"), 1u);
    EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace quilmet::agent_core::hardware
