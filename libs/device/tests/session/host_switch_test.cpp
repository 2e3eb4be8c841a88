// The host-switch steps: the error texts, the step deadline, the Easy-Switch listener, the
// discovery that takes the keys over and the restore that gives them back, on a simulated
// keyboard and the manual clock.

#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../sim_device.hpp"
#include "quilmet/device/session/host_switch.hpp"
#include "quilmet/hidpp/reprog_controls.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::device {
namespace {

using namespace std::chrono_literals;
using testing::kDirect;
namespace sim = testing::sim;
using E = HostSwitchError;

// Tests the parts a host-switch session is built from, each on its own. host_switch_step_timeout()
// wraps a single request with a deadline and a name for its error. discover_host_controls() finds
// the host keys, records how each one reported and takes it over, and HostSwitchListener turns
// their reports into host numbers. restore_host_switch_controls() writes the recorded state back
// and returns what is still owed. The tests compare the exact function 3 writes, since their order
// and bytes decide how the keyboard is left.
const core::hid::DeviceRoute kRoute = core::hid::DeviceRoute::Direct{0x046D, 0xB034};

// The display text of a transport error hides its cause, while the debug text keeps it: suspended
// I/O shows as "HID transport error" in one and with its full message in the other.
TEST(HostSwitchError, DisplayAndDebugTexts) {
    struct Case {
        HostSwitchError error;
        const char* display;
        const char* debug;
    };
    const std::vector<Case> cases{
        {E::Hid{hid::NodeIoError::backend("host device I/O is suspended")}, "HID transport error",
         "Hid(Backend(\"host device I/O is suspended\"))"},
        {E::KeyboardNotFound{}, "configured keyboard is not connected", "KeyboardNotFound"},
        {E::TargetNotFound{}, "configured linked device is not connected", "TargetNotFound"},
        {E::Hidpp{"ChangeHost is unsupported"}, "HID++ protocol error: ChangeHost is unsupported",
         "Hidpp(\"ChangeHost is unsupported\")"},
        {E::TimedOut{"writing current host"}, "HID++ operation timed out while writing current host",
         "TimedOut { operation: \"writing current host\" }"},
        {E::UnsupportedKeyboard{}, "keyboard exposes no reportable host switch controls", "UnsupportedKeyboard"},
        {E::HostSlotEmpty{2}, "host 2 is not paired on this device", "HostSlotEmpty { host: 2 }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
    }
}

// Control ids 0x00D1 to 0x00D3 and task ids 0x00AE to 0x00B0 both stand for hosts 0 to 2. 0x00D3
// with task 0x00AE gives 2, where the task alone would give 0. The last two checks use the ids
// just outside both ranges.
TEST(EasySwitchKeys, TheControlIdWinsOverTheTaskId) {
    EXPECT_EQ(easy_switch_host(0x00D1, 0), 0);
    EXPECT_EQ(easy_switch_host(0x00D3, 0x00AE), 2);
    EXPECT_EQ(easy_switch_host(0x0050, 0x00AF), 1);
    EXPECT_EQ(easy_switch_host(0x00D0, 0x00B1), std::nullopt);
    EXPECT_EQ(easy_switch_host(0x00D4, 0x00AD), std::nullopt);
}

// Software id 0 marks a message that the device sent by itself. The default feature index 4 is the
// one the listener under test is built with.
hidpp::HidppMessage notification(std::uint8_t dev, std::uint8_t function, std::array<std::uint8_t, 16> p,
                                 std::uint8_t feature = 4) {
    return hidpp::V20Message::make_long({dev, feature, function, 0}, p).to_hidpp();
}

TEST(HostSwitchListener, TheFirstListedControlWins) {
    auto [tx, rx] = runtime::unbounded_channel<std::uint8_t>();
    // The key for host 1 is deliberately listed before the one for host 0, so that the order of
    // the list and the order in the report disagree.
    std::vector<HostSwitchControl> controls{{{}, 0x00D2, false, 1}, {{}, 0x00D1, false, 0}, {{}, 0x00AE, true, 2}};
    HostSwitchListener listener(controls, std::move(tx), 2, 4);
    // Empties the queue on each call, so every check sees what was sent since the one before.
    // Comparing the whole list also catches a second send for the same report.
    const auto sent = [&rx = rx] {
        std::vector<std::uint8_t> out;
        while (auto v = rx.try_recv()) out.push_back(*v);
        return out;
    };
    // Two Easy-Switch keys in one report: the list's order decides, not the report's.
    listener.match_host_switch_control(notification(2, 0, {0x00, 0xD1, 0x00, 0xD2}), false);
    EXPECT_EQ(sent(), std::vector<std::uint8_t>{1});
    // An analytics entry counts whatever its event byte (0: released).
    listener.match_host_switch_control(notification(2, 2, {0x00, 0x50, 0x01, 0x00, 0xAE, 0x00}), false);
    EXPECT_EQ(sent(), std::vector<std::uint8_t>{2});
    // A reply, another device on the receiver, another feature, raw movement, an empty report.
    listener.match_host_switch_control(notification(2, 0, {0x00, 0xD1}), true);
    listener.match_host_switch_control(notification(3, 0, {0x00, 0xD1}), false);
    listener.match_host_switch_control(notification(2, 0, {0x00, 0xD1}, 5), false);
    listener.match_host_switch_control(notification(2, 1, {0x00, 0xD1}), false);
    // The report is all zeros, so no listed control is found in it.
    listener.match_host_switch_control(notification(2, 0, {}), false);
    EXPECT_TRUE(sent().empty());
}

// Stands for a request without an answer. An hour on the manual clock is far beyond any step
// deadline. The clock is held by reference and must outlive the coroutine.
asio::awaitable<Result<int, hidpp::FeatureError>> never(const runtime::Clock& clock) {
    co_await clock.async_sleep_for(1h, asio::use_awaitable);
    co_return 1;
}
asio::awaitable<Result<int, hidpp::FeatureError>> fails() {
    co_return err(hidpp::FeatureError(hidpp::FeatureError::Feature{hidpp::FeatureErrorCode::Busy}));
}

class HostSwitchSteps : public testing::SimDeviceTest {
protected:
    // The feature is the sole one in the list and so has index 1, which reprog(), writes() and the
    // fault keys below count on.
    sim::DeviceSpec keyboard(std::vector<sim::ReprogControl> controls) {
        sim::DeviceSpec k;
        k.features = {{sim::feature::kReprogControls5, 0, 6}};
        k.controls = std::move(controls);
        return k;
    }
    hidpp::FeatureHandle reprog() { return hidpp::FeatureHandle(channel, kDirect, 1); }
    // The 0x1B04 function 3 requests' first six parameter bytes, in order.
    std::vector<std::vector<std::uint8_t>> writes() {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& r : node->requests())
            if (r.bytes[2] == 1 && (r.bytes[3] >> 4) == 3) out.emplace_back(r.bytes.begin() + 4, r.bytes.begin() + 10);
        return out;
    }

    quilmet::testing::LogCapture logs{"debug"};
    std::shared_ptr<ChannelRouteTable> table = std::make_shared<ChannelRouteTable>();
};

TEST_F(HostSwitchSteps, AStepGetsFiveSecondsAndItsErrorIsNamed) {
    open_direct(keyboard({}));
    const auto started = clock.now();
    auto slow = run_timed(host_switch_step_timeout(clock, host_switch_step::kDivertControl, never(clock)), 100ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), HostSwitchError(E::TimedOut{"diverting host control"}));
    // The clock is moved in steps of 100 ms and five seconds are exactly 50 of them, so the
    // elapsed time can be compared for equality.
    EXPECT_EQ(clock.now() - started, kHostSwitchStepTimeout);
    auto failed = run(host_switch_step_timeout(clock, host_switch_step::kReadCurrentHost, fails()));
    ASSERT_FALSE(failed);
    // The text joins the name of the step to the device's error, which tells a failed read from a
    // failed write in the log.
    EXPECT_EQ(fmt::format("{}", failed.error()), "HID++ protocol error: reading current host: Feature(Busy)");
}

