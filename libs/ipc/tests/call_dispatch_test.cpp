/*
 * Drives the client side of the connection by hand, one poll at a time, against a scripted stream
 * and a clock that moves when told to. Calls enter through a bounded queue and cancellations
 * through an unbounded one; write steps move them into the in-flight table and the frame buffer,
 * and read steps match replies to entries by request id. Each caller holds the receiving end of a
 * oneshot, where its result or failure arrives. Later tests hand the dispatcher to a DispatchTask,
 * which polls the loop and settles the remaining calls when the connection ends. Much of the
 * behavior is checked through captured log lines.
 */
#include "quilmet/ipc/call_dispatch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quilmet/runtime/panic.hpp"
#include "quilmet/runtime/thread.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "scripted_stream.hpp"

namespace quilmet::ipc {
namespace {

using namespace std::chrono_literals;
using test::ScriptedStream;

// Stands in for a sleeping thread: nothing runs when it is woken, and the test reads the count to
// see that a wake-up came.
struct CountingWaiter final : runtime::detail::Waiter {
    void wake() noexcept override { ++wakes; }
    std::atomic<int> wakes{0};
};

// Writes the payload size into four bytes, highest first, by shifting 24, 16, 8 and 0 bits. A
// payload of 5 bytes gets 00 00 00 05 in front.
std::vector<std::uint8_t> frame_of(std::vector<std::uint8_t> payload) {
    std::vector<std::uint8_t> out(4);
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The id decides which call is completed. The version is free, so a test can use an unusual number
// to recognize this reply in the result.
std::vector<std::uint8_t> reply_frame(std::uint64_t id, std::uint32_t version) {
    return frame_of(
        encode_response_envelope(ResponseEnvelope{id, AgentResponse(response::ProtocolVersion{version})}));
}

// Calls share a trace id but differ in the second number, so a cancel frame that carried the trace
// of another call would be noticed.
TraceContext trace_of(std::uint64_t id) {
    return TraceContext{TraceId{0x1122, 0x3344}, 0xabc0 + id, Sampling::NotSampled};
}

// Holds both ends of everything the dispatcher touches: the queue senders, the far side of the
// stream, the clock and the waiter. A test queues work, polls with step, read or loop, and then
// looks at the written bytes, the results and the log.
class CallDispatchTest : public ::testing::Test {
  protected:
    void SetUp() override { build({}); }

    // Replaces the queues and the dispatcher but keeps the clock, the log and all_written, so
    // counts and bytes from before a rebuild remain. The stream is made from the current far, so a
    // test that wants a fresh connection must assign far first.
    void build(DispatchConfig config) {
        auto [call_tx, call_rx] = runtime::bounded_channel<QueuedCall>(config.call_queue_capacity);
        auto [cancel_tx, cancel_rx] = runtime::unbounded_channel<std::uint64_t>();
        calls.emplace(std::move(call_tx));
        cancels.emplace(std::move(cancel_tx));
        dispatch = std::make_unique<CallDispatch>(std::make_unique<ScriptedStream>(far), std::move(call_rx),
                                                  std::move(cancel_rx), config, clock);
    }

    // The deadline is given as time from now on the manual clock, so a later clock.advance eats
    // into it.
    QueuedCall make_call(std::uint64_t id, runtime::Duration deadline, CallCompletion completion,
                         AgentRequest request = request::ProtocolVersion{}) {
        return QueuedCall{RequestContext{clock.now() + deadline, trace_of(id)}, CallSpan{"1122", "Agent.x"},
                          id, std::move(request), std::move(completion)};
    }

    // Queues a call; its caller's end of the completion comes back.
    runtime::OneshotReceiver<CallResult> queue(std::uint64_t id, runtime::Duration deadline = 10s,
                                               AgentRequest request = request::ProtocolVersion{}) {
        // The explicit move on return is needed because rx is a structured binding, which is not
        // moved implicitly, and a receiver has a single owner.
        auto [tx, rx] = runtime::oneshot<CallResult>();
        EXPECT_TRUE(calls->try_send(make_call(id, deadline, std::move(tx), std::move(request))));
        return std::move(rx);
    }

    // These helpers pass the same waiter, so wake-ups add up over a test. The step and read
    // helpers also share failure, which is to be read after a Failed outcome.
    WriteStepOutcome step() { return dispatch->poll_write_step(waiter, failure); }
    ReadStepOutcome read() { return dispatch->poll_read_step(waiter, failure); }
    DispatchLoopOutcome loop() { return dispatch->poll_dispatch_loop(waiter); }

    // Every envelope written so far, decoded as the agent reads it.
    std::vector<RequestEnvelope> written() {
        // The far side hands out the bytes written since the last call, so they are added to
        // all_written and everything is decoded again from the start. Deadlines are rebuilt from
        // the time left plus the clock's present time, so they are exact as long as the clock has
        // not moved since the frame was encoded.
        auto bytes = far->take_written();
        all_written.insert(all_written.end(), bytes.begin(), bytes.end());
        FrameReader reader;
        reader.feed(all_written);
        std::vector<RequestEnvelope> out;
        for (;;) {
            auto frame = reader.next_frame();
            if (!frame || !*frame) break;
            out.push_back(decode_request_envelope(**frame, clock.now()).value());
        }
        return out;
    }
    std::vector<std::uint64_t> written_request_ids() {
        std::vector<std::uint64_t> ids;
        for (const auto& e : written()) {
            // Cancel frames are passed over here. A test that must rule them out has to check the
            // size of written() as well.
            if (const auto* r = std::get_if<RequestEnvelope::Request>(&e.value)) ids.push_back(r->request_id);
        }
        return ids;
    }

    testing::LogCapture logs;
    testing::ManualClock clock;
    // Shared with the stream, so the test can still inspect the connection after the dispatcher
    // has dropped its side.
    std::shared_ptr<ScriptedStream::Far> far = std::make_shared<ScriptedStream::Far>();
    // The senders are optional so that reset can destroy them, which is how a test closes a queue.
    std::optional<CallSender> calls;
    std::optional<CallCancelSender> cancels;
    std::unique_ptr<CallDispatch> dispatch;
    std::shared_ptr<CountingWaiter> waiter = std::make_shared<CountingWaiter>();
    std::optional<RpcChannelError> failure;
    std::vector<std::uint8_t> all_written;
};

TEST_F(CallDispatchTest, CallsAreWrittenOnePerStepAndReachTheSocketTogetherAtTheIdleFlush) {
    // The receivers have to stay alive, since dropping one abandons its call and a call abandoned
    // in the queue is not sent.
    std::vector<runtime::OneshotReceiver<CallResult>> callers;
    for (std::uint64_t id = 0; id < 3; ++id) callers.push_back(queue(id));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(step(), WriteStepOutcome::Progress);
    EXPECT_EQ(far->write_calls, 0u);  // buffered, not yet written
    // With no more calls to take, the step flushes the buffer. The three frames leave in a single
    // write, which saves two socket calls.
    EXPECT_EQ(step(), WriteStepOutcome::Idle);
    EXPECT_EQ(far->write_calls, 1u);
    auto envelopes = written();
    ASSERT_EQ(envelopes.size(), 3u);
    const auto& first = std::get<RequestEnvelope::Request>(envelopes[0].value);
    EXPECT_EQ(first.request_id, 0u);
    EXPECT_EQ(first.message.method(), 0u);
    EXPECT_EQ(first.context.deadline, clock.now() + 10s);
    EXPECT_EQ(first.context.trace, trace_of(0));
    EXPECT_EQ(logs.count("SendRequest"), 3u);
    // Writing a call does not finish it: the entries stay in the table until a reply, an expiry or
    // a cancellation removes them.
    EXPECT_EQ(dispatch->in_flight().len(), 3u);
}

// The ways an entry can leave the table while the connection is up. The capacity test runs once
// for each.
enum class Release { Reply, Expiry, Cancel };

class CapacityTest : public CallDispatchTest, public ::testing::WithParamInterface<Release> {};

TEST_P(CapacityTest, AFullTableKeepsTheNextCallQueuedUntilAnEntryLeaves) {
    std::vector<runtime::OneshotReceiver<CallResult>> callers;
    // Each call is written before the next is queued, so the table fills while the queue stays
    // nearly empty. Call 5 gets a short deadline so that the expiry case can release exactly one
    // entry.
    for (std::uint64_t id = 0; id < 1000; ++id) {
        callers.push_back(queue(id, id == 5 ? 5ms : 10s));
        ASSERT_EQ(step(), WriteStepOutcome::Progress);
    }
    callers.push_back(queue(1000));
    // Call 1000 finds the table full and stays queued. Both steps report the limit, hence two log
    // lines.
    EXPECT_EQ(step(), WriteStepOutcome::Idle);
    EXPECT_EQ(step(), WriteStepOutcome::Idle);
    EXPECT_EQ(logs.count("At in-flight request capacity (1000/1000)."), 2u);
    callers.push_back(queue(1001));  // the queue still takes calls

    switch (GetParam()) {
        case Release::Reply:
            // Call 3 is answered, which frees its place from the read side. The other two cases
            // free one through a write step.
            far->push(reply_frame(3, 35));
            EXPECT_EQ(read(), ReadStepOutcome::Progress);
            break;
        case Release::Expiry:
            // 10 ms is past the 5 ms of call 5 but far from the 10 s of the others, so a single
            // entry expires.
            clock.advance(10ms);
            EXPECT_EQ(step(), WriteStepOutcome::Progress);
            break;
        case Release::Cancel:
            // The step spends its turn on the cancel frame for call 7. Call 1000 follows in the
            // next step.
            ASSERT_TRUE(cancels->send(7));
            EXPECT_EQ(step(), WriteStepOutcome::Progress);
            break;
    }
    // The freed place goes to call 1000, and the table is full again before call 1001 can follow.
    EXPECT_EQ(step(), WriteStepOutcome::Progress);
    EXPECT_EQ(step(), WriteStepOutcome::Idle);  // full again
    auto ids = written_request_ids();
    // Ids 0 to 1000 make 1001 requests, with 1001 itself still waiting. The extra frame of the
    // cancel case is not counted, as the helper leaves cancels out.
    ASSERT_EQ(ids.size(), 1001u);
    EXPECT_EQ(ids.back(), 1000u);
}

INSTANTIATE_TEST_SUITE_P(Releases, CapacityTest,
                         ::testing::Values(Release::Reply, Release::Expiry, Release::Cancel));

TEST_F(CallDispatchTest, ACallAbandonedWhileQueuedIsNeverSentAndItsCancelIsIgnored) {
    { auto gone = queue(0); }
    ASSERT_TRUE(cancels->send(0));
    auto live = queue(1);
    // Dropping an abandoned call does not use up the step, which goes straight on to the next one
    // in the queue.
    EXPECT_EQ(step(), WriteStepOutcome::Progress);  // 0 dropped, 1 written, in one step
    EXPECT_EQ(step(), WriteStepOutcome::Idle);      // the stale cancel id goes silently
    EXPECT_EQ(written_request_ids(), std::vector<std::uint64_t>{1});
    // Counts all envelopes, because the id list above would hide a cancel frame. The agent has not
    // seen call 0, so there is nothing to cancel.
    EXPECT_EQ(written().size(), 1u);
    EXPECT_EQ(logs.count("AbortRequest"), 1u);
    EXPECT_EQ(logs.count("CancelRequest"), 0u);
    EXPECT_TRUE(logs.find("No in-flight request found for request_id = 0.").empty());
}

// Cancelling takes the entry out of the table, and that is what makes a repeated id harmless: the
// second one finds no entry and sends nothing.
TEST_F(CallDispatchTest, ACallAbandonedAfterWritingGivesOneCancelFrameAndALateReplyIsDropped) {
    auto caller = queue(4);
    EXPECT_EQ(step(), WriteStepOutcome::Progress);
    { auto gone = std::move(caller); }
    ASSERT_TRUE(cancels->send(4));
    ASSERT_TRUE(cancels->send(4));
    EXPECT_EQ(step(), WriteStepOutcome::Progress);
    EXPECT_EQ(step(), WriteStepOutcome::Idle);
    auto envelopes = written();
    ASSERT_EQ(envelopes.size(), 2u);
    const auto& cancel = std::get<RequestEnvelope::Cancel>(envelopes[1].value);
    EXPECT_EQ(cancel.request_id, 4u);
    // The cancel frame repeats the trace of the request it belongs to, which the dispatcher must
    // therefore keep with the entry.
    EXPECT_EQ(cancel.trace, std::get<RequestEnvelope::Request>(envelopes[0].value).context.trace);
    EXPECT_EQ(logs.count("CancelRequest"), 1u);
    EXPECT_TRUE(dispatch->in_flight().is_empty());

    far->push(reply_frame(4, 35));
    // An unmatched reply counts as progress and not as an error, since the agent may have answered
    // before the cancel reached it.
    EXPECT_EQ(read(), ReadStepOutcome::Progress);
    EXPECT_EQ(logs.count("No in-flight request found for request_id = 4."), 1u);
}

TEST_F(CallDispatchTest, ADeadlinePassedWhileQueuedIsStillWrittenThenExpiresWithoutACancel) {
    auto caller = queue(0, 5ms);
    clock.advance(10ms);
    // The write step takes the call without looking at its deadline. The expiry is found by the
    // following step, once the call is in the table.
    EXPECT_EQ(step(), WriteStepOutcome::Progress);
    EXPECT_FALSE(caller.is_ready());
    EXPECT_EQ(step(), WriteStepOutcome::Progress);
    auto result = caller.try_recv();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, RpcCallErrorKind::DeadlineExceeded);
    auto expired = logs.find("DeadlineExceeded");
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].level, log::Level::Error);
    EXPECT_EQ(step(), WriteStepOutcome::Idle);
    auto envelopes = written();
    ASSERT_EQ(envelopes.size(), 1u);  // no cancel frame followed
    // The deadline passed 5 ms ago, but the wire form has no negative time left. It is written as
    // zero, which decodes to the present moment.
    EXPECT_EQ(std::get<RequestEnvelope::Request>(envelopes[0].value).context.deadline,
              clock.now());  // zero left
}

