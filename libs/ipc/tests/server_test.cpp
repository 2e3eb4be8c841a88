/*
 * Runs the server on a real local socket and talks to it through a test client that can also send
 * damaged frames. The handler holds gated requests until the test releases them, which fixes the
 * order of completion, and deadlines move only with the manual clock. The server works on other
 * threads, so a test waits for a reply or uses `eventually` before it relies on counters or log
 * records. The captured log shows what the client cannot see, such as dropped duplicates and
 * expired deadlines.
 */
#include "quilmet/ipc/server.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/temp_dir.hpp"
#include "serving.hpp"

namespace quilmet::ipc {
namespace {

using namespace std::chrono_literals;
using test::Client;
using test::eventually;
using test::gated;
using test::instant;

// Log lookups filter on this target, so records from other parts do not count.
constexpr std::string_view kTarget = "quilmet_ipc::server";

// A listener in a temporary directory, served by three threads as the core run time is, with
// the manual clock.
class Serving : public ::testing::Test {
  protected:
    // Kept apart from start so that a derived fixture can pass its own admission check.
    void SetUp() override { start(); }
    void TearDown() override {
        // The guard goes before the context it refers to, and the threads are joined before the
        // context is destroyed. Suspended coroutines die with the context, while the clock, log
        // and handler they use still exist.
        work_.reset();
        io_->stop();
        for (auto& t : threads_) t.join();
        io_.reset();
    }

    void start(std::function<bool(const runtime::PeerCredentials&)> admit = {}) {
        name_ = *local_socket_name(dir_.path() / "agent.sock");
        // The socket is bound before any thread runs, so a client may connect right after start
        // and wait in the queue.
        auto listener = bind_local_listener(name_);
        ASSERT_TRUE(listener) << listener.error().message;
        ServeOptions options;
        // The server keeps a plain pointer, so the clock has to outlive its coroutines; TearDown
        // sees to that.
        options.clock = &clock_;
        options.admit_peer = std::move(admit);
        // A fixed id keeps the spans the same from run to run.
        options.random_span_id = [] { return std::uint64_t{42}; };
        asio::any_io_executor pool = io_->get_executor();
        // The accept loop is bound to a strand, so its steps do not overlap although three threads
        // run the context. The plain pool is handed over separately.
        asio::any_io_executor strand = asio::make_strand(pool);
        auto registered = register_local_listener(strand, std::move(*listener));
        ASSERT_TRUE(registered) << registered.error().message;
        asio::co_spawn(strand, serve_local_listener(std::move(*registered), handler_, options, pool),
                       asio::detached);
        // Started last: co_spawn has only queued the serving coroutine until a thread calls run.
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_->run(); });
    }

    testing::TempDir dir_;
    testing::ManualClock clock_;
    testing::LogCapture logs_{"trace"};
    std::shared_ptr<test::GatedHandler> handler_ = std::make_shared<test::GatedHandler>();
    LocalSocketName name_;
    std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
    // Keeps run from returning while no work is pending.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_->get_executor()};
    std::vector<std::thread> threads_;
};

TEST_F(Serving, RepliesCarryTheirIdsInCompletionOrder) {
    Client client(name_);
    client.request(1, gated(1));
    client.request(2, gated(2));
    client.request(3, instant());
    // The third request overtakes the two that are still held.
    EXPECT_EQ(client.reply_id(), 3u);
    // The reply to 3 does not prove that 1 and 2 have reached the handler, so their start is
    // awaited before a release.
    ASSERT_TRUE(eventually([&] { return handler_->started == 3; }));
    handler_->release(2);
    EXPECT_EQ(client.reply_id(), 2u);
    handler_->release(1);
    EXPECT_EQ(client.reply_id(), 1u);
    const auto begun = logs_.find("BeginRequest", kTarget);
    ASSERT_EQ(begun.size(), 3u);
    const log::SpanView* span = begun[0].span("RPC");
    ASSERT_TRUE(span);
    EXPECT_EQ(*span->field("rpc.trace_id"), "ab");
    EXPECT_EQ(*span->field("otel.kind"), "server");
    EXPECT_EQ(span->field("otel.name"), nullptr);        // the task has not started yet
    EXPECT_EQ(begun[0].field("rpc.trace_id"), nullptr);  // the span's, not the record's
    // Every record of a request is written in its span, and the task's method name shows in
    // those written after it started.
    for (const char* message :
         {"ReceiveRequest", "BeginRequest", "CompleteRequest", "BufferResponse", "SendResponse"})
        for (const auto& record : logs_.find(message, kTarget)) EXPECT_TRUE(record.span("RPC")) << message;
    const auto sent = logs_.find("SendResponse", kTarget);
    ASSERT_EQ(sent.size(), 3u);
    // Request 1 is answered last, so the last record belongs to a gated request, whose method is
    // the ring cancel.
    EXPECT_EQ(*sent.back().span("RPC")->field("otel.name"), "Agent.action_ring_cancel");
    // The clock starts at midnight, and the deadline lies ten seconds later.
    EXPECT_EQ(log::render(sent.back()),
              "DEBUG RPC{rpc.trace_id=ab rpc.deadline=2026-01-01T00:00:10Z otel.kind=\"server\" "
              "otel.name=\"Agent.action_ring_cancel\"}: quilmet_ipc::server: SendResponse");
}