TEST_F(HostSwitchSteps, DiscoveryTakesOverTheEasySwitchKeys) {
    open_direct(keyboard({
        {0x00C7, 0x0001, 0x20, 0, 0, 0, 0},  // no Easy-Switch key: never read
        {0x0050, 0x00AF, 0x20, 0, 0, 0, 0},  // by task id: host 1, divertable
        {0x00D3, 0x00AE, 0x00, 0, 0, 0, 0x04},  // by control id: host 2, analytics only
        {0x00D1, 0, 0x20, 0, 0, 0, 0x04},  // both: diverted
        {0x00D2, 0, 0x00, 0, 0, 0, 0},  // neither: logged, skipped
    }));
    // Set before discovery, so that the record must hold the state found on the device and not a
    // default.
    node->with_device(kDirect, [](sim::DeviceModel& m) { m.spec().reprog.reporting[0x00D1].divert = true; });
    // The caller owns the list and discovery adds to it as it goes, so the records survive when
    // discovery returns an error.
    std::vector<HostSwitchControl> records;
    auto found = run(discover_host_controls(reprog(), records));
    ASSERT_TRUE(found);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].cid, 0x0050);
    EXPECT_EQ(records[0].host, 1);
    EXPECT_FALSE(records[0].analytics);
    EXPECT_EQ(records[1].cid, 0x00D3);
    EXPECT_EQ(records[1].host, 2);
    EXPECT_TRUE(records[1].analytics);
    EXPECT_EQ(records[2].host, 0);
    EXPECT_EQ(records[2].reporting.divert, true);  // diverted before: given back diverted
    using W = std::vector<std::uint8_t>;
    // Diverted keys get 0x23 in the third byte, the analytics key gets 0x03 in the sixth. 0x00D1
    // offers both and is written once, as diverted. It is written even though it was diverted
    // already.
    EXPECT_EQ(writes(), (std::vector<W>{{0x00, 0x50, 0x23, 0x00, 0x00, 0x00},
                                        {0x00, 0xD3, 0x00, 0x00, 0x00, 0x03},
                                        {0x00, 0xD1, 0x23, 0x00, 0x00, 0x00}}));
    EXPECT_EQ(logs.count("host switch control discovered", kHostSwitchTarget), 4u);
    // Lines follow the order of the control table. 0x00C7 has none, so the fourth line belongs to
    // 0x00D2, the last control.
    const auto skipped = logs.find("host switch control discovered").at(3);
    EXPECT_EQ(*skipped.field("cid"), "0x00d2");
    EXPECT_EQ(*skipped.field("task_id"), "0x0000");
    EXPECT_EQ(*skipped.field("divertable"), "false");
}