TEST_F(CallDispatchTest, AnOversizedRequestFailsAloneWithSend) {
    auto before = queue(0);
    // The refused call still uses a step, so three steps cover all three calls. It fails with its
    // own Send error and leaves no table entry, while the calls around it go out as usual.
    auto huge = queue(1, 10s, request::StartPairing{PairingSelector{std::string(MAX_FRAME_LENGTH, 'x')}});
    auto after = queue(2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(step(), WriteStepOutcome::Progress);
    EXPECT_EQ(step(), WriteStepOutcome::Idle);
    EXPECT_EQ(written_request_ids(), (std::vector<std::uint64_t>{0, 2}));
    auto result = huge.try_recv();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().kind, RpcCallErrorKind::Send);
    EXPECT_EQ(fmt::format("{}", result->error()), "could not send the request: frame size too big");
    EXPECT_EQ(dispatch->in_flight().len(), 2u);
}

TEST_F(CallDispatchTest, ClosedQueuesFinishTheWriteHalfButCallsInFlightKeepTheirDeadlines) {
    auto caller = queue(0, 50ms);
    EXPECT_EQ(step(), WriteStepOutcome::Progress);
    // Destroying both senders closes the queues. The step then flushes what is buffered and
    // reports Finished, although call 0 is still waiting for its reply.
    calls.reset();
    cancels.reset();
    EXPECT_EQ(step(), WriteStepOutcome::Finished);
    EXPECT_EQ(written().size(), 1u);
    EXPECT_EQ(dispatch->in_flight().len(), 1u);
    // Exactly 50 ms brings the clock to the deadline and not past it, so reaching the deadline is
    // enough to expire. Finished is not a final state for the step: it can report Progress
    // afterwards and then Finished again.
    clock.advance(50ms);
    EXPECT_EQ(step(), WriteStepOutcome::Progress);
    EXPECT_EQ(caller.try_recv()->error().kind, RpcCallErrorKind::DeadlineExceeded);
    EXPECT_EQ(step(), WriteStepOutcome::Finished);
}