TEST_F(Serving, ADuplicateIdInFlightIsDroppedAndAdmittedAgainOnceAnswered) {
    Client client(name_);
    client.request(5, gated(5));
    client.request(5, instant());
    // Waiting for the log record shows that the second frame was read while the first request was
    // still held.
    ASSERT_TRUE(eventually([&] { return logs_.count("DuplicateRequest", kTarget) == 1; }));
    EXPECT_EQ(handler_->started, 1);
    handler_->release(5);
    auto first = client.reply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->request_id, 5u);
    // The kind of result tells the replies apart, since both requests used the same id.
    EXPECT_TRUE(first->result->get_if<response::ActionRingCancel>());  // the first request's reply
    client.request(5, instant());
    EXPECT_EQ(client.reply_id(), 5u);
    // The dropped duplicate did not start a handler; the third request did, because the answer
    // freed the id.
    EXPECT_EQ(handler_->started, 2);
}

TEST_F(Serving, ACancelGivesNoReplyAndTheConnectionKeepsServing) {
    Client client(name_);
    client.request(7, gated(7));
    ASSERT_TRUE(eventually([&] { return handler_->started == 1; }));
    client.cancel(7);
    // The handler stops without a release, so it was the cancel that ended its wait.
    ASSERT_TRUE(eventually([&] { return handler_->stopped == 1; }));  // aborted at its wait
    ASSERT_TRUE(eventually([&] { return logs_.count("ReceiveCancel", kTarget) == 1; }));
    EXPECT_TRUE(logs_.find("ReceiveCancel", kTarget)[0].span("RPC"));
    client.cancel(99);  // never in flight
    client.request(8, instant());
    // Frames are read in order, so this reply also proves that the cancel of 99 has been handled.
    EXPECT_EQ(client.reply_id(), 8u);
    // One such record is expected: the cancel of 7 found its request, that of 99 did not. With no
    // request there is no span, so the trace id stands on the record itself.
    const auto late = logs_.find("Received cancellation, but response handler is already complete.", kTarget);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(*late[0].field("rpc.trace_id"), "cd");
}

TEST_F(Serving, ARequestWithoutAHandlerIsWithdrawnWithoutAReply) {
    Client client(name_);
    client.request(4, request::Status{});
    // The withdrawal shows up only in the log, as the client gets nothing for id 4.
    ASSERT_TRUE(eventually([&] { return logs_.count("ResponseCancelled", kTarget) == 1; }));
    client.request(6, instant());
    EXPECT_EQ(client.reply_id(), 6u);
    // The request ended for lack of a handler, not because its time ran out.
    EXPECT_EQ(logs_.count("DeadlineExceeded"), 0u);
}

TEST_F(Serving, NoTimeRemainingIsAbortedWithDeadlineExceeded) {
    Client client(name_);
    // With zero time left the deadline equals the clock's start, so it expires without the clock
    // being moved.
    client.request(1, instant(), 0s);
    client.request(2, instant());
    EXPECT_EQ(client.reply_id(), 2u);  // nothing came for 1
    const auto expired = logs_.find("DeadlineExceeded", kTarget);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].level, log::Level::Error);
    ASSERT_TRUE(expired[0].span("RPC"));
    EXPECT_EQ(*expired[0].span("RPC")->field("rpc.deadline"), "2026-01-01T00:00:00Z");
}

