/*
 * Drives NodeTransport against a simulated HID backend. The fixture attaches a node, opens it
 * through the manager and hands the reader and writer to the transport. Simple cases run one
 * awaitable to its end; cases about waiting use their own io_context, hold writes at the simulated
 * device and poll until the coroutines stand where the test needs them. The I/O gate, the write
 * lock and the connected flag are the state these tests share and probe. The last test covers
 * error texts alone.
 */
#include "quilmet/hid/node_transport.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "quilmet/hid/backend.hpp"
#include "quilmet/hid/error_text.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::hid {
namespace {

using testing::run_awaitable;
using testing::spawn;
using testing::Spawned;

using platform::sim::hid_properties;
using platform::sim::NodeSpec;

class TransportTest : public ::testing::Test {
protected:
    // Each call opens the node again with a reader and writer of its own, while the gate is the
    // fixture's, so one switch suspends them all.
    std::unique_ptr<NodeTransport> open(bool long_only = false) {
        auto handles = korvane::open_hid_device_by_id(manager, korvane::RegistryEntryId{node});
        EXPECT_TRUE(handles);
        return std::make_unique<NodeTransport>("MX Master 3", 0x046d, 0xb023, gate.second,
                                               std::move(handles->reader), std::move(handles->writer), long_only);
    }

    platform::sim::SimHidEnvironment env;
    // The manager and the node are both built from env, so env has to be declared before them.
    std::shared_ptr<korvane::HidManager> manager = korvane::HidManager::create(env.hid, env.queue);
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate = runtime::make_device_io_gate();
    std::uint64_t node = env.hid->attach(NodeSpec{0, hid_properties(0x046d, 0xb023, 0xff43, 0x0202, "MX Master 3", 20)});
    // Being a fixture member, the report outlives any io_context declared in a test body.
    std::vector<std::uint8_t> report{0x10, 0xff, 0x00, 0x1a, 0, 0, 0};
};

TEST_F(TransportTest, IdsAndReportSupport) {
    auto normal = open(false);
    auto long_only = open(true);
    EXPECT_EQ(normal->vendor_id(), 0x046d);
    EXPECT_EQ(normal->product_id(), 0xb023);
    EXPECT_EQ(normal->supported_reports(), (ReportSupport{true, true}));
    // Long-only mode clears short support and nothing else.
    EXPECT_EQ(long_only->supported_reports(), (ReportSupport{false, true}));
    EXPECT_TRUE(normal->is_connected());
    EXPECT_TRUE(is_long_only_node(0xff43, 0x0202));
    // The usage page alone does not decide: 0xff43 is long-only with usage 0x0202 but not with
    // 0x0602.
    EXPECT_FALSE(is_long_only_node(0xff43, 0x0602));
    EXPECT_FALSE(is_long_only_node(0xff00, 0x0002));
}

TEST_F(TransportTest, WriteYieldsTheFullLengthEvenWhenReportIdZeroIsNotSent) {
    auto t = open();
    // Report id 0 stands for a device without numbered reports, so that byte is not sent. Three
    // bytes go in and two reach the device, yet the result is 3, which a caller can compare with
    // its own length.
    std::vector<std::uint8_t> zero{0x00, 0x01, 0x02};
    EXPECT_EQ(run_awaitable(t->write_report(zero)), TransportResult<std::size_t>(3U));
    EXPECT_EQ(run_awaitable(t->write_report(report)), TransportResult<std::size_t>(7U));
    EXPECT_EQ(env.hid->writes(node).at(0).bytes, (std::vector<std::uint8_t>{0x01, 0x02}));
}

TEST_F(TransportTest, WriteErrorsAndTheConnectedFlag) {
    auto t = open();
    // The queued result is used up by the next write. This error is passed on with its code and
    // leaves the transport connected.
    env.hid->push_write_result(node, platform::kIOReturnNotPermitted);
    auto other = run_awaitable(t->write_report(report));
    ASSERT_FALSE(other);
    EXPECT_EQ(fmt::format("{}", other.error()), "report writer callback error: 0xE00002E2");
    EXPECT_TRUE(t->is_connected());

    testing::LogCapture logs;
    // This code is taken to mean that the device is gone: the error turns into a disconnect, the
    // flag drops and one line is logged.
    env.hid->push_write_result(node, platform::kIOReturnBadArgument);
    auto gone = run_awaitable(t->write_report(report));
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is_disconnected());
    EXPECT_FALSE(t->is_connected());
    auto lines = logs.find("HID channel disconnected", kTransportTarget);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(*lines[0].field("name"), "MX Master 3");
}

