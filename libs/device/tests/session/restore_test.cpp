// The capture restore against a simulated mouse: when it writes, what it writes, and when the
// value comes back for a later attempt.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../sim_device.hpp"
#include "quilmet/device/session/restore.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::device {
namespace {

using testing::kDirect;
namespace sim = testing::sim;

// Calls the restore directly, with no session running, on a device whose controls start out
// diverted. A test builds a restore value, runs the coroutine on it and reads two results: the
// requests the node got and the returned optional. An empty optional means the work is done, a
// filled one is the value to try again. Whether anything is written depends on the force flag and
// on the channel the table holds for the route. The last test covers the wait for that channel to
// go.
const core::hid::DeviceRoute kRoute = core::hid::DeviceRoute::Direct{0x046D, 0xB034};

// Gives the wait a bool result for the run and spawn helpers to return. The route is held by value
// in the coroutine, but the table and channel are plain pointers and must outlive it.
asio::awaitable<bool> replaced(const ChannelRouteTable* table, core::hid::DeviceRoute route,
                               const hidpp::HidppChannel* channel) {
    co_await wait_channel_replaced(*table, std::move(route), channel);
    co_return true;
}

class Restoring : public testing::SimDeviceTest {
protected:
    void SetUp() override {
        sim::DeviceSpec mouse;
        mouse.features = {{sim::feature::kReprogControls5, 0, 6}, {sim::feature::kThumbwheel, 0, 0}};
        for (std::uint16_t cid : {0x0052, 0x0053, 0x0056}) mouse.controls.push_back({cid, 0, 0x20, 0, 0, 0, 0x01});
        // Divert and raw XY start on, so a control that reads off afterwards was really written.
        for (std::uint16_t cid : {0x0052, 0x0053, 0x0056}) mouse.reprog.reporting[cid] = {.divert = true, .raw_xy = true};
        open_direct(std::move(mouse));
        table.upsert_channel_routes("node", {kRoute}, channel);
    }
    CaptureRestore value(std::vector<std::uint16_t> cids, bool wheel) {
        CaptureRestore r;
        if (!cids.empty()) {
            r.records.emplace();
            for (auto cid : cids) {
                ControlReporting read;
                read.cid = cid;
                // The remap must survive the restore: its write carries 00 53, the flags 22, then
                // 00 52, where an unmapped control has 00 00.
                if (cid == 0x0053) read.remap = 0x0052;
                r.records->push_back({read, cid});
            }
        }
        r.reprog_controls_index = index_of(sim::feature::kReprogControls5);
        r.thumbwheel = wheel;
        r.thumbwheel_index = index_of(sim::feature::kThumbwheel);
        r.route = kRoute;
        r.session_channel = channel;
        return r;
    }
    std::optional<CaptureRestore> restore(CaptureRestore r) { return run(restore_captured_controls(std::move(r), table)); }
    // Each request with the software id masked: "feature fn params..." of its first six parameters.
    std::vector<std::string> writes() {
        std::vector<std::string> out;
        for (auto& b : take_requests()) {
            // Reads ten bytes of each request, so it suits long reports only. It lists every
            // request, not just writes, and taking them clears the log for the next call.
            out.push_back(fmt::format("{:02X} {:X} {:02X}", b[2], b[3] >> 4, fmt::join(b.begin() + 4, b.begin() + 10, " ")));
        }
        return out;
    }