TEST_F(HostSwitchSteps, DiscoveryStopsAtTheFirstFailedStep) {
    open_direct(keyboard({}));
    std::vector<HostSwitchControl> none;
    ASSERT_TRUE(run(discover_host_controls(reprog(), none)));
    EXPECT_EQ(node->requests().size(), 1u);  // the count, nothing else
    EXPECT_TRUE(none.empty());
    TearDown();

    open_direct(keyboard({{0x00D1, 0, 0x20, 0, 0, 0, 0}, {0x00D2, 0, 0x20, 0, 0, 0, 0}, {0x00D3, 0, 0x20, 0, 0, 0, 0}}));
    // Fails the second of three keys, so there is one key before it that was taken over and one
    // after it that must not be touched.
    node->add_fault({.key = sim::RequestKey::feature(kDirect, 1, 3, std::array<std::uint8_t, 3>{0x00, 0xD2, 0x23}),
                     .error_code = 4});
    std::vector<HostSwitchControl> records;
    auto found = run(discover_host_controls(reprog(), records));
    ASSERT_FALSE(found);
    EXPECT_EQ(fmt::format("{}", found.error()), "HID++ protocol error: diverting host control: Feature(HwError)");
    // A key is recorded before its write, because after a failed write its state is uncertain. The
    // caller can then give back 0x00D1 and 0x00D2, while 0x00D3 was not reached.
    EXPECT_EQ(records.size(), 2u);  // the failed key is recorded too
}