TEST_F(CallDispatchTest, ClosedQueuesWithAFullTableAreIdleNotFinished) {
    // Limits the table to two calls in flight, so two steps fill it.
    build(DispatchConfig{2, 100});
    auto a = queue(0);
    auto b = queue(1);
    EXPECT_EQ(step(), WriteStepOutcome::Progress);
    EXPECT_EQ(step(), WriteStepOutcome::Progress);
    calls.reset();
    cancels.reset();
    // A full table stops the step before it looks at the queues, so it cannot tell yet that they
    // are closed. The reply to call 0 makes room, and the next step finds the end.
    EXPECT_EQ(step(), WriteStepOutcome::Idle);
    far->push(reply_frame(0, 35));
    EXPECT_EQ(read(), ReadStepOutcome::Progress);
    EXPECT_EQ(step(), WriteStepOutcome::Finished);
}

TEST_F(CallDispatchTest, AFullBufferHoldsBothQueuesUntilWrittenOutWhileExpiriesGoOn) {
    far->set_write_room(0);
    // The selector alone is as large as the frame buffer, so this one call fills it. With no write
    // room the bytes cannot leave, and the step must not take anything more.
    auto big = queue(0, 5ms, request::StartPairing{PairingSelector{std::string(FRAME_BUFFER_SIZE, 'x')}});
    EXPECT_EQ(step(), WriteStepOutcome::Progress);
    auto next = queue(1);
    ASSERT_TRUE(cancels->send(0));
    // A queued call and a queued cancel are both waiting, yet the step is idle. Taking either
    // would add to a buffer that is already full.
    EXPECT_EQ(step(), WriteStepOutcome::Idle);
    // Expiry needs no buffer space, so it goes on while the socket is stuck. It also turns the
    // queued cancel for call 0 into a stale one, and no cancel frame is written for it later.
    clock.advance(5ms);
    EXPECT_EQ(step(), WriteStepOutcome::Progress);  // the expiry of call 0
    EXPECT_EQ(big.try_recv()->error().kind, RpcCallErrorKind::DeadlineExceeded);
    EXPECT_EQ(step(), WriteStepOutcome::Idle);
    EXPECT_EQ(dispatch->calls().len(), 1u);  // call 1 still waits in the queue
    // Making room wakes the waiter left by the blocked write. Without that, a real task would
    // sleep with data still to send.
    far->set_write_room(std::numeric_limits<std::size_t>::max());
    EXPECT_GE(waiter->wakes, 1);
    EXPECT_EQ(step(), WriteStepOutcome::Progress);
    EXPECT_EQ(step(), WriteStepOutcome::Idle);
    EXPECT_EQ(written_request_ids(), (std::vector<std::uint64_t>{0, 1}));
}

