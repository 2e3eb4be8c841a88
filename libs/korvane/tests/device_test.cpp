/*
 * Exercises an opened HID device against the simulated backend: opening by registry id, reading,
 * writing and closing. Work crosses threads: input is delivered on the dispatch queue and buffered
 * for the reader, writes run on a global queue and report back to the awaiting coroutine, and
 * dropping the last handle cancels and closes the device. The tests therefore drain the queue or
 * wait for a held write before they look at effects. Awaited results have two layers: an empty
 * optional means the wait was cancelled, while a value holds either success or a TransportError.
 */
#include "quilmet/korvane/device.hpp"

#include <asio/cancellation_signal.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/runtime/thread.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::korvane {
namespace {

using platform::PropertyNumber;
using platform::sim::hid_properties;
using platform::sim::NodeSpec;
using testing::run_awaitable;
using testing::spawn;

using ReadResult = std::optional<Result<std::size_t, TransportError>>;
using WriteResult = std::optional<Result<void, TransportError>>;

// Coroutines that own their handle, as a channel's reader and writer do.
asio::awaitable<ReadResult> read_owning(DeviceReader reader) {
    // The buffer lives in the coroutine frame together with the reader, so destroying a suspended
    // frame releases both.
    std::vector<std::uint8_t> buf(20);
    auto r = co_await read_hid_report(reader, buf);
    co_return r;
}

asio::awaitable<WriteResult> write_owning(DeviceWriter writer) {
    // The first byte is the report id, the rest is payload.
    std::vector<std::uint8_t> report{0x10, 1, 2, 3, 4, 5, 6};
    auto r = co_await write_hid_report(writer, report);
    co_return r;
}

class DeviceTest : public ::testing::Test {
protected:
    // Passes id 0 to the simulation and returns the id it answers with; use the returned one to
    // address the node.
    std::uint64_t attach(std::int64_t max_input = 20) {
        return env.hid->attach(NodeSpec{0, hid_properties(0x046d, 0xc52b, 0xff00, 2, "Receiver", max_input)});
    }
    // The device stays open as long as either of the two returned handles lives, so keep the
    // result in a variable for as long as the test needs the device.
    OpenedHandles open(std::uint64_t id) {
        auto r = open_hid_device_by_id(manager, RegistryEntryId{id});
        EXPECT_TRUE(r) << fmt::format("{}", r.error());
        return std::move(r).value();
    }
    // Returns just the bytes that were read, or an empty vector after a recorded failure. It
    // blocks until the read ends, so a report must already be queued or on its way. A size below
    // the report's length cuts the report.
    std::vector<std::uint8_t> read_one(const DeviceReader& reader, std::size_t size = 64) {
        std::vector<std::uint8_t> buf(size);
        auto r = run_awaitable(read_hid_report(reader, buf));
        EXPECT_TRUE(r && *r);
        buf.resize(r && *r ? r->value() : 0);
        return buf;
    }