TEST_F(HostSwitchSteps, TheRestoreTriesEachKeyTwice) {
    open_direct(keyboard({{0x00D1, 0, 0x20, 0, 0, 0, 0}, {0x00D2, 0, 0x00, 0, 0, 0, 0x04}}));
    table->upsert_channel_routes("node", {kRoute}, channel);
    // The state to go back to: neither diverted nor reporting analytics. In the writes below this
    // becomes 0x22 for the diverted key and 0x02 in the sixth byte for the analytics key.
    ControlReporting was;
    was.divert = false;
    was.raw_xy = false;
    was.analytics_key_events = false;
    HostSwitchRestore restore{{{was, 0x00D1, false, 0}, {was, 0x00D2, true, 1}}, 1, kRoute, channel, false};

    // The session's own channel still serves the route: nothing is written unless forced.
    auto kept = run(restore_host_switch_controls(restore, *table));
    // A returned restore means that work is still owed, an empty result that it is complete.
    ASSERT_TRUE(kept);
    EXPECT_TRUE(node->requests().empty());

    // The first key fails once, then succeeds: nothing logged, complete.
    restore.force = true;
    // One refusal is used up by the first attempt, so the second succeeds. The expected writes
    // therefore list 0x00D1 twice before 0x00D2.
    node->add_fault({.key = sim::RequestKey::feature(kDirect, 1, 3, std::array<std::uint8_t, 3>{0x00, 0xD1, 0x22}),
                     .times = 1, .error_code = 4});
    EXPECT_FALSE(run(restore_host_switch_controls(restore, *table)));
    using W = std::vector<std::uint8_t>;
    EXPECT_EQ(writes(), (std::vector<W>{{0x00, 0xD1, 0x22, 0x00, 0x00, 0x00},
                                        {0x00, 0xD1, 0x22, 0x00, 0x00, 0x00},
                                        {0x00, 0xD2, 0x00, 0x00, 0x00, 0x02}}));
    EXPECT_FALSE(logs.contains("could not restore host switch control"));

    // Failing twice: logged once, the other key still written, the whole record back.
    node->clear_requests();
    // Two refusals cover both attempts for 0x00D1. With the single write for 0x00D2 that makes
    // three requests.
    node->add_fault({.key = sim::RequestKey::feature(kDirect, 1, 3, std::array<std::uint8_t, 3>{0x00, 0xD1, 0x22}),
                     .times = 2, .error_code = 4});
    auto back = run(restore_host_switch_controls(restore, *table));
    ASSERT_TRUE(back);
    // 0x00D2 was given back, yet it stays in the returned record: the restore is handed on as a
    // whole, so a later run writes that key again.
    EXPECT_EQ(back->controls.size(), 2u);
    EXPECT_EQ(writes().size(), 3u);
    const auto failed = logs.find("could not restore host switch control", kHostSwitchTarget);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(*failed[0].field("cid"), "0x00d1");
    EXPECT_EQ(*failed[0].field("error"), "Hidpp(\"restoring host control reporting: Feature(HwError)\")");

    // Nothing serves the route: handed back untouched.
    node->clear_requests();
    // The restore is still forced and still holds its old channel. Force does not stand in for a
    // route, so nothing is sent on that channel.
    table->remove_channel_routes("node");
    EXPECT_TRUE(run(restore_host_switch_controls(restore, *table)));
    EXPECT_TRUE(node->requests().empty());
}

}  // namespace
}  // namespace quilmet::device