struct WriteFailureCase {
    const char* name;
    bool pending_first;  // the socket took nothing before it failed
    bool full_buffer;    // the failure comes while making room, not at the idle flush
    bool closed;         // both queues closed: the final flush
    RpcChannelErrorKind kind;
};

class WriteFailureTest : public CallDispatchTest, public ::testing::WithParamInterface<WriteFailureCase> {};

// The same broken pipe is reported by where it struck: Ready when the first attempt to make room
// fails, Flush when an earlier attempt was left waiting or at the idle flush, and Close once both
// queues are closed.
TEST_P(WriteFailureTest, EachPlaceOfASocketWriteErrorHasItsKind) {
    const auto& c = GetParam();
    auto caller =
        c.full_buffer
            ? queue(0, 10s, request::StartPairing{PairingSelector{std::string(FRAME_BUFFER_SIZE, 'x')}})
            : queue(0);
    EXPECT_EQ(step(), WriteStepOutcome::Progress);
    // A second call gives the step a reason to make room, which the cases with a full buffer need
    // in order to fail there.
    auto next = queue(1);
    if (c.closed) {
        calls.reset();
        cancels.reset();
    }
    if (c.pending_first) {
        far->set_write_room(0);
        EXPECT_EQ(step(), c.full_buffer ? WriteStepOutcome::Idle : WriteStepOutcome::Progress);
    }
    far->fail_writes(IoError{IoErrorKind::BrokenPipe, "Broken pipe (os error 32)"});
    // Call 1 may still be buffered with Progress before the socket is touched, so steps are
    // repeated until one reports something else.
    WriteStepOutcome outcome = step();
    while (outcome == WriteStepOutcome::Progress) outcome = step();
    ASSERT_EQ(outcome, WriteStepOutcome::Failed);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, c.kind);
    EXPECT_EQ(failure->cause->message, "Broken pipe (os error 32)");
}