    platform::sim::SimHidEnvironment env;
    // Declared after env, from which it is built, and so destroyed before the backend and queue
    // members it was given.
    std::shared_ptr<HidManager> manager = HidManager::create(env.hid, env.queue);
};

TEST_F(DeviceTest, OpenFailures) {
    struct Case {
        const char* what;
        // Takes the id by reference so that a case can either break the node with that id or point
        // the open at an id that has no node.
        std::function<void(std::uint64_t&)> setup;
        const char* text;
    };
    std::vector<Case> cases{
        {"no service", [&](std::uint64_t& id) { id += 1000; }, "The device is not connected"},
        {"create fails", [&](std::uint64_t& id) { env.hid->set_faults(id, {.create_fails = true}); },
         "Failed to create device"},
        {"open fails",
         [&](std::uint64_t& id) { env.hid->set_faults(id, {.open_result = platform::kIOReturnNotPermitted}); },
         "Failed to open device"},
        {"no input size", [&](std::uint64_t& id) { env.hid->remove_property(id, "MaxInputReportSize"); },
         "Failed to read input report size"},
        {"negative input size",
         [&](std::uint64_t& id) { env.hid->set_property(id, "MaxInputReportSize", PropertyNumber{-1}); },
         "Failed to read input report size"},
    };
    for (auto& c : cases) {
        auto id = attach();
        // A copy, because setup may change it while the checks below still need the id of the real
        // node.
        auto target = id;
        c.setup(target);
        auto r = open_hid_device_by_id(manager, RegistryEntryId{target});
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(fmt::format("{}", r.error()), c.text) << c.what;
        // Whichever step fails, the open must leave no device open and no reference behind.
        EXPECT_EQ(env.hid->open_device_count(id), 0U) << c.what;
        EXPECT_EQ(env.hid->live_device_refs(), 0U) << c.what;
    }
}

TEST_F(DeviceTest, OpenIsSharedAndRegistersOnTheQueue) {
    auto id = attach(0);  // a size of 0 is accepted: an empty input buffer
    {
        auto handles = open(id);
        // Reader and writer share a single open, so the count is 1 and not 2.
        EXPECT_EQ(env.hid->open_device_count(id), 1U);
        EXPECT_EQ(env.hid->calls().calls("open_device").back().args, "0");
        EXPECT_EQ(env.hid->calls().calls("set_device_dispatch_queue").back().args, "korvane");
        EXPECT_EQ(env.hid->calls().calls("register_input_report_callback").back().args, "0");
        EXPECT_EQ(env.hid->calls().count("release_object"), 1U);
    }
    // No drain is needed: the close has finished by the time the last handle's destructor returns.
    EXPECT_EQ(env.hid->open_device_count(id), 0U);
    EXPECT_EQ(env.hid->live_device_refs(), 0U);
}

TEST_F(DeviceTest, CloseWaitsForTheCancelHandlerThenClosesTheDevice) {
    testing::LogCapture logs;
    auto id = attach();
    {
        // Locals are destroyed in reverse order, so writer goes before what is left in handles.
        // The close sequence runs with the last of the two, still inside this block.
        auto handles = open(id);
        auto writer = std::move(handles.writer);  // the reader goes first; the writer closes
    }
    // Only these three calls matter for the order; the rest of the call log is left out so that
    // ElementsAre can match exactly.
    std::vector<std::string> names;
    for (const auto& c : env.hid->calls().calls()) {
        if (c.name == "set_device_cancel_handler" || c.name == "cancel_device" || c.name == "close_device") {
            names.push_back(c.name);
        }
    }
    // The handler has to be set before the cancel that triggers it, and the device may be closed
    // only after that cancel.
    EXPECT_THAT(names, ::testing::ElementsAre("set_device_cancel_handler", "cancel_device", "close_device"));
    auto traces = logs.records();
    std::vector<std::string> order;
    for (const auto& r : traces) {
        // Other targets log as well; without the filter the count of three below would not hold.
        if (r.target == kReadWriterTarget) order.push_back(r.message);
    }
    // The handler runs on the queue and may finish before the closing thread logs its wait.
    ASSERT_EQ(order.size(), 3U);
    EXPECT_THAT(std::vector<std::string>(order.begin(), order.begin() + 2),
                ::testing::UnorderedElementsAre("Waiting for device cancel to finish", "Finished canceling device"));
    // Logged after the wait for the handler, so its place is fixed, unlike that of the two
    // messages before it.
    EXPECT_EQ(order[2], "Resuming destructor of device");
}

TEST_F(DeviceTest, SixtyFiveReportsWithoutAReadLoseTheFirst) {
    auto id = attach();
    auto handles = open(id);
    // The queue holds 64 reports. Number 65 finds it full and pushes out number 1, so the reads
    // below start at 2 and end at 65.
    for (std::uint8_t i = 1; i <= 65; ++i) env.hid->inject_input(id, {0x11, i});
    // Delivery must be complete before the first read; a read in between would free a slot and
    // report 1 might survive.
    env.drain();
    for (std::uint8_t i = 2; i <= 65; ++i) EXPECT_EQ(read_one(handles.reader), (std::vector<std::uint8_t>{0x11, i}));
}

TEST_F(DeviceTest, ALongReportIsCutToTheBuffer) {
    auto id = attach();
    auto handles = open(id);
    std::vector<std::uint8_t> report(20);
    for (std::size_t i = 0; i < report.size(); ++i) report[i] = static_cast<std::uint8_t>(i + 1);
    env.hid->inject_input(id, report);
    env.hid->inject_input(id, {0x10, 0xAA});
    env.drain();
    // The buffer takes 7 of the 20 bytes; the other 13 are not kept for a later read.
    EXPECT_EQ(read_one(handles.reader, 7), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7}));
    // The rest of the long report is gone; the next read is the next report.
    EXPECT_EQ(read_one(handles.reader), (std::vector<std::uint8_t>{0x10, 0xAA}));
}