TEST_F(TransportTest, SuspendedWriteFailsAtOnceWithoutWaitingForTheLock) {
    auto t = open();
    env.hid->hold_writes(node);
    asio::io_context io;
    auto first = spawn(io, t->write_report(report));
    // poll runs what is ready without blocking, so the first write has started and holds the lock
    // before the gate closes.
    io.poll();
    env.hid->wait_for_held_writes(node, 1);

    runtime::set_device_io_suspended(gate.first, true);
    // The lock is held by the first write, yet the second fails at once.
    auto second = spawn(io, t->write_report(report));
    io.poll();
    // A single poll is enough, which shows that the gate is checked before the lock is asked for.
    ASSERT_TRUE(second.ready());
    auto r = second.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_io_suspended());
    EXPECT_EQ(fmt::format("{}", r.error()), "host device I/O is suspended");
    EXPECT_EQ(fmt::format("{:?}", r.error()), "IoSuspended");

    // The held write has to be released before run, which would otherwise keep waiting for it.
    runtime::set_device_io_suspended(gate.first, false);
    env.hid->release_writes(node);
    io.run();
    EXPECT_TRUE(first.get());
}

TEST_F(TransportTest, WriteWaitingForTheLockFailsOnceItGetsTheLock) {
    auto t = open();
    env.hid->hold_writes(node);
    asio::io_context io;
    auto first = spawn(io, t->write_report(report));
    io.poll();
    env.hid->wait_for_held_writes(node, 1);
    // The gate is still open, so this write passes the first check and then queues for the lock.
    auto second = spawn(io, t->write_report(report));
    io.poll();
    EXPECT_FALSE(second.ready());

    // The gate closes while the second write waits. It must be checked again once the lock is
    // gained, or the report would go out during the suspension.
    runtime::set_device_io_suspended(gate.first, true);
    env.hid->release_writes(node);
    io.run();
    // A write already at the device is not cut off by the suspension; it ends normally.
    EXPECT_TRUE(first.get());
    auto r = second.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_io_suspended());
    EXPECT_EQ(env.hid->writes(node).size(), 1U);  // the second never reached the device
}

TEST_F(TransportTest, WritersTakeTheLockInArrivalOrder) {
    auto t = open();
    env.hid->hold_writes(node);
    asio::io_context io;
    std::vector<std::vector<std::uint8_t>> reports;
    // Byte 1 carries the index, so the order can be read back from the recorded writes.
    for (std::uint8_t i = 0; i < 4; ++i) reports.push_back({0x10, i, 0, 0, 0, 0, 0});
    std::vector<Spawned<TransportResult<std::size_t>>> futures;
    for (auto& r : reports) {
        futures.push_back(spawn(io, t->write_report(r)));
        // Polling after each spawn puts that writer in the queue before the next one starts, which
        // is what makes the arrival order definite.
        io.poll();
    }
    // Only the first write can be at the device; the other three are waiting for the lock.
    env.hid->wait_for_held_writes(node, 1);
    env.hid->release_writes(node);
    io.run();
    auto writes = env.hid->writes(node);
    ASSERT_EQ(writes.size(), 4U);
    for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(writes[i].bytes[1], i);
}

// The parameters are taken by value so that they live in the coroutine frame: while the write is
// pending, the frame keeps both the transport and the bytes alive.
asio::awaitable<TransportResult<std::size_t>> write_sharing(std::shared_ptr<NodeTransport> t,
                                                          std::vector<std::uint8_t> report) {
    auto r = co_await t->write_report(report);
    co_return r;
}

asio::awaitable<TransportResult<std::size_t>> read_sharing(std::shared_ptr<NodeTransport> t) {
    // The buffer is part of the frame too, so it lasts exactly as long as the read.
    std::vector<std::uint8_t> buf(20);
    auto r = co_await t->read_report(buf);
    co_return r;
}

// Writes in flight (one at the device, one waiting for the lock) and reads (one at the device, one
// waiting for the lock) are dropped with their io_context: the transport they shared goes and the
// device closes; the held write's completion later touches nothing.
TEST_F(TransportTest, ADestroyedContextDropsEveryPendingWaitAndTheTransport) {
    env.hid->hold_writes(node);
    // A weak pointer lets the test see the transport go without keeping it alive.
    std::weak_ptr<NodeTransport> watch;
    {
        asio::io_context io;
        std::shared_ptr<NodeTransport> t = open();
        watch = t;
        std::vector<Spawned<TransportResult<std::size_t>>> ops;
        for (int i = 0; i < 2; ++i) {
            ops.push_back(spawn(io, write_sharing(t, report)));
            ops.push_back(spawn(io, read_sharing(t)));
            // The first pass brings a write and a read to the device; after the second pass
            // another of each waits behind them.
            io.poll();
        }
        env.hid->wait_for_held_writes(node, 1);
        // From here on only the suspended coroutines own the transport, which is why it is not yet
        // expired below.
        t.reset();
        io.poll();
        for (auto& op : ops) EXPECT_FALSE(op.ready());
        EXPECT_FALSE(watch.expired());
    }
    // Destroying the context destroyed the suspended frames, and with them the last references.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(env.hid->open_device_count(node), 0U);
    // The held write completes only now, after its transport is gone. Draining lets that
    // completion run, and the count of zero shows that it released its device reference.
    env.hid->release_writes(node);
    env.drain();
    EXPECT_EQ(env.hid->live_device_refs(), 0U);
}