INSTANTIATE_TEST_SUITE_P(
    Places, WriteFailureTest,
    ::testing::Values(WriteFailureCase{"ReadyFirstAttempt", false, true, false, RpcChannelErrorKind::Ready},
                      WriteFailureCase{"FlushAfterPending", true, true, false, RpcChannelErrorKind::Flush},
                      WriteFailureCase{"IdleFlush", false, false, false, RpcChannelErrorKind::Flush},
                      WriteFailureCase{"FinalClose", false, false, true, RpcChannelErrorKind::Close}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CallDispatchTest, AReplyWithATrailingByteIsAReadErrorAndCompletesNothing) {
    auto caller = queue(0);
    EXPECT_EQ(step(), WriteStepOutcome::Progress);
    auto payload =
        encode_response_envelope(ResponseEnvelope{0, AgentResponse(response::ProtocolVersion{35})});
    // The added byte is inside the frame, as frame_of counts it in the length. The frame itself is
    // whole, and the fault appears while decoding the envelope.
    payload.push_back(0);
    far->push(frame_of(payload));
    auto outcome = loop();
    ASSERT_TRUE(std::holds_alternative<RpcChannelError>(outcome));
    EXPECT_EQ(fmt::format("{}", std::get<RpcChannelError>(outcome)),
              "could not read from the transport: Slice had bytes remaining after deserialization");
    EXPECT_EQ(std::get<RpcChannelError>(outcome).cause->kind, IoErrorKind::InvalidData);
    // The loop reports the error but leaves the call in the table. Completing the remaining calls
    // is the work of DispatchTask, shown further down.
    EXPECT_FALSE(caller.is_ready());
    EXPECT_EQ(dispatch->in_flight().len(), 1u);
}

TEST_F(CallDispatchTest, BufferedRepliesToAStaleAndALiveCallAreBothReadInOnePoll) {
    auto caller = queue(9);
    auto stale = queue(5);
    EXPECT_TRUE(std::holds_alternative<DispatchPending>(loop()));
    // Removes call 5 from the table though its receiver is still held, so the reply that arrives
    // next has no entry to match.
    ASSERT_TRUE(cancels->send(5));
    EXPECT_TRUE(std::holds_alternative<DispatchPending>(loop()));
    auto server_error = ResponseEnvelope{9, err(RpcServerError{IoErrorKind::PermissionDenied, "no"})};
    auto both = reply_frame(5, 34);
    auto second = frame_of(encode_response_envelope(server_error));
    // Both frames arrive in one piece. No new input would wake the loop for the second, so one
    // poll has to read on until the buffer holds no whole frame.
    both.insert(both.end(), second.begin(), second.end());
    far->push(both);
    EXPECT_TRUE(std::holds_alternative<DispatchPending>(loop()));
    EXPECT_EQ(logs.count("No in-flight request found for request_id = 5."), 1u);
    auto result = caller.try_recv();
    ASSERT_TRUE(result && !*result);
    // A server error ends this one call and not the connection: the loop stays pending.
    EXPECT_EQ(result->error().kind, RpcCallErrorKind::Server);
    EXPECT_EQ(result->error().server->detail, "no");
    EXPECT_EQ(logs.count("ReceiveResponse"), 1u);
}

TEST_F(CallDispatchTest, AReplyBeatsTheExpiryOfItsCallInTheSamePass) {
    auto caller = queue(0, 5ms);
    EXPECT_TRUE(std::holds_alternative<DispatchPending>(loop()));
    // The deadline has passed and the reply has arrived before the next poll. The loop reads
    // before it expires calls, so the caller gets version 36 and no timeout is logged.
    clock.advance(10ms);
    far->push(reply_frame(0, 36));
    EXPECT_TRUE(std::holds_alternative<DispatchPending>(loop()));
    auto result = caller.try_recv();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->get_if<response::ProtocolVersion>()->version, 36u);
    EXPECT_EQ(logs.count("DeadlineExceeded"), 0u);
}