TEST_F(Serving, ADeadlineShorterThanTheHandlerAbortsItAndTheConnectionStaysOpen) {
    Client client(name_);
    client.request(1, gated(1), 50ms);
    // The deadline must already be sleeping on the clock before the test moves it, hence the wait
    // for a sleeper as well as for the handler.
    ASSERT_TRUE(eventually([&] { return handler_->started == 1 && clock_.sleeper_count() >= 1; }));
    EXPECT_EQ(*logs_.find("BeginRequest", kTarget)[0].span("RPC")->field("rpc.deadline"),
              "2026-01-01T00:00:00.050000000Z");
    // At 49 of 50 ms the request must still live. The exchange for id 2 gives the server a chance
    // to show a premature abort.
    clock_.advance(49ms);
    client.request(2, instant());
    EXPECT_EQ(client.reply_id(), 2u);
    EXPECT_EQ(handler_->stopped, 0);
    // The total is now exactly 50 ms, and reaching the deadline counts as passing it.
    clock_.advance(1ms);
    ASSERT_TRUE(eventually([&] { return handler_->stopped == 1; }));
    EXPECT_TRUE(eventually([&] { return logs_.count("DeadlineExceeded", kTarget) == 1; }));
    // Releasing after the abort must not produce a late reply: the next one read belongs to id 3.
    handler_->release(1);
    client.request(3, instant());
    EXPECT_EQ(client.reply_id(), 3u);
}

struct BadFrameCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* warning;
    // Set where the fault appears only once the input ends, as with a frame cut short.
    bool then_half_close = false;
};

class BadFrame : public Serving, public ::testing::WithParamInterface<BadFrameCase> {};

TEST_P(BadFrame, EndsOnlyThatConnectionAndAbortsItsRequests) {
    const auto& c = GetParam();
    {
        Client bad(name_);
        // A held request is in flight when the bad bytes arrive, so its abort can be observed.
        bad.request(1, gated(1));
        ASSERT_TRUE(eventually([&] { return handler_->started == 1; }));
        bad.send_bytes(c.bytes);
        if (c.then_half_close) bad.shutdown_write();
        EXPECT_FALSE(bad.reply());  // closed without a reply
        ASSERT_TRUE(eventually([&] { return handler_->stopped == 1; }));
    }
    // Read without waiting, so the server has to log the warning before the client sees the close
    // and the handler stops.
    EXPECT_EQ(logs_.count(c.warning, kTarget), 1u);
    // A fresh connection is served, so the damage stayed with the first one.
    Client next(name_);
    next.request(2, instant());
    EXPECT_EQ(next.reply_id(), 2u);
}

std::vector<std::uint8_t> with_trailing_byte(std::vector<std::uint8_t> payload) {
    payload.push_back(0);
    // Framed after the extra byte is added, so the length covers it and the fault lies in the
    // payload, not in the framing.
    return test::framed(payload);
}