TEST_F(DeviceTest, ReadWaitsForAReport) {
    auto id = attach();
    auto handles = open(id);
    std::vector<std::uint8_t> buf(20);
    asio::io_context io;
    auto read = spawn(io, read_hid_report(handles.reader, buf));
    // Starts the coroutine and returns once it is suspended, which shows that the read found no
    // report and waits.
    io.poll();
    EXPECT_FALSE(read.ready());
    env.hid->inject_input(id, {0x10, 1, 2});
    // Returns when the coroutine has finished, so the wake from the dispatch queue must reach this
    // context.
    io.run();
    auto r = read.get();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(r->value(), 3U);
}

TEST_F(DeviceTest, RemovalDrainsTheQueueThenGivesDisconnected) {
    auto id = attach();
    auto handles = open(id);
    env.hid->inject_input(id, {0x10, 1});
    env.hid->inject_input(id, {0x10, 2});
    env.hid->detach(id);
    // Both reports and the removal are processed before the first read, so the reads prove that
    // removal does not discard what was queued.
    env.drain();
    EXPECT_EQ(read_one(handles.reader), (std::vector<std::uint8_t>{0x10, 1}));
    EXPECT_EQ(read_one(handles.reader), (std::vector<std::uint8_t>{0x10, 2}));
    std::vector<std::uint8_t> buf(20);
    auto r = run_awaitable(read_hid_report(handles.reader, buf));
    // The outer optional is set, since nothing was cancelled; the inner result carries the error.
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(), TransportError{TransportError::Disconnected{}});
}

TEST_F(DeviceTest, ACancelledReadEndsAtOnce) {
    auto id = attach();
    auto handles = open(id);
    std::vector<std::uint8_t> buf(20);
    asio::io_context io;
    asio::cancellation_signal stop;
    auto read = spawn(io, read_hid_report(handles.reader, buf), stop.slot());
    // The read must be pending before the signal is emitted, or the cancellation would not meet a
    // waiting read.
    io.poll();
    stop.emit(asio::cancellation_type::terminal);
    io.run();
    // An empty outer optional: neither a byte count nor a TransportError.
    EXPECT_EQ(read.get(), ReadResult{});
}

TEST_F(DeviceTest, ReportIdZeroIsNotSentWithTheBytes) {
    auto id = attach();
    auto handles = open(id);
    // The first byte is taken as the report id. With id 0 it is stripped, so 00 01 02 goes out as
    // id 0 with 01 02. Any other id stays in front: 10 FF 00 goes out as id 0x10 with all three
    // bytes.
    std::vector<std::uint8_t> a{0x00, 0x01, 0x02};
    std::vector<std::uint8_t> b{0x10, 0xFF, 0x00};
    EXPECT_TRUE(run_awaitable(write_hid_report(handles.writer, a)).value());
    EXPECT_TRUE(run_awaitable(write_hid_report(handles.writer, b)).value());
    auto writes = env.hid->writes(id);
    ASSERT_EQ(writes.size(), 2U);
    EXPECT_EQ(writes[0].report_id, 0x00);
    EXPECT_EQ(writes[0].bytes, (std::vector<std::uint8_t>{0x01, 0x02}));
    EXPECT_EQ(writes[1].report_id, 0x10);
    EXPECT_EQ(writes[1].bytes, b);
    EXPECT_EQ(writes[0].type, platform::HidReportType::Output);
    // On a thread of the global default-QoS queue.
    EXPECT_EQ(writes[0].thread, "global-0x15");
}

