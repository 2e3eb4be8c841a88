// The models behind the stand-in HID layer: writes through set_report, answers as input reports,
// delayed reports on the clock's timers, disconnects as removals.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "hidpp_test_support.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/platform/sim/hidpp/hardware.hpp"

namespace quilmet::platform::sim::hidpp {
namespace {

using namespace std::chrono_literals;
using test::hex;
using Reports = std::vector<std::string>;

// Puts models behind the simulated HID bus and reads their answers as an application would. open()
// connects one device and write() sends to it. The callback stores reports on the queue's thread
// while the test thread collects them, so received is guarded by mutex.
struct HidppHardware : ::testing::Test {
    SimHidEnvironment env;
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    std::unique_ptr<SimHardware> hw = std::make_unique<SimHardware>(env.hid, clock);

    std::mutex mutex;
    std::condition_variable cv;
    Reports received;
    std::array<std::uint8_t, 64> buffer{};
    HidDeviceRef device = 0;

    void open(std::uint64_t id) {
        device = env.hid->create_device(env.hid->get_matching_service(id));
        ASSERT_NE(device, 0u);
        ASSERT_EQ(env.hid->open_device(device, 0), kIOReturnSuccess);
        env.hid->set_device_dispatch_queue(device, env.queue);
        env.hid->register_input_report_callback(device, buffer, [this](std::span<const std::uint8_t> r) {
            std::lock_guard lock(mutex);
            received.push_back(test::show(Bytes(r.begin(), r.end())));
            cv.notify_all();
        });
        env.hid->activate_device(device);
    }
    IOReturn write(const Bytes& report) {
        return env.hid->set_report(device, HidReportType::Output, report[0], report);
    }
    // Drains first so that queued callbacks have run, then empties the list: each call returns
    // what came since the last one.
    Reports take() {
        env.drain();
        std::lock_guard lock(mutex);
        return std::exchange(received, {});
    }
    // Delivery on the timer thread: wait for it (bounded), without asserting any timing.
    Reports wait_for(std::size_t count) {
        {
            std::unique_lock lock(mutex);
            // After 10 s the wait gives up and the caller's comparison fails instead of hanging;
            // the predicate also covers reports that came before the wait began.
            cv.wait_for(lock, 10s, [&] { return received.size() >= count; });
        }
        return take();
    }
    void TearDown() override {
        // Cancel, then drain, so that no callback is left that could touch this fixture when the
        // device is released. 0 means that no device was opened or that the test let go of it
        // itself.
        if (device != 0) {
            env.hid->cancel_device(device);
            env.drain();
            env.hid->release_device(device);
        }
        hw.reset();
    }
};

ReceiverSpec bolt() {
    ReceiverSpec r;
    r.uid.assign(16, 'B');
    DeviceSpec mouse;
    mouse.features = {{feature::kFeatureSet, 0, 0}};
    r.slots[0] = SlotSpec{2, true, true, 7, 0xB034, {}, std::nullopt, mouse};
    r.arrival_spacing = 300ms;
    return r;
}

TEST_F(HidppHardware, AnswersArriveAsInputReportsAndTimersDeliverLaterOnes) {
    auto node = std::make_shared<SimNode>(bolt(), clock);
    auto id = hw->attach(node, NodeSpec{0, hid_properties(0x046D, 0xC548, 0xFF00, 0x0002, "USB Receiver", 20), {}});
    open(id);
    EXPECT_EQ(write(hex("10 FF 80 02 02 00 00")), kIOReturnSuccess);
    EXPECT_EQ(take(), Reports{"10 FF 80 02 00 00 00"});
    ASSERT_EQ(env.hid->writes(id).size(), 1u);

    // The timer thread must be asleep on the manual clock first, or the jump could come before
    // there is anyone to wake.
    clock->wait_for_sleepers(1);
    clock->advance(300ms);
    // The slot's kind 2 is the low half of 22, and 0xB034 comes low byte first as 34 B0.
    EXPECT_EQ(wait_for(1), Reports{"10 01 41 10 22 34 B0"});

    node->wireless_status(1, 1, 1, 1);  // no such feature on this mouse
    node->connection(1);
    EXPECT_EQ(take(), Reports{"10 01 41 10 22 34 B0"});
}

TEST_F(HidppHardware, DeliverDueIsDeterministicAndFaultsReachTheWrite) {
    auto node = std::make_shared<SimNode>(bolt(), clock);
    auto id = hw->attach(node, NodeSpec{0, hid_properties(0x046D, 0xC548, 0xFF00, 0x0002, "USB Receiver", 20), {}});
    open(id);
    // The key is device index, request kind and register, matching the 10 FF 81 02 writes. times =
    // 1 lets the fault hit one write, and fail_write becomes the result of set_report, with no
    // answer sent.
    node->add_fault(Fault{.key = RequestKey::reg(0xFF, kReadShort, 0x02), .times = 1, .fail_write = kIOReturnError});
    EXPECT_EQ(write(hex("10 FF 81 02 00 00 00")), kIOReturnError);
    node->add_fault(Fault{.key = RequestKey::reg(0xFF, kReadShort, 0x02), .times = 1, .delay = 2s});
    EXPECT_EQ(write(hex("10 FF 81 02 00 00 00")), kIOReturnSuccess);
    EXPECT_TRUE(take().empty());
    clock->advance(2s);
    // Hands over what is due within this call, so take() suffices and the test need not wait for
    // the timer thread.
    hw->deliver_due();
    EXPECT_EQ(take(), Reports{"10 FF 81 02 00 01 00"});
}

TEST_F(HidppHardware, DisconnectDetachesTheNode) {
    auto node = std::make_shared<SimNode>(bolt(), clock);
    auto id = hw->attach(node, NodeSpec{0, hid_properties(0x046D, 0xC548, 0xFF00, 0x0002, "USB Receiver", 20), {}});
    open(id);
    // The first write still succeeds and the node leaves the bus after it, so the second meets a
    // handle without a node. The model stays reachable through hw by its id.
    node->disconnect_after(1);
    EXPECT_EQ(write(hex("10 FF 81 02 00 00 00")), kIOReturnSuccess);
    EXPECT_EQ(write(hex("10 FF 81 02 00 00 00")), kIOReturnBadArgument);
    EXPECT_EQ(hw->node(id), node);
}

TEST_F(HidppHardware, ListOnlyNodesHaveNoModelAndPendingTimersEndWithTheHardware) {
    auto light = hw->attach_list_only(NodeSpec{0, hid_properties(0x046D, 0xC900, 0xFF43, 0x0202, "Litra Glow"), {}});
    EXPECT_EQ(hw->node(light), nullptr);
    auto node = std::make_shared<SimNode>(bolt(), clock);
    auto id = hw->attach(node, NodeSpec{0, hid_properties(0x046D, 0xC548, 0xFF00, 0x0002, "USB Receiver", 20), {}});
    open(id);
    write(hex("10 FF 80 02 02 00 00"));
    // Ensures that a timer is pending when hw is reset; advancing 1 s passes the arrival's 300 ms,
    // yet take() finds just the acknowledgement.
    clock->wait_for_sleepers(1);
    hw.reset();  // cancels the waiting timer; nothing is delivered afterwards
    clock->advance(1s);
    EXPECT_EQ(take(), Reports{"10 FF 80 02 00 00 00"});
    EXPECT_EQ(hw, nullptr);
}

TEST_F(HidppHardware, ALightKeepsWhatItsReportsSetAndAnswersNothing) {
    auto light = std::make_shared<SimLitraLight>();
    auto id = hw->attach_light(light, NodeSpec{0, hid_properties(0x046D, 0xC900, 0xFF43, 0x0202, "Litra Glow"), {}});
    EXPECT_EQ(hw->nodes().back().light, light);
    open(id);
    const auto report = [](const char* head) {
        auto bytes = hex(head);
        bytes.resize(SimLitraLight::kReportLength);
        return bytes;
    };
    for (const char* r : {"11 FF 04 1C 01 00", "11 FF 04 4C 00 FA", "11 FF 04 9C 0A 8C", "11 FF 04 1C 00 00",
                          "11 FF 04 5C 01 00", "11 FF 05 1C 01 00", "10 FF 04 1C 01 00"})
        EXPECT_EQ(write(report(r)), kIOReturnSuccess) << r;
    EXPECT_EQ(write(hex("11 FF 04 1C 01 00")), kIOReturnSuccess);  // short
    // On, 250 (00 FA), 2700 (0A 8C) and off take effect. The other four change nothing: function
    // 5, index 05, report ID 10 and the short report. All eight writes still succeed.
    EXPECT_EQ(light->state(), (LitraLightState{false, 250, 2700, 4, 4}));
    EXPECT_TRUE(take().empty());
}

// The agent's own runs use the real clock: a delayed report still arrives by itself.
TEST_F(HidppHardware, RealClockTimersDeliverToo) {
    // The real clock is not the test's to delete, so the shared_ptr gets a deleter that does
    // nothing.
    std::shared_ptr<const runtime::Clock> real(&runtime::real_clock(), [](const runtime::Clock*) {});
    SimHardware real_hw(env.hid, real);
    auto spec = bolt();
    spec.arrival_spacing = 1ms;
    auto node = std::make_shared<SimNode>(spec, real);
    auto id = real_hw.attach(node, NodeSpec{0, hid_properties(0x046D, 0xC548, 0xFF00, 0x0002, "USB Receiver", 20), {}});
    open(id);
    write(hex("10 FF 80 02 02 00 00"));
    EXPECT_EQ(wait_for(2), (Reports{"10 FF 80 02 00 00 00", "10 01 41 10 22 34 B0"}));
    // real_hw is a local and goes before TearDown runs, so the device is shut down here; device =
    // 0 keeps TearDown from doing it twice.
    env.hid->cancel_device(device);
    env.drain();
    env.hid->release_device(device);
    device = 0;
}

}  // namespace
}  // namespace quilmet::platform::sim::hidpp