TEST_F(CallDispatchTest, AClosedWriteHalfCountsDownTheCallsInFlightBeforeTheLoopEnds) {
    auto a = queue(0);
    auto b = queue(1);
    EXPECT_TRUE(std::holds_alternative<DispatchPending>(loop()));
    calls.reset();
    cancels.reset();
    // Closed queues stop new calls, but the loop stays alive for the two that are waiting for
    // replies.
    EXPECT_TRUE(std::holds_alternative<DispatchPending>(loop()));
    EXPECT_EQ(logs.count("Shutdown: write half closed, and 2 requests in flight."), 1u);
    far->push(reply_frame(0, 35));
    EXPECT_TRUE(std::holds_alternative<DispatchPending>(loop()));
    // Checked with at least rather than exactly, as one poll may go round the loop more than once
    // and log the same count again.
    EXPECT_GE(logs.count("Shutdown: write half closed, and 1 requests in flight."), 1u);
    EXPECT_EQ(logs.count("Shutdown: write half closed, and no requests in flight."), 0u);
    far->push(reply_frame(1, 35));
    EXPECT_TRUE(std::holds_alternative<DispatchEnded>(loop()));
    EXPECT_EQ(logs.count("Shutdown: write half closed, and no requests in flight."), 1u);
}

TEST_F(CallDispatchTest, TheEndOfInputBetweenFramesEndsTheLoopUnlessAWriteFailsInThatPass) {
    auto a = queue(0);
    // A single step buffers the call without flushing, while loop() would have sent it. The unsent
    // bytes are what makes the write fail in the same pass as the end of input.
    EXPECT_EQ(step(), WriteStepOutcome::Progress);  // buffered, not flushed
    far->end_input();
    far->fail_writes(IoError{IoErrorKind::BrokenPipe, "Broken pipe (os error 32)"});
    auto outcome = loop();
    ASSERT_TRUE(std::holds_alternative<RpcChannelError>(outcome));
    // The write error wins over the clean end, so callers learn that something broke and not just
    // that the agent went away.
    EXPECT_EQ(std::get<RpcChannelError>(outcome).kind, RpcChannelErrorKind::Flush);

    auto other = std::make_shared<ScriptedStream::Far>();
    // Must come before build, which hands the current far to the new stream.
    far = other;
    build({});
    auto b = queue(0);
    EXPECT_TRUE(std::holds_alternative<DispatchPending>(loop()));
    far->end_input();
    // A clean end of input finishes the loop even with call 1's successor still unanswered, since
    // no more replies can come.
    EXPECT_TRUE(std::holds_alternative<DispatchEnded>(loop()));
    EXPECT_EQ(logs.count("Shutdown: read half closed, so shutting down."), 1u);
}

