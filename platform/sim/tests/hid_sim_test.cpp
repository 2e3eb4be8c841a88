/*
 * Checks the simulated dispatch queues and the simulated HID bus. A write goes through set_report
 * on a device handle to the model set on its node, and what the model injects comes back through
 * the handle's dispatch queue to its input callback. To receive reports, a handle is opened, given
 * its queue and callback, and then activated, in that order. Results appear on worker threads, so
 * the tests drain before they read them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quilmet/platform/sim/dispatch.hpp"
#include "quilmet/platform/sim/hid.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::platform::sim {
namespace {

TEST(SimDispatch, SerialQueueRunsInOrderOnItsNamedThread) {
    SimDispatch dispatch;
    auto queue = dispatch.create_serial_queue("korvane");
    std::vector<int> order;
    std::string thread;
    for (int i = 0; i < 5; ++i) {
        // i is captured by value because the item may run after the loop has moved on; order and
        // thread need no lock, as one queue thread writes them and drain_all comes before the
        // reads.
        queue->async([&, i] {
            order.push_back(i);
            thread = std::string(runtime::current_thread_name());
        });
    }
    dispatch.drain_all();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(thread, "korvane");
}

TEST(SimDispatch, ABlockedGlobalItemDoesNotStallTheNext) {
    SimDispatch dispatch;
    auto global = dispatch.global_queue(QosClass::Default);
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> second_ran{false};
    // Waits for a flag that the second item sets, so a global queue that ran one item at a time
    // would hang in drain_all.
    global->async([&] {
        std::unique_lock l(m);
        cv.wait(l, [&] { return release; });
    });
    global->async([&] {
        second_ran = true;
        std::lock_guard l(m);
        release = true;
        cv.notify_all();
    });
    dispatch.drain_all();
    EXPECT_TRUE(second_ran);
    dispatch.set_global_queue_absent(true);
    EXPECT_EQ(dispatch.global_queue(QosClass::Default), nullptr);
}

// Echoes a write as an input report. The report's bytes come without the ID, so it is put in front
// again: ID 0x10 with FF 00 1A returns as 10 FF 00 1A. The empty optional names no result of its
// own, and the test below sees the write succeed.
class EchoModel final : public NodeModel {
public:
    std::optional<IOReturn> on_output_report(SimHid& hid, std::uint64_t id, const OutputReport& report) override {
        auto answer = report.bytes;
        answer.insert(answer.begin(), report.report_id);
        hid.inject_input(id, answer);
        return std::nullopt;
    }
};

TEST(SimHid, AModelAnswersWritesWithInputReports) {
    SimDispatch dispatch;
    SimHid hid;
    auto queue = dispatch.create_serial_queue("korvane");
    auto id = hid.attach(NodeSpec{0, hid_properties(0x046d, 0xc52b, 0xff00, 2)});
    hid.set_model(id, std::make_shared<EchoModel>());
    auto service = hid.get_matching_service(id);
    auto device = hid.create_device(service);
    ASSERT_EQ(hid.open_device(device, 0), kIOReturnSuccess);
    std::vector<std::uint8_t> buffer(20);
    std::vector<std::vector<std::uint8_t>> received;
    // Queue and callback are set before activation, since an activated device delivers to them.
    // buffer and received are locals that outlive the handle.
    hid.set_device_dispatch_queue(device, queue);
    hid.register_input_report_callback(device, buffer, [&](std::span<const std::uint8_t> r) {
        received.emplace_back(r.begin(), r.end());
    });
    hid.activate_device(device);
    std::vector<std::uint8_t> bytes{0xff, 0x00, 0x1a};
    EXPECT_EQ(hid.set_report(device, HidReportType::Output, 0x10, bytes), kIOReturnSuccess);
    hid.drain();
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0], (std::vector<std::uint8_t>{0x10, 0xff, 0x00, 0x1a}));
    hid.close_device(device, 0);
    hid.release_device(device);
    EXPECT_EQ(hid.live_device_refs(), 0U);
}

TEST(SimHid, HeldWritesWaitUntilReleasedOrDetached) {
    SimHid hid;
    auto id = hid.attach(NodeSpec{0, hid_properties(0x046d, 0xc52b, 0xff00, 2)});
    auto device = hid.create_device(hid.get_matching_service(id));
    hid.hold_writes(id);
    std::vector<std::uint8_t> bytes{1};
    // -1 is neither of the expected results, so a thread that stored nothing cannot pass.
    IOReturn a = -1;
    IOReturn b = -1;
    std::thread first([&] { a = hid.set_report(device, HidReportType::Output, 0, bytes); });
    // Makes sure the write is already parked; a release that came first would let it through
    // unheld, and the test would show nothing about holding.
    hid.wait_for_held_writes(id, 1);
    hid.release_writes(id);
    first.join();
    EXPECT_EQ(a, kIOReturnSuccess);
    hid.hold_writes(id);
    std::thread second([&] { b = hid.set_report(device, HidReportType::Output, 0, bytes); });
    hid.wait_for_held_writes(id, 1);
    hid.detach(id);
    second.join();
    EXPECT_EQ(b, kIOReturnBadArgument);
    hid.release_device(device);
}

TEST(SimHid, AHandleOfANodeThatLeftTheBusStaysClosedWhenTheNodeComesBack) {
    SimDispatch dispatch;
    SimHid hid;
    auto queue = dispatch.create_serial_queue("korvane");
    const auto properties = hid_properties(0x046d, 0xc548, 0xff00, 2);
    auto id = hid.attach(NodeSpec{0, properties});
    std::vector<std::uint8_t> buffer(20);
    std::vector<std::string> received;
    // Opens a handle that logs its own name for each input report. name is captured by value, as
    // the callback outlives the parameter.
    auto open = [&](std::string name) {
        auto device = hid.create_device(hid.get_matching_service(id));
        EXPECT_EQ(hid.open_device(device, 0), kIOReturnSuccess);
        hid.set_device_dispatch_queue(device, queue);
        hid.register_input_report_callback(
            device, buffer, [&received, name](std::span<const std::uint8_t>) { received.push_back(name); });
        hid.activate_device(device);
        return device;
    };
    auto old_handle = open("old");
    hid.detach(id);
    // Naming the old id puts the node back under the same number, so the id alone cannot tell the
    // old handle's node from the new one.
    ASSERT_EQ(hid.attach(NodeSpec{id, properties}), id);
    // With an echo in place, a write that slipped through the old handle would show in received as
    // well as in writes.
    hid.set_model(id, std::make_shared<EchoModel>());

    std::vector<std::uint8_t> bytes{0xff, 0x00, 0x1a};
    EXPECT_EQ(hid.set_report(old_handle, HidReportType::Output, 0x10, bytes), kIOReturnBadArgument);
    EXPECT_EQ(hid.open_device(old_handle, 0), kIOReturnError);
    hid.drain();
    EXPECT_TRUE(hid.writes(id).empty());
    EXPECT_TRUE(received.empty());

    // A handle of the node as it is now reaches it, and only that handle hears it.
    auto new_handle = open("new");
    EXPECT_EQ(hid.set_report(new_handle, HidReportType::Output, 0x10, bytes), kIOReturnSuccess);
    hid.drain();
    EXPECT_EQ(hid.writes(id).size(), 1U);
    EXPECT_EQ(received, (std::vector<std::string>{"new"}));
    hid.release_device(old_handle);
    hid.release_device(new_handle);
}

TEST(SimHid, FailuresOnDemandAndTheAccessAnswer) {
    SimHid hid;
    auto id = hid.attach(NodeSpec{0, hid_properties(0x046d, 0xc52b, 0xff00, 2)});
    hid.calls().fail("create_device", 1);
    EXPECT_EQ(hid.create_device(hid.get_matching_service(id)), 0U);
    auto device = hid.create_device(hid.get_matching_service(id));
    EXPECT_NE(device, 0U);
    // The second argument is the result handed back, not a count: one call uses the failure up and
    // the next open succeeds.
    hid.calls().fail("open_device", kIOReturnNotPrivileged);
    EXPECT_EQ(hid.open_device(device, 0), kIOReturnNotPrivileged);
    EXPECT_EQ(hid.open_device(device, 0), kIOReturnSuccess);
    hid.release_device(device);

    EXPECT_EQ(hid.check_input_monitoring_access(), AccessStatus::Granted);
    hid.set_input_monitoring_access(AccessStatus::Denied);
    hid.set_access_request_result(false);
    EXPECT_FALSE(hid.request_input_monitoring_access());
    EXPECT_EQ(hid.check_input_monitoring_access(), AccessStatus::Denied);
}

}  // namespace
}  // namespace quilmet::platform::sim
