// The host-switch watcher with its real sessions and device steps against a simulated Bolt
// receiver (a keyboard and a mouse) and a Bluetooth mouse: an Easy-Switch press moves both mice,
// then the keyboard.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quilmet/agent-core/watchers/host_switch.hpp"
#include "quilmet/hid/backend.hpp"
#include "quilmet/hid/software_id.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/platform/sim/hidpp/device_set.hpp"
#include "quilmet/platform/sim/hidpp/hardware.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/sim_hid_rig.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using namespace std::chrono_literals;
using core::hid::DeviceRoute;
namespace sim = platform::sim::hidpp;

// The order of the entries fixes the node numbers the test uses later: the receiver becomes node 0
// with the keyboard in slot 1 and a mouse in slot 2, and the direct mouse becomes node 1.
constexpr std::string_view kDevices = R"(
[[receiver]]
family = "bolt"
uid = "QMSIMBOLT0000001"
[[receiver.slot]]
slot = 1
[receiver.slot.device]
profile = "keyboard"
[[receiver.slot]]
slot = 2
[receiver.slot.device]
profile = "mouse"
features = [0x0001, 0x0003, 0x1814, 0x1815]
[[direct]]
product_id = 0xB034
[direct.device]
profile = "mouse"
features = [0x0001, 0x0003, 0x1814, 0x1815]
)";

// The uid is in lower case here but in upper case in the device set and in the mouse's route. Both
// routes must still reach the same receiver.
const DeviceRoute kKeyboard = DeviceRoute::Bolt{"qmsimbolt0000001", 1};
const DeviceRoute kMouse = DeviceRoute::Bolt{"QMSIMBOLT0000001", 2};
const DeviceRoute kBluetooth = DeviceRoute::Direct{0x046D, 0xB034};

class HostSwitchOnSimulatedDevices : public ::testing::Test, protected quilmet::testing::SimHidRig {
protected:
    HostSwitchOnSimulatedDevices() : SimHidRig("host-switch-sim") {}
    // Drives the context until the condition holds or ten seconds of real time have passed. A poll
    // that runs out of work leaves an io_context stopped, so without restart() later polls would
    // do nothing. The short sleep keeps an idle loop from spinning, and the last done() call still
    // counts a condition met right at the deadline.
    template <class P>
    bool run_until(P done) {
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            ctx.restart();
            if (ctx.poll() == 0) std::this_thread::sleep_for(1ms);
        }
        return done();
    }
    // Copies the host settings out inside the callback, so the caller compares a snapshot. The
    // index is the receiver slot, or 0xFF for the device on the direct node.
    sim::HostsState hosts(std::size_t node, std::uint8_t index) {
        sim::HostsState h;
        nodes.at(node).node->with_device(index, [&](sim::DeviceModel& m) { h = m.spec().settings.hosts; });
        return h;
    }
    // The position of the last request to a device behind the receiver.
    std::size_t last_request_to(std::uint8_t index) {
        // Byte 1 of a request holds the device index. For requests to 1, 2, 1 the result is 2 for
        // index 1 and 1 for index 2; with no match it is the size of the list, one past the last
        // real position.
        const auto requests = nodes.at(0).node->requests();
        std::size_t last = requests.size();
        for (std::size_t i = 0; i < requests.size(); ++i)
            if (requests[i].bytes.size() > 1 && requests[i].bytes[1] == index) last = i;
        return last;
    }

    quilmet::testing::LogCapture logs{"debug"};
    device::ChannelPool pool{backend, device::HostLockPlace{&clock, lock_dir}};
    std::shared_ptr<device::ChannelRouteTable> feed = std::make_shared<device::ChannelRouteTable>();
    HostSwitchTargetsSender links{HostSwitchTargets{}};
    device::ReceiverAccess access;
    // Declared last and so destroyed first: coroutines still suspended in it go away while the
    // pool, the feed, the links and the access they were given are alive.
    asio::io_context ctx;
};

TEST_F(HostSwitchOnSimulatedDevices, PressingTheKeyOfTheSecondHostMovesTheMiceThenTheKeyboard) {
    auto set = sim::parse_device_set(kDevices);
    ASSERT_TRUE(set) << set.error().message;
    nodes = sim::attach_device_set(hardware, *set);
    env.drain();

    // The inventory's view: the receiver's channel serves the keyboard and the mouse.
    auto receiver = quilmet::testing::run_awaitable(device::open_pooled_channel(pool, kKeyboard));
    ASSERT_TRUE(receiver && *receiver);
    feed->upsert_channel_routes("receiver", {kKeyboard, kMouse}, **receiver);
    links.send_replace({{kKeyboard, {kMouse, kBluetooth}}});

    HostSwitchWatcherInputs inputs{links.subscribe(), pool,   feed,  access, access.subscribe_claims(),
                                   gate.second,       &clock, device_host_switch_steps()};
    auto [stop_tx, stop_rx] = runtime::oneshot<StopRequest>();
    auto done = quilmet::testing::spawn(ctx, run_host_switch_watcher(std::move(inputs), std::move(stop_rx)));
    // The test is paced by log messages. The key is pressed only after the session has announced
    // its link, and the devices are examined only after the keyboard's own switch is logged.
    ASSERT_TRUE(run_until([&] { return logs.contains("host switch link active"); }));

    // Slot 1 is the keyboard. Hosts count from zero, so the second host shows up as 1 in the
    // checks below.
    ASSERT_TRUE(nodes[0].node->press_control(1, 0x00D2));
    ASSERT_TRUE(run_until([&] { return logs.contains("keyboard host switched"); }));
    EXPECT_EQ(hosts(0, 2).current, 1);
    EXPECT_EQ(hosts(1, 0xFF).current, 1);
    EXPECT_EQ(hosts(0, 1).current, 1);
    EXPECT_TRUE(hosts(0, 1).away && hosts(0, 2).away && hosts(1, 0xFF).away);
    // Both positions come from the receiver's single request list, which makes them comparable.
    // The Bluetooth mouse has its own node and takes no part in this comparison.
    EXPECT_LT(last_request_to(2), last_request_to(1));  // the keyboard moves last
    EXPECT_FALSE(logs.contains("linked device host switch preparation failed"));
    EXPECT_FALSE(logs.contains("linked device host switch failed"));

    // The keyboard leaves the published links: the transition ends, the access is free again.
    links.send_replace({});
    // The claim is held until the transition ends, so a count of zero shows that the departure
    // wait is over. The check after it tells this end from one by timeout, which would have been
    // logged.
    ASSERT_TRUE(run_until([&] { return access.claim_counts()[device::ReceiverClaimKind::HostSwitch] == 0; }));
    EXPECT_FALSE(logs.contains("host transition departure was not observed"));
    (void)std::move(stop_tx).send(StopRequest{});
    ASSERT_TRUE(run_until([&] { return done.ready(); }));
    // False means that no task failed during the watcher's life.
    EXPECT_FALSE(done.get());
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
