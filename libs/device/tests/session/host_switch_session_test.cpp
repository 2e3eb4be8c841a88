// Host-switch sessions against a simulated keyboard on its channel: the ends a session can take
// (a press, a stop, a lost channel or stop signal), what it gives back at each, and the failures
// before it links.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture_session_fixture.hpp"
#include "quilmet/device/session/host_switch_session.hpp"

namespace quilmet::device {
namespace {

using testing::kDirect;
namespace sim = testing::sim;
using Outcome = HostSwitchOutcome;

// Runs run_host_switch_session() against a keyboard and checks which alternative of the outcome it
// ends with. Ended means that the keys went back to the keyboard, RestorePending carries a restore
// for someone else to finish, and Failed means that it did not link. begin() spawns the session on
// whatever is in the route table, start() opens a keyboard and registers it first. Tests then wait
// for linked(), cause one event and compare the outcome with the reporting state in the device
// model.
const core::hid::DeviceRoute kRoute = core::hid::DeviceRoute::Direct{0x046D, 0xB35B};

// Three of the four controls are host keys: 0x00D1 and 0x00D2 by control id, for hosts 0 and 1,
// and 0x0050 by task id. 0x00C7 can be diverted but names no host, so it shows whether the session
// keeps its hands off other keys.
sim::DeviceSpec keyboard(bool reprog = true) {
    sim::DeviceSpec k;
    if (reprog) k.features = {{sim::feature::kReprogControls5, 0, 6}};
    k.controls = {{0x00C7, 0, 0x20, 0, 0, 0, 0},
                  {0x00D1, 0, 0x20, 0, 0, 0, 0},
                  {0x00D2, 0, 0x20, 0, 0, 0, 0},
                  {0x0050, 0x00B0, 0x00, 0, 0, 0, 0x04}};  // host 2 by task id, analytics only
    return k;
}

class HostSwitchSession : public testing::CaptureSessionTest {
protected:
    void start(sim::DeviceSpec spec = keyboard()) {
        open_direct(std::move(spec));
        table->upsert_channel_routes("node", {kRoute}, channel);
        begin();
    }
    // Kept apart from start() so that a test can leave the route out, suspend I/O or add a fault
    // before the session exists. The sender is stored in the fixture because letting it go would
    // itself be read as a lost stop signal.
    void begin() {
        auto [tx, rx] = runtime::oneshot<std::uint8_t>();
        host_stop.emplace(std::move(tx));
        outcome = quilmet::testing::spawn(ctx, run_host_switch_session(kRoute, table, gate.second, std::move(rx)));
    }
    bool linked() { return logs.contains("host switch link active", kHostSwitchTarget); }
    bool analytics_on(std::uint16_t cid) {
        bool on = false;
        node->with_device(kDirect, [&](sim::DeviceModel& m) { on = m.spec().reprog.reporting_of(cid).analytics_key_events; });
        return on;
    }
    bool taken_over() { return diverted(0x00D1) && diverted(0x00D2) && analytics_on(0x0050); }
    // Not the opposite of taken_over(): with some keys taken and others not, both are false, so a
    // half-finished takeover or restore fails either check.
    bool given_back() { return !diverted(0x00D1) && !diverted(0x00D2) && !analytics_on(0x0050); }
    Outcome end() {
        EXPECT_TRUE(run_until([&] { return outcome.ready(); }));
        return outcome.get();
    }
    // Returns a reference into the outcome, which callers pass as a temporary. They have to copy
    // the result within the same statement, as `const auto x = as<V>(end())` does. With the wrong
    // alternative std::get throws and ends the test.
    template <class V>
    static const V& as(const Outcome& o) {
        EXPECT_TRUE(std::holds_alternative<V>(o.value));
        return std::get<V>(o.value);
    }