// Lengths are four bytes, high byte first. 00 80 00 01 is 8388609, 8 MiB plus one, and is refused
// from the header alone. A length of zero is a complete frame whose empty payload cannot be
// decoded. The last case announces 9 bytes, sends one and then closes its sending side.
INSTANTIATE_TEST_SUITE_P(
    Serving, BadFrame,
    ::testing::Values(
        BadFrameCase{"Oversized",
                     {0x00, 0x80, 0x00, 0x01},
                     "Requests stream errored out: could not read from the transport: frame size too big"},
        BadFrameCase{
            "CancelWithATrailingByte", with_trailing_byte(test::cancel_payload(1)),
            "Requests stream errored out: could not read from the transport: Slice had bytes remaining "
            "after deserialization"},
        BadFrameCase{
            "Empty",
            {0, 0, 0, 0},
            "Requests stream errored out: could not read from the transport: io error: unexpected end of "
            "file"},
        BadFrameCase{
            "EndsInsideAFrame",
            {0, 0, 0, 9, 1},
            "Requests stream errored out: could not read from the transport: bytes remaining on stream",
            true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Serving, AHalfClosedPeerGetsEveryReplyAndThenTheEnd) {
    Client client(name_);
    for (std::uint64_t id = 1; id <= 3; ++id) client.request(id, gated(id));
    // All three must be in the handler before the client stops sending, so the test is about
    // running requests.
    ASSERT_TRUE(eventually([&] { return handler_->started == 3; }));
    client.shutdown_write();
    handler_->release(3);
    EXPECT_EQ(client.reply_id(), 3u);
    handler_->release(1);
    EXPECT_EQ(client.reply_id(), 1u);
    handler_->release(2);
    EXPECT_EQ(client.reply_id(), 2u);
    // Once the last reply is out, the server closes its side too.
    EXPECT_FALSE(client.reply());
}

TEST_F(Serving, AnOversizedReplyEndsTheConnection) {
    {
        Client client(name_);
        client.request(9, request::ReloadConfig{});
        // The handler's answer to this request does not fit in a frame, so the client sees a close
        // in place of a reply.
        EXPECT_FALSE(client.reply());
    }
    EXPECT_EQ(logs_.count("Requests stream errored out: could not write to the transport: frame size too big",
                          kTarget),
              1u);
}

// Clients that send a large frame's length and nothing more hold one small buffer each on the
// server, not the room they claimed; a frame that comes whole in pieces is still read.
TEST_F(Serving, ALengthAloneHoldsOneSmallBufferAndAFrameInPiecesIsReadWhole) {
    // Earlier tests may leave buffers counted, so the limit is set relative to this reading.
    const std::size_t before = frame_read_buffer_bytes();
    // The text is 6 MiB, large enough that reserving the claimed length would stand out, yet the
    // frame is accepted.
    const auto big = test::request_frame(1, request::StartPairing{PairingSelector{std::string(6u << 20, 'u')}});
    const std::vector<std::uint8_t> header(big.begin(), big.begin() + FRAME_HEADER_SIZE);
    constexpr std::size_t kIdle = 32;
    std::vector<std::unique_ptr<Client>> idle;
    for (std::size_t i = 0; i < kIdle; ++i) {
        // Held in the vector so that the 32 connections stay open during the measurement.
        idle.push_back(std::make_unique<Client>(name_));
        idle.back()->send_bytes(header);
    }
    {
        Client last(name_);
        // Sent in 64 KiB pieces, the last one shorter, so the server has to grow its buffer as
        // bytes arrive.
        for (std::size_t at = 0; at < big.size(); at += 65536) {
            const auto end = big.begin() + static_cast<std::ptrdiff_t>(std::min(big.size(), at + 65536));
            last.send_bytes({big.begin() + static_cast<std::ptrdiff_t>(at), end});
        }
        EXPECT_EQ(last.reply_id(), 1u);
    }
    // Each idle connection: the server's buffer and the test client's own; the finished
    // connection's large buffer goes.
    const std::size_t bound = (2 * kIdle + 1) * FRAME_BUFFER_SIZE;
    // The bound is 2 * 32 + 1 = 65 small buffers. Reserving what the idle headers claim would take
    // about 192 MiB. The wait is needed because the server lets go of the finished connection in
    // its own time.
    EXPECT_TRUE(eventually([&] { return frame_read_buffer_bytes() <= before + bound; }))
        << frame_read_buffer_bytes() << " bytes held, at most " << before + bound << " expected";
}

class RefusingPeers : public Serving {
  protected:
    // Replaces the base SetUp instead of calling it, so only one listener is started, with the
    // refusing check.
    void SetUp() override {
        start([this](const runtime::PeerCredentials& peer) {
            seen_uid_ = peer.uid;
            return false;
        });
    }
    // Atomic because the check runs on a server thread. The initial -1 is not a real user id, so
    // it shows whether the check was called.
    std::atomic<uid_t> seen_uid_{static_cast<uid_t>(-1)};
};

TEST_F(RefusingPeers, APeerThatIsNotAdmittedIsClosedBeforeAnythingIsRead) {
    Client client(name_);
    EXPECT_FALSE(client.reply());  // closed at once: the server may even be gone before a send
    // The close has been seen by now, so the check has already stored the peer's id: the test's
    // own user, since both ends are in one process.
    EXPECT_EQ(seen_uid_, ::geteuid());
    EXPECT_EQ(logs_.count("IPC peer refused: not this user", kTarget), 1u);
    EXPECT_EQ(handler_->started, 0);
}

}  // namespace
}  // namespace quilmet::ipc