    ChannelRouteTable table;
};

TEST_F(Restoring, WritesEveryControlBackThenTheWheel) {
    auto r = value({0x0052, 0x0053}, true);
    r.force = true;
    EXPECT_FALSE(restore(r).has_value());
    const auto reprog = index_of(sim::feature::kReprogControls5);
    const auto wheel = index_of(sim::feature::kThumbwheel);
    EXPECT_EQ(writes(), (std::vector<std::string>{fmt::format("{:02X} 3 00 52 22 00 00 00", reprog),
                                                  fmt::format("{:02X} 3 00 53 22 00 52 00", reprog),
                                                  fmt::format("{:02X} 2 00 00 00 00 00 00", wheel)}));
    node->with_device(kDirect, [](sim::DeviceModel& m) {
        EXPECT_FALSE(m.spec().reprog.reporting_of(0x0052).divert);
        EXPECT_FALSE(m.spec().reprog.reporting_of(0x0052).raw_xy);
    });
}

TEST_F(Restoring, WhenItDoesNotWrite) {
    quilmet::testing::LogCapture logs;
    // On the session's own channel without force: the session is still there to do it.
    auto r = value({0x0052}, false);
    EXPECT_TRUE(restore(r).has_value());
    // The device is away.
    table.remove_channel_routes("node");
    // Force is now set, so the missing route alone holds the write back. The first call worked on
    // a copy, which leaves r whole for this one.
    r.force = true;
    EXPECT_TRUE(restore(r).has_value());
    EXPECT_TRUE(writes().empty());
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(Restoring, AFailedWriteKeepsTheWholeValue) {
    quilmet::testing::LogCapture logs;
    const auto reprog = index_of(sim::feature::kReprogControls5);
    node->add_fault({.key = sim::RequestKey::feature(kDirect, reprog, 3, std::array<std::uint8_t, 3>{0x00, 0x53, 0x22}),
                     .error_code = 4});
    auto r = value({0x0052, 0x0053, 0x0056}, false);
    r.force = true;
    auto back = restore(r);
    ASSERT_TRUE(back.has_value());
    // All three records come back, including the two that were written, so a later attempt repeats
    // those. The refusal for 0x0053 did not stop 0x0056 either, hence three writes.
    EXPECT_EQ(back->records->size(), 3u);
    EXPECT_EQ(writes().size(), 3u);
    auto warnings = logs.find("failed to restore control mapping", kCaptureRestoreTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("control"), "captured control");
    EXPECT_EQ(*warnings[0].field("error"), "a HID++2.0 feature returned an error");
}

TEST_F(Restoring, ARemovedSessionChannelIsWrittenOnTheNewOne) {
    // The session's channel went (the weak reference is empty): the route's channel now is used.
    auto r = value({}, true);
    r.session_channel.reset();
    // Force is not set here: it matters only while the route still leads to the session's own
    // channel. With no controls in the value, the one write is the wheel's.
    EXPECT_FALSE(restore(r).has_value());
    EXPECT_EQ(writes().size(), 1u);
}

TEST_F(Restoring, TheUnregisteringStepForcesUnlessTheChannelWasLost) {
    struct Listener final : hidpp::EventListener {
        void on_report(const hidpp::HidppMessage&, bool) override {}
    };
    for (bool lost : {false, true}) {
        auto token = hidpp::register_listener(*channel, std::make_shared<Listener>());
        const auto before = channel->listeners()->size();
        auto rest = run(restore_and_unregister_capture(value({0x0052}, false), table, lost, channel->listeners(), token.id()));
        EXPECT_EQ(rest.has_value(), lost);  // lost: the session channel still serves, so no write
        EXPECT_EQ(writes().size(), lost ? 0u : 1u);
        // The listener goes in both cases, even when the restore is handed back. The token is
        // still alive here, so the lower count comes from the call itself.
        EXPECT_EQ(channel->listeners()->size(), before - 1);
    }
}

TEST_F(Restoring, WaitChannelReplacedEndsOnTheChangeThatDropsThePair) {
    // This route is not in the table, so the wait ends at once without a change.
    EXPECT_TRUE(run(replaced(&table, core::hid::DeviceRoute::Bolt{"U", 1}, channel.get())));
    auto done = quilmet::testing::spawn(ctx, replaced(&table, kRoute, channel.get()));
    ctx.restart();
    ctx.poll();
    // A change to another route, even one on the same channel, must leave the wait running,
    // because kRoute still leads to that channel.
    table.upsert_channel_routes("other", {core::hid::DeviceRoute::Bolt{"U", 1}}, channel);
    ctx.restart();
    ctx.poll();
    EXPECT_FALSE(done.ready());
    table.remove_channel_routes("node");
    ctx.restart();
    ctx.poll();
    EXPECT_TRUE(done.ready());
}

}  // namespace
}  // namespace quilmet::device