TEST_F(DeviceTest, WriteResultMapping) {
    struct Case {
        platform::IOReturn code;
        // The result the simulated write returns.
        std::optional<TransportError> expected;
    };
    // Zero is success and kIOReturnBadArgument is read as a disconnect. The other codes become a
    // message with the code as unsigned upper-case hex without padding: -1 gives 0xFFFFFFFF and 5
    // gives 0x5.
    std::vector<Case> cases{
        {0, std::nullopt},
        {platform::kIOReturnBadArgument, TransportError{TransportError::Disconnected{}}},
        {platform::kIOReturnNotPermitted, TransportError::message("report writer callback error: 0xE00002E2")},
        {-1, TransportError::message("report writer callback error: 0xFFFFFFFF")},
        {5, TransportError::message("report writer callback error: 0x5")},
    };
    auto id = attach();
    auto handles = open(id);
    for (const auto& c : cases) {
        // Queued for the next write, so push one result before each write.
        env.hid->push_write_result(id, c.code);
        std::vector<std::uint8_t> report{0x10, 1, 2, 3, 4, 5, 6};
        auto r = run_awaitable(write_hid_report(handles.writer, report));
        ASSERT_TRUE(r.has_value());
        if (c.expected) {
            ASSERT_FALSE(*r) << c.code;
            EXPECT_EQ(r->error(), *c.expected);
        } else {
            EXPECT_TRUE(*r);
        }
    }
}

TEST_F(DeviceTest, ACancelledWriteStillRunsAndFreesItsWorkItem) {
    testing::LogCapture logs;
    auto id = attach();
    {
        auto handles = open(id);
        // Keeps the write stuck inside the backend, so that the cancellation meets one that has
        // already started.
        env.hid->hold_writes(id);
        std::vector<std::uint8_t> report{0x10, 1, 2, 3, 4, 5, 6};
        asio::io_context io;
        asio::cancellation_signal stop;
        auto write = spawn(io, write_hid_report(handles.writer, report), stop.slot());
        io.poll();
        // poll() only hands the write over; it starts on another thread. Cancelling before it
        // arrives there would test a different case.
        env.hid->wait_for_held_writes(id, 1);
        stop.emit(asio::cancellation_type::terminal);
        // Returns although the backend still holds the write: cancelling ends the wait, not the
        // write itself.
        io.run();
        EXPECT_EQ(write.get(), std::nullopt);
        EXPECT_TRUE(logs.contains("CallbackContext dropped", kContextTarget));
        // The drain below expects the write to complete, so it has to be let go first.
        env.hid->release_writes(id);
    }
    env.drain();
    // The write is recorded although its caller got nullopt; a started write is not withdrawn.
    EXPECT_EQ(env.hid->writes(id).size(), 1U);
    EXPECT_EQ(env.hid->live_device_refs(), 0U);  // the work item let go of its device reference
}