    std::optional<HostSwitchStopSender> host_stop;
    quilmet::testing::Spawned<Outcome> outcome;
};

TEST_F(HostSwitchSession, APressGivesTheKeysBackThenEndsWithItsHost) {
    struct Case {
        const char* name;
        std::uint16_t cid;
        std::uint8_t host;
    };
    // One key of each kind: 0x00D2 reports through diversion and stands for host 1, 0x0050 reports
    // through analytics and stands for host 2.
    for (const Case& c : {Case{"diverted", 0x00D2, 1}, Case{"analytics", 0x0050, 2}}) {
        SCOPED_TRACE(c.name);
        logs.clear();
        start();
        ASSERT_TRUE(run_until([&] { return linked(); }));
        EXPECT_EQ(*logs.find("host switch link active").at(0).field("controls"), "3");
        EXPECT_TRUE(taken_over());
        EXPECT_FALSE(diverted(0x00C7));
        settle();
        node->press_control(kDirect, c.cid);
        const auto ended = as<Outcome::Ended>(end());
        EXPECT_TRUE(ended.pressed);
        EXPECT_EQ(ended.host, c.host);
        // The keys are back by the time the outcome is ready, so whoever acts on the press can
        // move the keyboard to the other host without leaving keys diverted.
        EXPECT_TRUE(given_back());
        // The session also has to take its listener off the channel, which lives on after it.
        EXPECT_EQ(channel->listeners()->size(), 0u);
        TearDown();
    }
}

TEST_F(HostSwitchSession, AStopWhileCurrentGivesBackAndEnds) {
    start();
    ASSERT_TRUE(run_until([&] { return linked(); }));
    settle();
    // Suspended and resumed while linked: the session keeps watching and writes nothing.
    node->clear_requests();
    set_device_io_suspended(gate.first, true);
    settle();
    set_device_io_suspended(gate.first, false);
    settle();
    EXPECT_FALSE(outcome.ready());
    EXPECT_TRUE(node->requests().empty());
    // The value 0 is the regular stop. Another test shows that 1 is treated like a dropped sender.
    EXPECT_TRUE(std::move(*host_stop).send(0));
    const auto ended = as<Outcome::Ended>(end());
    EXPECT_FALSE(ended.pressed);
    EXPECT_TRUE(given_back());
}

TEST_F(HostSwitchSession, AStopWhileSuspendedLeavesTheGiveBackPending) {
    start();
    ASSERT_TRUE(run_until([&] { return linked(); }));
    settle();
    node->clear_requests();
    set_device_io_suspended(gate.first, true);
    settle();
    // The same stop as in the test before, but the gate is closed, so the writes cannot be made
    // and the session returns the restore without waiting for I/O to resume.
    EXPECT_TRUE(std::move(*host_stop).send(0));
    const auto pending = as<Outcome::RestorePending>(end());
    EXPECT_FALSE(pending.pressed);
    EXPECT_TRUE(pending.restore.force);  // the session knew its channel current
    // All three keys are in the restore, as none of them was given back.
    EXPECT_EQ(pending.restore.controls.size(), 3u);
    EXPECT_TRUE(node->requests().empty());
    EXPECT_TRUE(taken_over());
}

TEST_F(HostSwitchSession, ALostStopSignalLeavesTheKeysToTheWatcher) {
    for (bool drop : {true, false}) {
        SCOPED_TRACE(drop ? "dropped" : "value 1");
        start();
        ASSERT_TRUE(run_until([&] { return linked(); }));
        settle();
        // Both ways of losing the signal must end alike: the sender goes without a word, or it
        // sends something other than 0.
        if (drop) {
            host_stop.reset();
        } else {
            EXPECT_TRUE(std::move(*host_stop).send(1));
        }
        // Lost: the session's channel still serves the route, so the unforced restore waits.
        const auto pending = as<Outcome::RestorePending>(end());
        EXPECT_FALSE(pending.pressed);
        EXPECT_FALSE(pending.restore.force);
        EXPECT_TRUE(taken_over());
        TearDown();
        logs.clear();
    }
}

TEST_F(HostSwitchSession, ARemovedChannelEndsTheSessionAsLost) {
    start();
    ASSERT_TRUE(run_until([&] { return linked(); }));
    settle();
    node->clear_requests();
    table->remove_channel_routes("node");
    const auto pending = as<Outcome::RestorePending>(end());
    EXPECT_TRUE(logs.contains("inventory replaced or removed host-switch channel", kHostSwitchTarget));
    // Not forced, as the session no longer knew its channel to be the current one.
    EXPECT_FALSE(pending.restore.force);
    EXPECT_TRUE(node->requests().empty());
}

TEST_F(HostSwitchSession, FailuresBeforeTheLink) {
    struct Case {
        const char* name;
        sim::DeviceSpec spec;
        bool suspended;
        bool routed;
        const char* error;
    };
    auto no_keys = keyboard();
    // 0x00C7 is no host key. 0x00D3 is one by its control id, but it has neither the divert flag
    // nor the analytics flag, so there is no way to hear of its presses.
    no_keys.controls = {{0x00C7, 0, 0x20, 0, 0, 0, 0}, {0x00D3, 0, 0x00, 0, 0, 0, 0}};
    const std::vector<Case> cases{
        {"suspended", keyboard(), true, true, "HID transport error"},
        {"no channel", keyboard(), false, false, "configured keyboard is not connected"},
        {"no 0x1b04", keyboard(false), false, true, "keyboard exposes no reportable host switch controls"},
        {"no host keys", no_keys, false, true, "keyboard exposes no reportable host switch controls"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_direct(c.spec);
        if (c.routed) table->upsert_channel_routes("node", {kRoute}, channel);
        set_device_io_suspended(gate.first, c.suspended);
        begin();
        const auto failed = as<Outcome::Failed>(end());
        EXPECT_EQ(fmt::format("{}", failed.error), c.error);
        EXPECT_FALSE(failed.restore);
        // Function 3 is the one that changes a control's reporting. Reads are allowed here, since
        // the last two cases have to ask the keyboard before they can fail.
        for (const auto& r : node->requests()) EXPECT_NE(r.bytes[3] >> 4, 3) << "nothing is written";
        if (c.suspended) {
            EXPECT_TRUE(node->requests().empty());
        }
        // The table and the gate are shared by all cases. The first case is routed and suspended,
        // and the second expects neither, so both are put back here.
        table->remove_channel_routes("node");
        set_device_io_suspended(gate.first, false);
        TearDown();
    }
}

TEST_F(HostSwitchSession, AFailedDiscoveryGivesBackWhatItChanged) {
    open_direct(keyboard());
    // Three parameter bytes match both the analytics write of 0x0050 and its later restore,
    // because the two differ in the sixth byte alone. With .times = 1 the takeover fails and the
    // restore gets through.
    node->add_fault({.key = sim::RequestKey::feature(kDirect, 1, 3, std::array<std::uint8_t, 3>{0x00, 0x50, 0x00}),
                     .times = 1, .error_code = 4});
    table->upsert_channel_routes("node", {kRoute}, channel);
    begin();
    const auto failed = as<Outcome::Failed>(end());
    EXPECT_EQ(fmt::format("{}", failed.error), "HID++ protocol error: enabling host control analytics: Feature(HwError)");
    EXPECT_FALSE(failed.restore);  // the three recorded keys went back
    // 0x00D1 and 0x00D2 were already diverted when the third key failed, so this checks a real
    // restore of both.
    EXPECT_TRUE(given_back());
    EXPECT_FALSE(linked());
}

}  // namespace
}  // namespace quilmet::device