TEST_F(TransportTest, RemovalDrainsThenParksTheReadAndMarksTheTransportOnce) {
    auto t = open();
    testing::LogCapture logs;
    // Input arrives before the removal, so it must still be delivered: the first read gets these 7
    // bytes and the transport still counts as connected.
    env.hid->inject_input(node, {0x10, 1, 2, 3, 4, 5, 6});
    env.hid->detach(node);
    env.drain();

    std::vector<std::uint8_t> buf(20);
    EXPECT_EQ(run_awaitable(t->read_report(buf)), TransportResult<std::size_t>(7U));
    EXPECT_TRUE(t->is_connected());

    // The next read sees the removal: it marks the transport and never completes by itself.
    asio::io_context io;
    // The parked read has no end of its own, so the test needs a signal to stop it.
    asio::cancellation_signal stop;
    auto parked = spawn(io, t->read_report(buf), stop.slot());
    io.poll();
    EXPECT_FALSE(t->is_connected());
    EXPECT_FALSE(parked.ready());
    // A write that sees the removal too does not log again.
    auto w = run_awaitable(t->write_report(report));
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().is_disconnected());
    EXPECT_EQ(logs.count("HID channel disconnected", kTransportTarget), 1U);

    // Cancelling is what ends the read, and the error says so: it is Cancelled, not a disconnect.
    stop.emit(asio::cancellation_type::terminal);
    io.run();
    auto r = parked.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<TransportIoError::Cancelled>());
}

TEST_F(TransportTest, ReadCutsALongReport) {
    auto t = open();
    std::vector<std::uint8_t> long_report(20, 0x11);
    env.hid->inject_input(node, long_report);
    env.drain();
    std::vector<std::uint8_t> buf(7);
    // The count is what fits in the buffer: 7 of the 20 bytes, with no error for the longer
    // report.
    EXPECT_EQ(run_awaitable(t->read_report(buf)), TransportResult<std::size_t>(7U));
}

TEST_F(TransportTest, ReportDescriptorAlwaysFails) {
    auto t = open();
    auto r = run_awaitable(t->get_report_descriptor());
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{}", r.error()),
              "get_report_descriptor is not implemented; pre-filter to HID++ usage pages");
}

// The node model hook as the simulated hardware uses it: a written report is answered with an
// input report that the transport then reads.
class AnswerModel final : public platform::sim::NodeModel {
public:
    std::optional<platform::IOReturn> on_output_report(platform::sim::SimHid& hid, std::uint64_t id,
                                                       const platform::sim::OutputReport& report) override {
        // The answer is injected while the write is still being handled, so it is there before the
        // test starts to read.
        auto answer = report.bytes;  // a non-zero report id leads the bytes
        // Sets the top bit of the fourth byte, so 0x1a becomes 0x9a. The report must have at least
        // four bytes.
        answer[3] |= 0x80;
        hid.inject_input(id, answer);
        return std::nullopt;
    }
};

TEST_F(TransportTest, AModelAnswersAWriteThroughTheReadPath) {
    auto t = open();
    env.hid->set_model(node, std::make_shared<AnswerModel>());
    ASSERT_TRUE(run_awaitable(t->write_report(report)));
    std::vector<std::uint8_t> buf(20);
    auto n = run_awaitable(t->read_report(buf));
    ASSERT_TRUE(n);
    // Cuts the 20-byte buffer to the 7 bytes read, so that the comparison covers the length as
    // well.
    buf.resize(*n);
    EXPECT_EQ(buf, (std::vector<std::uint8_t>{0x10, 0xff, 0x00, 0x9a, 0, 0, 0}));
}

TEST(ErrorText, LightAndRegisterTexts) {
    auto light = transport_error_message_for_light(NodeIoError::Disconnected{});
    EXPECT_EQ(fmt::format("{}", light), "HID transport error: the HID device is not connected");
    // The stored text has no prefix; "HID transport error: " is added when the error is formatted.
    EXPECT_EQ(light, core::CoreError(core::CoreError::Hid{"the HID device is not connected"}));
    EXPECT_EQ(fmt::format("{}", transport_error_message_for_light(NodeIoError::backend("Failed to open device"))),
              "HID transport error: Failed to open device");
    // The register form is the bare text without that prefix, and a backend message passes through
    // unchanged.
    EXPECT_EQ(transport_error_message_for_register(NodeIoError::Disconnected{}), "the HID device is not connected");
    EXPECT_EQ(transport_error_message_for_register(NodeIoError::backend("host device I/O is suspended")),
              "host device I/O is suspended");
}

}  // namespace
}  // namespace quilmet::hid