// Destroying an io_context drops its pending reads and writes at their wait: the coroutines'
// handles go, the device closes, and later input, removal and write completions touch nothing
// of the dead context.
TEST_F(DeviceTest, ADestroyedContextReleasesPendingReadsAndWrites) {
    auto id = attach();
    env.hid->hold_writes(id);
    {
        // Declared first in the block and so destroyed last; the suspended coroutines and the
        // handles they own go with it.
        asio::io_context io;
        auto handles = open(id);
        // Moving both handles into coroutines leaves the two frames as the owners that keep the
        // device open.
        auto read = spawn(io, read_owning(std::move(handles.reader)));
        auto write = spawn(io, write_owning(std::move(handles.writer)));
        io.poll();
        env.hid->wait_for_held_writes(id, 1);
        EXPECT_FALSE(read.ready());
        EXPECT_FALSE(write.ready());
        EXPECT_EQ(env.hid->open_device_count(id), 1U);
    }
    // The close does not wait for the write that is still held.
    EXPECT_EQ(env.hid->open_device_count(id), 0U);
    // Input, write completion and removal all arrive after the context is gone, and none of them
    // may reach it.
    env.hid->inject_input(id, {0x10, 1});
    env.hid->release_writes(id);
    env.hid->detach(id);
    env.drain();
    EXPECT_EQ(env.hid->live_device_refs(), 0U);
}

// The last handle must never go on the HID queue. The queue is held in the middle of a wake,
// holding the reader's waker, while the read is cancelled and its handles dropped elsewhere: the
// close runs there, and the queue goes on delivering.
TEST_F(DeviceTest, ReleasingTheDeviceWhileTheQueueWakesTheReaderClosesItOffTheQueue) {
    auto id = attach();
    asio::io_context io;
    asio::cancellation_signal stop;
    // Set by the queue once it has taken the waker; let_go is set by this thread to allow the wake
    // to go on.
    std::promise<void> holding;
    std::promise<void> let_go;
    // Declared outside the block so that the result can still be fetched after the handles are
    // gone.
    testing::Spawned<ReadResult> read;
    {
        auto handles = open(id);
        // A plain pointer into the device, which owns nothing. It is valid only because the queue
        // uses it before it signals holding, while the device is certainly still held.
        auto* input = &handles.reader.device()->input();
        read = spawn(io, read_owning(std::move(handles.reader)), stop.slot());
        io.poll();  // pending, its waker registered; the read holds the device alone now
        // After holding is signalled the device may go at any moment, so the lambda touches only
        // what it owns: the taken waker and the future. The future is shared because a plain one
        // would make the lambda move-only.
        env.queue->async([input, &holding, done = let_go.get_future().share()] {
            auto waker = input->reader_waker.take();
            holding.set_value();
            done.wait();
            waker();
        });
        // Once the waker is taken, leaving the block drops the writer still in handles, and the
        // reading coroutine becomes the last owner.
        holding.get_future().wait();
    }
    std::promise<void> closing;
    // Tells this thread that the close has begun while the queue is still held. The hook must be
    // in place before the releaser starts.
    env.hid->set_call_hook("cancel_device", [&closing] { closing.set_value(); });
    // The named thread both cancels and runs the context, so the frame and its reader are
    // destroyed there, and the call log can prove it by name.
    auto releaser = runtime::spawn_thread("releaser", [&] {
        stop.emit(asio::cancellation_type::terminal);
        io.run();
    });
    // The order matters. The close waits for a handler that runs on the queue, so letting go
    // before cancel_device is reached would lose the overlap, and joining before letting go would
    // never end.
    closing.get_future().wait();
    let_go.set_value();
    releaser.join();
    EXPECT_EQ(read.get(), ReadResult{});
    for (const char* call : {"cancel_device", "close_device"}) {
        auto calls = env.hid->calls().calls(call);
        ASSERT_EQ(calls.size(), 1U) << call;
        EXPECT_EQ(calls[0].thread, "releaser") << call;
    }
    EXPECT_EQ(env.hid->calls().count("sim.fault"), 0U);
    // A fresh watcher and a new node show that the queue still delivers after the overlap.
    auto stream = manager->watch_hid_devices();
    auto next = attach();
    env.drain();
    EXPECT_EQ(stream.try_next(), (HotplugEvent{HotplugKind::Connected, RegistryEntryId{next}}));
}

}  // namespace
}  // namespace quilmet::korvane
