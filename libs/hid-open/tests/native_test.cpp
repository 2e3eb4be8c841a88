/*
 * Checks how a raw-report transport is opened on a listed interface, written to and closed, with a
 * simulated HID environment in place of the platform. The fixture attaches one light and
 * enumerates once during setup, because an open looks its interface up in the table that
 * enumeration fills. Tests then steer the outcome from the device side, with faults, queued write
 * results and held writes, or through the sender half of the I/O gate. They read back error texts,
 * logged platform calls, and the counts of writes and open devices. The backend here is built
 * without a recorder.
 */
#include "quilmet/hid_open/native.hpp"

#include <gtest/gtest.h>

#include "quilmet/hid/error_text.hpp"
#include "quilmet/hid_open/recording.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::hid {
namespace {

using testing::run_awaitable;
using testing::spawn;

using platform::sim::hid_properties;
using platform::sim::NodeSpec;

using OpenResult = Result<std::unique_ptr<NativeTransport>, NodeIoError>;

class NativeTransportTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(run_awaitable(backend->enumerate_all_nodes())); }

    OpenResult open(HidNodeInfo info) { return run_awaitable(open_native_transport_boxed(backend, std::move(info))); }
    std::unique_ptr<NativeTransport> open() {
        // The streamed text is evaluated only when the expectation fails, so r.error() is not
        // touched on a successful open. A failure yields nullptr, which is why callers that go on
        // to write assert the pointer first.
        auto r = open(info());
        EXPECT_TRUE(r) << fmt::format("{}", r.error());
        return r ? std::move(*r) : nullptr;
    }
    HidNodeInfo info() const {
        // The id and the two usage values form the node table's key, so they must match what was
        // attached below; the id has to be the debug text of the registry entry id, not the bare
        // number.
        return HidNodeInfo{korvane::debug_text(korvane::RegistryEntryId{light}), "Litra Glow", std::nullopt,
                           std::nullopt, 0x046d, 0xc900, 0xff43, 0x0202};
    }
    std::string text(const Result<void, NodeIoError>& r) { return r ? "ok" : fmt::format("{}", r.error()); }

    // Members are initialised in this order: the backend needs the environment and the gate
    // receiver, and the light is attached before SetUp enumerates. Destruction runs the other way,
    // so the fixture lets go of its backend before the environment goes.
    platform::sim::SimHidEnvironment env;
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate = runtime::make_device_io_gate();
    std::uint64_t light = env.hid->attach(NodeSpec{0, hid_properties(0x046d, 0xc900, 0xff43, 0x0202, "Litra Glow", 20)});
    std::shared_ptr<HidBackend> backend =
        std::make_shared<HidBackend>(korvane::HidManager::create(env.hid, env.queue), gate.second);
    std::vector<std::uint8_t> report = std::vector<std::uint8_t>{0x11, 0xff, 0x04, 0x1c, 0x01};
};

TEST_F(NativeTransportTest, NodesMissingFromTheTableAreDisconnectedWithoutAPlatformCall) {
    auto other_usage = info();
    // Only the usage differs from the listed light. That is enough to miss, since the lookup
    // matches id, usage page and usage together.
    other_usage.usage_id = 0x0001;
    auto unknown = info();
    unknown.id = "RegistryEntryId(999)";
    auto fresh = std::make_shared<HidBackend>(backend->manager(), gate.second);  // never enumerated
    // Drops the calls logged so far, such as those of the enumeration in SetUp, so the zero counts
    // below speak for the three opens alone.
    env.hid->calls().clear();
    for (auto& r : {open(other_usage), open(unknown), run_awaitable(open_native_transport_boxed(fresh, info()))}) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<NodeIoError::Disconnected>());
        EXPECT_EQ(transport_error_message_for_light(r.error()),
                  core::CoreError(core::CoreError::Hid{"the HID device is not connected"}));
    }
    EXPECT_EQ(env.hid->calls().count("get_matching_service"), 0U);
    EXPECT_EQ(env.hid->calls().count("create_device"), 0U);
}

TEST_F(NativeTransportTest, OpenFailuresOfTheDevice) {
    // The node is still listed and present, so the lookup succeeds and the failure comes from
    // opening the device itself.
    env.hid->set_faults(light, platform::sim::NodeFaults{.open_result = platform::kIOReturnNotPermitted});
    auto refused = open(info());
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{}", refused.error()), "Failed to open device");  // no diagnosis on this path
    // Clears the refusal, so that the next failure can only come from the detach.
    env.hid->set_faults(light, {});
    // The table is replaced by a successful enumeration, not by a detach, so the open still finds
    // the old record and learns of the loss only when it goes to the device.
    env.hid->detach(light);  // gone since the enumeration
    auto gone = open(info());
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is<NodeIoError::Disconnected>());
}