// --- the dispatch task ------------------------------------------------------------------------

TEST_F(CallDispatchTest, AConnectionFailureEndsEveryCallWithOneSharedError) {
    std::vector<runtime::OneshotReceiver<CallResult>> callers;
    // These three are written and in flight. One more is then left in the queue and another is
    // abandoned there, so the failure meets calls in each of these states.
    for (std::uint64_t id = 0; id < 3; ++id) {
        callers.push_back(queue(id));
        ASSERT_EQ(step(), WriteStepOutcome::Progress);
    }
    callers.push_back(queue(3));
    { auto gone = queue(4); }
    far->fail_reads(IoError{IoErrorKind::ConnectionReset, "Connection reset by peer (os error 104)"});
    // The task takes over the dispatcher, leaving the fixture's pointer empty, so step, read and
    // loop must not be used from here on.
    DispatchTask task(std::move(dispatch));
    EXPECT_TRUE(task.poll(waiter));
    EXPECT_TRUE(far->is_dropped());

    const IoError* shared = nullptr;
    for (auto& caller : callers) {
        auto result = caller.try_recv();
        ASSERT_TRUE(result && !*result);
        ASSERT_EQ(result->error().kind, RpcCallErrorKind::Channel);
        const auto& channel = *result->error().channel;
        EXPECT_EQ(channel.kind, RpcChannelErrorKind::Read);
        if (!shared) shared = channel.cause.get();
        // Compares addresses, not texts: all callers point to one IoError object instead of each
        // holding a copy.
        EXPECT_EQ(channel.cause.get(), shared);
    }
    auto warnings = logs.find("RpcCallError::Channel");
    std::size_t warned = 0;
    for (const auto& r : warnings) warned += r.level == log::Level::Warn;
    // Three calls in flight and one in the queue make four warnings. The abandoned call has nobody
    // to tell, so it is logged as AbortRequest instead.
    EXPECT_EQ(warned, 4u);
    EXPECT_EQ(logs.count("AbortRequest"), 1u);
    auto broken = logs.find(
        "Connection broken: could not read from the transport: Connection reset by peer (os error 104)");
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken[0].level, log::Level::Warn);
    auto later = calls->try_send(make_call(5, 10s, runtime::oneshot<CallResult>().first));
    ASSERT_FALSE(later);
    // The queue is closed by now, so a late caller is refused at once and does not wait for a
    // result that cannot come.
    EXPECT_EQ(later.error().kind, runtime::TrySendErrorKind::Closed);
}

TEST_F(CallDispatchTest, AFailureWithNoCallsLogsTheKindOnceAndTheBrokenConnection) {
    far->fail_reads(IoError{IoErrorKind::ConnectionReset, "reset"});
    DispatchTask task(std::move(dispatch));
    EXPECT_TRUE(task.poll(waiter));
    EXPECT_EQ(logs.count("RpcCallError::Channel"), 1u);
    // With no call to receive the error, the kind is still logged once, but at debug level. The
    // warning is kept for callers that are affected.
    EXPECT_EQ(logs.find("RpcCallError::Channel")[0].level, log::Level::Debug);
    EXPECT_EQ(logs.count("Connection broken: could not read from the transport: reset"), 1u);
}

