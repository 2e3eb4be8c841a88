/*
 * Checks what the recorder notes about opens, writes, HID++ traffic and closes, and how its own
 * failures hold back later opens. The backend carries the recorder, so each open through it
 * registers a producer, and that producer's events go down a channel whose receiving end the
 * fixture holds. A plain life gives an open request, an open result, the writes and a close, with
 * sequence numbers shared by all producers of one recorder. A recording failure is stored in the
 * recorder's state: transports already open keep writing, but the next open is refused with the
 * stored text.
 */
#include "quilmet/hid_open/recording.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include "quilmet/hid_open/hidpp_node.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::hid {
namespace {

using testing::run_awaitable;
using testing::spawn;

using platform::sim::hid_properties;
using platform::sim::NodeSpec;

TEST(RecorderError, Texts) {
    const std::pair<RecorderError, const char*> cases[] = {
        {RecorderError::ZeroCapacity{}, "native recorder capacity must be at least one event"},
        {RecorderError::WorkerStart{"Resource temporarily unavailable (os error 11)"},
         "could not start native recorder worker: Resource temporarily unavailable (os error 11)"},
        {RecorderError::Overflow{3}, "native recorder overflowed its 3-event capacity"},
        {RecorderError::ReportTooLong{65, 64}, "raw report length 65 exceeds recording limit 64"},
        {RecorderError::ActiveProducers{2}, "native recorder finalized with 2 active producer(s)"},
        {RecorderError::Closed{}, "native recorder is closed"},
        {RecorderError::WorkerStopped{}, "native recorder worker stopped unexpectedly"},
        {RecorderError::WorkerPanicked{}, "native recorder worker panicked"},
        {RecorderError::AlreadyFinalized{}, "native recorder was already finalized"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(fmt::format("{}", error), text);
    auto [tx, rx] = runtime::unbounded_channel<RecordedEvent>();
    // A capacity of zero is turned down at creation, so no recorder exists that could not hold
    // even one event.
    auto zero = NativeRecorder::create(tx, 0);
    ASSERT_FALSE(zero);
    EXPECT_TRUE(zero.error().is<RecorderError::ZeroCapacity>());
}

// The fake worker is the receiving end of the recorder's event channel.
class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override { make_recorder(100); }
    // Replaces the channel, the recorder and the backend together, so a test can start over with
    // another capacity. The capacity must be at least 1, because the result of create is
    // dereferenced unchecked.
    void make_recorder(std::uint64_t capacity) {
        auto [tx, rx] = runtime::unbounded_channel<RecordedEvent>();
        worker.emplace(std::move(rx));
        // A new recorder numbers its events from 1 again, so the expected count has to restart
        // with it.
        last_sequence = 0;
        recorder = *NativeRecorder::create(std::move(tx), capacity);
        // The lease table sits in the temporary directory; without one, HID++ opens would take
        // their leases from the process's own lock directory.
        backend = std::make_shared<HidBackend>(manager, gate.second, recorder,
                                               SoftwareIdLeaseTable::over_directory(tmp.path() / "quilmet-locks"));
        // The node table belongs to the backend, so each new backend has to enumerate before a
        // node can be opened through it.
        ASSERT_TRUE(run_awaitable(backend->enumerate_all_nodes()));
    }
    // The events so far; their sequence numbers must run on from the last ones without gaps.
    std::vector<RecordedEvent> events() {
        std::vector<RecordedEvent> out;
        // Takes what is already queued and never waits, so a test must finish the action it checks
        // before calling this.
        while (auto e = worker->try_recv()) {
            // The count carries over between calls: after a batch that ended at 2, the next event
            // must be number 3. Code that receives from the worker directly has to advance
            // last_sequence itself.
            EXPECT_EQ(e->sequence, ++last_sequence);
            out.push_back(std::move(*e));
        }
        return out;
    }
    HidNodeInfo light_info() const {
        return HidNodeInfo{korvane::debug_text(korvane::RegistryEntryId{light}), "Litra Glow", std::nullopt,
                           std::nullopt, 0x046d, 0xc900, 0xff43, 0x0202};
    }
    HidNodeInfo mouse_info() const {
        return HidNodeInfo{korvane::debug_text(korvane::RegistryEntryId{mouse}), "MX Master 3", std::nullopt,
                           std::nullopt, 0x046d, 0xb023, 0xff43, 0x0202};
    }
    // Hands back the whole result without asserting, because many tests expect the open to be
    // refused.
    Result<std::unique_ptr<NativeTransport>, NodeIoError> open_light() {
        return run_awaitable(open_native_transport_boxed(backend, light_info()));
    }
    std::string write(NativeTransport& t, const std::vector<std::uint8_t>& bytes) {
        auto r = run_awaitable(t.write_raw_report(bytes));
        return r ? "ok" : fmt::format("{}", r.error());
    }

    // Declared first and so destroyed last: the fixture has released its backend and lease table
    // before the directory goes.
    testing::TempDir tmp{"nodeopen-recording"};
    platform::sim::SimHidEnvironment env;
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate = runtime::make_device_io_gate();
    std::shared_ptr<korvane::HidManager> manager = korvane::HidManager::create(env.hid, env.queue);
    std::uint64_t light = env.hid->attach(NodeSpec{0, hid_properties(0x046d, 0xc900, 0xff43, 0x0202, "Litra Glow")});
    // Shares the light's usage page and usage, but its product id is not a light's, so it counts
    // as a HID++ candidate. Both nodes end up in the table, since enumerate_all_nodes filters
    // nothing out.
    std::uint64_t mouse = env.hid->attach(NodeSpec{0, hid_properties(0x046d, 0xb023, 0xff43, 0x0202, "MX Master 3")});
    std::optional<runtime::Receiver<RecordedEvent>> worker;
    std::shared_ptr<NativeRecorder> recorder;
    std::shared_ptr<HidBackend> backend;
    std::uint64_t last_sequence = 0;
    std::vector<std::uint8_t> report = std::vector<std::uint8_t>{0x11, 0xff, 0x04, 0x1c, 0x01};
};

TEST_F(RecorderTest, CapacityThreeOverflowsAndRefusesTheNextOpen) {
    // Room for exactly the open request (1), the open result (2) and the first write (3). The
    // second write would be event 4 and sets the overflow.
    make_recorder(3);
    auto t = open_light();
    ASSERT_TRUE(t);
    // The result wraps a unique_ptr, so **t is the transport itself, and t->reset() in later tests
    // destroys the transport, not the result.
    EXPECT_EQ(write(**t, report), "ok");
    EXPECT_EQ(write(**t, report), "ok");  // written, not recorded
    EXPECT_EQ(env.hid->writes(light).size(), 2U);

    auto evs = events();
    ASSERT_EQ(evs.size(), 3U);
    EXPECT_EQ(evs[0].sequence, 1U);
    EXPECT_EQ(std::get<NativeOpenRequested>(evs[0].payload).node, light_info());
    EXPECT_EQ(std::get<NativeOpenResult>(evs[1].payload).outcome, NativeOutcome(NativeOutcome::Ok{}));
    EXPECT_EQ(std::get<NativeWrite>(evs[2].payload), (NativeWrite{NativeOutcome::Ok{}, report}));
    for (const auto& e : evs) EXPECT_EQ(e.producer, evs[0].producer);
    EXPECT_EQ(recorder->state().failure, RecorderError(RecorderError::Overflow{3}));

    // Cleared so that the counts below show both refusals came before any device lookup.
    env.hid->calls().clear();
    auto refused = open_light();
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{}", refused.error()), "native recorder overflowed its 3-event capacity");
    EXPECT_EQ(env.hid->calls().count("get_matching_service"), 0U);
    // The HID++ open goes through the same recorder, so an overflow caused by a native transport
    // blocks it as well.
    auto hidpp_refused = run_awaitable(open_hidpp_node_boxed(backend, mouse_info()));
    ASSERT_FALSE(hidpp_refused);
    EXPECT_EQ(fmt::format("{}", hidpp_refused.error()), "native recorder overflowed its 3-event capacity");
    EXPECT_EQ(env.hid->calls().count("get_matching_service"), 0U);
}

TEST_F(RecorderTest, ReportsUpTo64BytesAreRecordedLongerOnesSetReportTooLong) {
    auto t = open_light();
    ASSERT_TRUE(t);
    // One report exactly at the 64-byte limit and one just past it. Both reach the device; only
    // the recording of the second fails.
    std::vector<std::uint8_t> r64(64, 0x11), r65(65, 0x11);
    EXPECT_EQ(write(**t, r64), "ok");
    EXPECT_EQ(write(**t, r65), "ok");
    EXPECT_EQ(env.hid->writes(light).size(), 2U);
    auto evs = events();
    // The open request, the open result and the 64-byte write; the 65-byte write leaves no event,
    // not even a shortened one.
    ASSERT_EQ(evs.size(), 3U);
    EXPECT_EQ(std::get<NativeWrite>(evs[2].payload).report, r64);
    EXPECT_EQ(recorder->state().failure, RecorderError(RecorderError::ReportTooLong{65, 64}));
    // The stored failure surfaces at the next open; other events are dropped.
    t->reset();
    EXPECT_TRUE(events().empty());
    auto refused = open_light();
    ASSERT_FALSE(refused);
    EXPECT_EQ(fmt::format("{}", refused.error()), "raw report length 65 exceeds recording limit 64");
    // The count falls although the close event was dropped, and the refused open added no producer
    // of its own.
    EXPECT_EQ(recorder->state().active_producers, 0U);
}

TEST_F(RecorderTest, WriteFailuresAndTheCloseAreRecorded) {
    auto t = open_light();
    ASSERT_TRUE(t);
    env.hid->push_write_result(light, platform::kIOReturnBadArgument);
    EXPECT_EQ(write(**t, report), "the HID device is not connected");
    // A failed write does not end the producer; it stays active until the transport is destroyed.
    EXPECT_EQ(recorder->state().active_producers, 1U);
    t->reset();
    EXPECT_EQ(env.hid->open_device_count(light), 0U);
    auto evs = events();
    // Request, open result, failed write and close. The failure is recorded with the same text the
    // caller received.
    ASSERT_EQ(evs.size(), 4U);
    EXPECT_EQ(std::get<NativeWrite>(evs[2].payload).outcome,
              NativeOutcome(NativeOutcome::Failed{"the HID device is not connected"}));
    EXPECT_TRUE(std::holds_alternative<NativeClose>(evs[3].payload));
    EXPECT_EQ(recorder->state().active_producers, 0U);
}

TEST_F(RecorderTest, CancelledWriteIsRecordedAsCancelled) {
    auto t = open_light();
    ASSERT_TRUE(t);
    // Keeps the write pending at the device, so the cancellation arrives while it is under way and
    // not after it has finished.
    env.hid->hold_writes(light);
    asio::io_context io;
    asio::cancellation_signal cancel;
    auto pending = spawn(io, (*t)->write_raw_report(report), cancel.slot());
    io.poll();
    env.hid->wait_for_held_writes(light, 1);
    // Ends the coroutine while the device still holds the write; io.run() can then return, and the
    // handle must be ready.
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(pending.ready());
    // The held write is let go only after its coroutine has ended, and the environment is drained
    // before the events are read. The count of three then shows that no second write event follows
    // the cancelled one. The transport is still open, so there is no close either.
    env.hid->release_writes(light);
    env.drain();
    auto evs = events();
    ASSERT_EQ(evs.size(), 3U);
    EXPECT_EQ(std::get<NativeWrite>(evs[2].payload), (NativeWrite{NativeOutcome::Cancelled{}, report}));
}

TEST_F(RecorderTest, FailedNativeOpenRecordsItsTextThenTheClose) {
    const auto before = recorder->state().active_producers;
    // The table still lists the light, so the open gets as far as registering a producer and
    // recording its request before it fails.
    env.hid->detach(light);
    auto r = open_light();
    ASSERT_FALSE(r);
    auto evs = events();
    ASSERT_EQ(evs.size(), 3U);
    EXPECT_TRUE(std::holds_alternative<NativeOpenRequested>(evs[0].payload));
    EXPECT_EQ(std::get<NativeOpenResult>(evs[1].payload).outcome,
              NativeOutcome(NativeOutcome::Failed{"the HID device is not connected"}));
    EXPECT_TRUE(std::holds_alternative<NativeClose>(evs[2].payload));
    // A failed open gives its producer back, or the count would grow with each failed attempt.
    EXPECT_EQ(recorder->state().active_producers, before);
}

TEST_F(RecorderTest, NativeOpenDroppedBeforeItsResultRecordsCancelledThenTheClose) {
    // Plays an open abandoned halfway: registering records the request and raises the count, and
    // the NativeProducer below is then destroyed without being given a result. Its destructor has
    // to supply the cancelled result and the close, so that every request is still answered.
    auto producer = recorder->register_producer(NativeOpenRequested{light_info()});
    ASSERT_TRUE(producer);
    EXPECT_EQ(recorder->state().active_producers, 1U);
    { NativeProducer dropped(recorder, *producer); }
    auto evs = events();
    ASSERT_EQ(evs.size(), 3U);
    EXPECT_EQ(std::get<NativeOpenResult>(evs[1].payload).outcome, NativeOutcome(NativeOutcome::Cancelled{}));
    EXPECT_TRUE(std::holds_alternative<NativeClose>(evs[2].payload));
    EXPECT_EQ(recorder->state().active_producers, 0U);
}

TEST_F(RecorderTest, HidppOpenOfAVanishedNodeRecordsRequestFailureAndClose) {
    // The HID++ counterpart of the failed native open: the same three steps, but with the HID++
    // event types.
    env.hid->detach(mouse);
    auto r = run_awaitable(open_hidpp_node_boxed(backend, mouse_info()));
    ASSERT_FALSE(r);
    auto evs = events();
    ASSERT_EQ(evs.size(), 3U);
    EXPECT_EQ(std::get<HidppOpenRequested>(evs[0].payload).node, mouse_info());
    EXPECT_EQ(std::get<HidppOpenResult>(evs[1].payload).outcome,
              HidppOpenOutcome(HidppOpenOutcome::Failed{"the HID device is not connected"}));
    EXPECT_TRUE(std::holds_alternative<HidppClose>(evs[2].payload));
    EXPECT_EQ(recorder->state().active_producers, 0U);
}

TEST_F(RecorderTest, HidppChannelTrafficIsRecordedUntilTheChannelGoes) {
    auto r = run_awaitable(open_hidpp_node_boxed(backend, mouse_info()));
    // A successful result can still be empty inside, so both layers are tested before **r is read.
    ASSERT_TRUE(r && *r);
    auto channel = **r;
    // Reads away the two open events, so that the next event received is the one for the injected
    // input.
    auto opened = events();
    ASSERT_EQ(opened.size(), 2U);
    EXPECT_EQ(std::get<HidppOpenResult>(opened[1].payload).outcome,
              HidppOpenOutcome(HidppOpenOutcome::OpenedChannel{false, true}));
    EXPECT_EQ(recorder->state().active_producers, 1U);

    std::vector<std::uint8_t> notification(20, 0);
    notification[0] = 0x11;
    notification[1] = 0x01;
    env.hid->inject_input(mouse, notification);
    // Waits up to ten seconds for the event, where events() would return at once with whatever is
    // there.
    auto seen = worker->recv_for(runtime::real_clock(), std::chrono::seconds(10));
    ASSERT_TRUE(seen);
    // This event bypassed events(), so the count is advanced by hand. It is number 3 after the two
    // open events, and the later events() call then expects 4.
    EXPECT_EQ(seen->sequence, ++last_sequence);
    const auto& observation = std::get<HidppObservation>(seen->payload).observation;
    EXPECT_EQ(observation.kind, hidpp::ObservationKind::Received);
    EXPECT_EQ(observation.len, 20U);
    EXPECT_EQ(seen->producer, opened[0].producer);

    // The local copy and the one inside r both keep the channel alive, so both must go before the
    // close can be recorded.
    channel.reset();
    r = err(NodeIoError(NodeIoError::Disconnected{}));  // the last reference
    auto rest = events();
    ASSERT_FALSE(rest.empty());
    // Only the last event is pinned down; others may come before it while the channel is torn
    // down, but none after the close.
    EXPECT_TRUE(std::holds_alternative<HidppClose>(rest.back().payload));
    EXPECT_EQ(recorder->state().active_producers, 0U);
}

TEST_F(RecorderTest, GoneWorkerOrClosedRecorderRefusesOpens) {
    // Destroys the receiving end, so the recorder can no longer deliver. The open is refused, and
    // the failure is stored in the recorder's state.
    worker.reset();
    auto stopped = open_light();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(fmt::format("{}", stopped.error()), "native recorder worker stopped unexpectedly");
    EXPECT_EQ(recorder->state().failure, RecorderError(RecorderError::WorkerStopped{}));

    make_recorder(10);
    // Closing is not a failure: opens are refused with their own text, but the state holds no
    // error and no event is sent.
    recorder->close();
    auto closed = open_light();
    ASSERT_FALSE(closed);
    EXPECT_EQ(fmt::format("{}", closed.error()), "native recorder is closed");
    EXPECT_FALSE(recorder->state().failure);
    EXPECT_TRUE(events().empty());
}

TEST_F(RecorderTest, ProducersGetTheirOwnIds) {
    // The opens run one after the other on the same interface, so events 0 and 1 belong to the
    // first and 2 and 3 to the second. Neither transport is dropped before the end, hence two
    // active producers.
    auto a = open_light();
    auto b = open_light();
    ASSERT_TRUE(a && b);
    auto evs = events();
    ASSERT_EQ(evs.size(), 4U);
    EXPECT_NE(evs[0].producer, evs[2].producer);
    EXPECT_EQ(evs[0].producer, evs[1].producer);
    EXPECT_EQ(recorder->state().active_producers, 2U);
}

}  // namespace
}  // namespace quilmet::hid