TEST_F(NativeTransportTest, SuspendedBeforeOrDuringTheOpen) {
    runtime::set_device_io_suspended(gate.first, true);
    env.hid->calls().clear();
    auto before = open(info());
    ASSERT_FALSE(before);
    EXPECT_EQ(fmt::format("{}", before.error()), "host device I/O is suspended");
    // The gate is consulted before the device is looked up, so a suspended host causes no platform
    // traffic.
    EXPECT_EQ(env.hid->calls().count("get_matching_service"), 0U);

    runtime::set_device_io_suspended(gate.first, false);
    // The gate is open when the call starts and shuts while the device is being opened. This
    // passes the check made beforehand and forces the one made after the open, which has to undo
    // the open as well as report the error.
    env.hid->set_open_hook([&](std::uint64_t) { runtime::set_device_io_suspended(gate.first, true); });
    auto during = open(info());
    ASSERT_FALSE(during);
    EXPECT_EQ(fmt::format("{}", during.error()), "host device I/O is suspended");
    EXPECT_EQ(env.hid->open_device_count(light), 0U);  // opened and closed again
    EXPECT_EQ(env.hid->live_device_refs(), 0U);
}

TEST_F(NativeTransportTest, WritesUnderTheGateAndTheirErrors) {
    auto t = open();
    ASSERT_TRUE(t);
    EXPECT_EQ(text(run_awaitable(t->write_raw_report(report))), "ok");

    runtime::set_device_io_suspended(gate.first, true);
    EXPECT_EQ(text(run_awaitable(t->write_raw_report(report))), "host device I/O is suspended");
    // Still the single write from before the suspension: the refused one never reached the device.
    EXPECT_EQ(env.hid->writes(light).size(), 1U);
    runtime::set_device_io_suspended(gate.first, false);
    EXPECT_EQ(text(run_awaitable(t->write_raw_report(report))), "ok");

    // A queued result is used up by one write. The refusal comes back as text with the platform
    // code in hexadecimal, while the bad-argument code queued next is reported as a disconnect.
    env.hid->push_write_result(light, platform::kIOReturnNotPermitted);
    EXPECT_EQ(text(run_awaitable(t->write_raw_report(report))), "report writer callback error: 0xE00002E2");
    env.hid->push_write_result(light, platform::kIOReturnBadArgument);
    EXPECT_EQ(text(run_awaitable(t->write_raw_report(report))), "the HID device is not connected");
    // No connected flag: the next write is tried again.
    EXPECT_EQ(text(run_awaitable(t->write_raw_report(report))), "ok");

    // Without a recorder any length goes straight to the device.
    std::vector<std::uint8_t> long_report(100, 0x11);
    EXPECT_EQ(text(run_awaitable(t->write_raw_report(long_report))), "ok");
    EXPECT_EQ(env.hid->writes(light).back().bytes.size(), 100U);
}

TEST_F(NativeTransportTest, ConcurrentWritesEachReachTheDeviceWithTheirOwnResult) {
    auto t = open();
    ASSERT_TRUE(t);
    std::vector<std::uint8_t> second_report{0x11, 0xff, 0x04, 0x2c, 0x02};
    // Held writes stay pending at the device, which makes the overlap certain instead of a matter
    // of timing.
    env.hid->hold_writes(light);
    asio::io_context io;
    auto first = spawn(io, t->write_raw_report(report));
    auto second = spawn(io, t->write_raw_report(second_report));
    // Runs whatever is ready without blocking, so both coroutines get as far as their device
    // write.
    io.poll();
    // Both are at the device at once: nothing serialises them.
    env.hid->wait_for_held_writes(light, 2);
    // One refusal is queued for two pending writes. Which of them takes it is left open, so the
    // check below asks only that the two results differ.
    env.hid->push_write_result(light, platform::kIOReturnNotPermitted);
    env.hid->release_writes(light);
    io.run();
    auto a = first.get();
    auto b = second.get();
    EXPECT_NE(a.is_ok(), b.is_ok());  // one took the refusal, the other succeeded
    EXPECT_EQ(env.hid->writes(light).size(), 2U);
}

TEST_F(NativeTransportTest, DroppingTheTransportClosesTheInterface) {
    auto t = open();
    EXPECT_EQ(env.hid->open_device_count(light), 1U);
    // Destroying the transport is all it takes to close: the count must be back to zero at once,
    // with no separate close call.
    t.reset();
    EXPECT_EQ(env.hid->open_device_count(light), 0U);
}

}  // namespace
}  // namespace quilmet::hid