TEST_F(CallDispatchTest, ACleanCloseEndsCallsWithoutAResultOrAWarningButOneMidFrameIsARead) {
    auto caller = queue(0);
    EXPECT_EQ(step(), WriteStepOutcome::Progress);
    far->end_input();
    {
        // The block destroys the task before the receiver is checked, so no completion is left
        // that could still deliver a result.
        DispatchTask task(std::move(dispatch));
        EXPECT_TRUE(task.poll(waiter));
        EXPECT_FALSE(task.terminal_error());
    }
    EXPECT_EQ(caller.try_recv().error(), runtime::TryRecvError::Closed);  // the caller sees Shutdown
    EXPECT_EQ(logs.count("RpcCallError::Channel"), 0u);
    // Has to run before the second half of the test, which adds a real read failure to the same
    // log.
    for (const auto& r : logs.records()) EXPECT_LT(r.level, log::Level::Warn) << r.message;

    far = std::make_shared<ScriptedStream::Far>();
    build({});
    auto cut = queue(0);
    EXPECT_EQ(step(), WriteStepOutcome::Progress);
    auto partial = reply_frame(0, 35);
    // The length in front still promises the whole payload, so the end of input now falls inside a
    // frame. The reply is lost, which makes this a read error and not a clean close.
    partial.pop_back();
    far->push(partial);
    far->end_input();
    DispatchTask task(std::move(dispatch));
    EXPECT_TRUE(task.poll(waiter));
    auto result = cut.try_recv();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().channel->kind, RpcChannelErrorKind::Read);
    EXPECT_EQ(fmt::format("{}", result->error()),
              "could not read from the transport: bytes remaining on stream");
}

TEST_F(CallDispatchTest, AReservedQueueSlotKeepsTheFailingTaskPendingUntilItIsFilled) {
    // Holds a place in the queue without a call in it. The task cannot finish until the place is
    // used, or a call sent through it later would get no answer.
    auto permit = calls->try_reserve();
    ASSERT_TRUE(permit);
    far->fail_reads(IoError{IoErrorKind::ConnectionReset, "reset"});
    DispatchTask task(std::move(dispatch));
    EXPECT_FALSE(task.poll(waiter));
    EXPECT_FALSE(task.poll(waiter));
    EXPECT_EQ(logs.count("Connection broken: could not read from the transport: reset"), 0u);
    const int wakes = waiter->wakes;
    auto [tx, caller] = runtime::oneshot<CallResult>();
    // Sending uses up the permit, and the arriving call must wake the task. The next poll answers
    // it with the channel error and then logs the broken connection, which was held back until
    // now.
    std::move(*permit).send(make_call(0, 10s, std::move(tx)));
    EXPECT_GT(waiter->wakes, wakes);
    EXPECT_TRUE(task.poll(waiter));
    EXPECT_EQ(caller.try_recv()->error().kind, RpcCallErrorKind::Channel);
    EXPECT_EQ(logs.count("Connection broken: could not read from the transport: reset"), 1u);
}

TEST_F(CallDispatchTest, ADuplicateRequestIdEndsTheProcess) {
    // In this style the child process starts the test program afresh and does not continue from a
    // bare fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            runtime::install_terminate_handler();
            auto a = queue(0);
            auto b = queue(0);
            (void)step();
            (void)step();
        },
        "Request IDs should be unique");
}

// Works on the table alone, without a dispatcher. Storage grows to hold 5000 entries and is given
// back as they leave, down to a floor that still fits the usual thousand calls without growing
// again.
TEST(InFlightCallsTest, RemovalsGiveStorageBackButNeverBelowRoomForAThousand) {
    testing::ManualClock clock;
    testing::LogCapture logs("info");
    InFlightCalls table(clock);
    std::vector<runtime::OneshotReceiver<CallResult>> callers;
    for (std::uint64_t id = 0; id < 5000; ++id) {
        auto [tx, rx] = runtime::oneshot<CallResult>();
        callers.push_back(std::move(rx));
        ASSERT_EQ(table.insert_call(id, RequestContext{clock.now() + 10s, {}}, {}, std::move(tx)),
                  InFlightCalls::Insert::Inserted);
    }
    auto [tx, rx] = runtime::oneshot<CallResult>();
    // An id already in the table is turned away and the caller of the first insert is not
    // disturbed. The dispatcher treats this outcome as fatal, as the test above shows.
    EXPECT_EQ(table.insert_call(7, RequestContext{clock.now() + 10s, {}}, {}, std::move(tx)),
              InFlightCalls::Insert::AlreadyExists);
    EXPECT_GE(table.capacity(), 5000u);
    for (std::uint64_t id = 0; id < 5000; ++id) ASSERT_TRUE(table.complete_call(id, AgentResponse()));
    EXPECT_GE(table.capacity(), 1000u);
    // The upper bound shows that the storage really shrank, while the lower one above keeps it
    // from shrinking to nothing with the table empty.
    EXPECT_LT(table.capacity(), 1200u);
    EXPECT_TRUE(callers[42].try_recv().value());
}

}  // namespace
}  // namespace quilmet::ipc
