/*
 * Checks the envelopes that carry requests, cancellations and replies, using a small request and
 * response type in place of real methods. A deadline is an instant in memory but travels as the
 * time remaining, so encoding subtracts the sender's clock and decoding adds the arrival time.
 * Tests pass frozen clocks to make that arithmetic exact. The tests cover payload bytes alone, the
 * same payload behind its four-byte length in a FrameWriter, and the error texts for malformed
 * input.
 */
#include "quilmet/ipc/envelope.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "hex.hpp"

namespace quilmet::ipc::test {

// A stand-in for the method table: the method index, and a text for method 10.
struct TestRequest {
    std::uint32_t method = 0;
    std::string text;
    friend bool operator==(const TestRequest&, const TestRequest&) = default;
};

// The envelope templates find these overloads through the namespace of their argument, so they
// must stay in the same namespace as the type. The text is written for method 10 alone; with
// another method it would be lost.
void encode(Writer& w, const TestRequest& v) {
    w.write_variant_index(v.method);
    if (v.method == 10) w.write_text(v.text);
}

// The limit 31 makes 30 the highest accepted method, which the failure test uses with 1F. Except
// for method 10 nothing follows the index, and the text keeps the value it had.
DecodeStatus decode(Reader& r, TestRequest& v) {
    QUILMET_TRY_VOID(r.read_variant_index(v.method, 31));
    if (v.method == 10) return r.read_text(v.text);
    return ok;
}

// Method 0's result: the protocol version.
struct TestResponse {
    std::uint32_t version = 0;
    friend bool operator==(const TestResponse&, const TestResponse&) = default;
};

void encode(Writer& w, const TestResponse& v) {
    w.write_variant_index(0);
    w.write_varint(v.version);
}

// One method is known, so any index but 0 fails before the version is read.
DecodeStatus decode(Reader& r, TestResponse& v) {
    std::uint32_t method = 0;
    QUILMET_TRY_VOID(r.read_variant_index(method, 1));
    return r.read_u32(v.version);
}

}  // namespace quilmet::ipc::test

namespace quilmet::ipc {
namespace {

using test::hex;
using Envelope = RequestEnvelopeOf<test::TestRequest>;
using Response = ResponseEnvelopeOf<test::TestResponse>;
using namespace std::chrono_literals;

// Well away from zero, so that tests can also form deadlines before it.
const Instant kNow = Instant(1000s);

MonotonicNow frozen(Instant at) {
    return [at] { return at; };
}

// The request of the worked example: id 7, 1.5 s left, trace 1, span 2, not sampled, method 0.
const char* const kExample = "00 01 FC 00 65 CD 1D 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 01 07 00";

Envelope example_envelope() {
    Envelope::Request req;
    req.context.deadline = kNow + 1500ms;
    req.context.trace = TraceContext{TraceId{0, 1}, 2, Sampling::NotSampled};
    req.request_id = 7;
    return Envelope{req};
}

// Returns a marker text on success, so an input that decodes unexpectedly shows up as a mismatch
// and the error is not read from a result that has none.
std::string request_failure(const std::vector<std::uint8_t>& bytes) {
    auto r = decode_request_payload<test::TestRequest>(bytes, kNow);
    return r ? "<decoded>" : r.error().message;
}

// Encoder and decoder use the same instant, so 1.5 s turned into time remaining and back gives the
// original deadline. The frame prefix 00 00 00 1B is the payload length, 27.
TEST(RequestEnvelopeTest, WorkedExampleDecodesAndEncodesWithFrozenClock) {
    const auto payload = hex(kExample);
    ASSERT_EQ(payload.size(), 27u);
    auto decoded = decode_request_payload<test::TestRequest>(payload, kNow);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, example_envelope());

    FrameWriter frames;
    ASSERT_TRUE(encode_client_message(frames, example_envelope(), frozen(kNow)));
    EXPECT_EQ(std::vector<std::uint8_t>(frames.pending().begin(), frames.pending().end()),
              test::concat(hex("00 00 00 1B"), payload));
}

// Ten seconds is 0A with zero nanoseconds in 00. The total is one byte each for tag, seconds and
// nanoseconds, 16 for the trace id, then span, sampling, request id and method: 23.
TEST(RequestEnvelopeTest, ProtocolVersionRequestGoldenBytes) {
    Envelope::Request req;
    req.context.deadline = kNow + 10s;
    req.context.trace.sampling = Sampling::NotSampled;
    req.request_id = 1;
    const auto payload = encode_request_payload(Envelope{req}, frozen(kNow));
    EXPECT_EQ(payload, hex("00 0A 00 00000000000000000000000000000000 00 01 01 00"));
    EXPECT_EQ(payload.size(), 23u);
}

// The encoder writes the shortest form, but the decoder must also take a small value in a wider
// one. Both inputs give the same envelope.
TEST(RequestEnvelopeTest, LongerIntegerFormsDecodeIdentically) {
    // Seconds as FB 01 00, request id as FC 07 00 00 00.
    auto decoded = decode_request_payload<test::TestRequest>(
        hex("00 FB 01 00 FC 00 65 CD 1D 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 01 FC 07 00 00 00 00"),
        kNow);
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded, example_envelope());
}

TEST(RequestEnvelopeTest, FailureTexts) {
    // The 16-byte trace id, span 2 and the not-sampled flag, for cases that fail after the trace
    // or inside it.
    const std::string trace = "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 01";
    struct Case {
        std::string bytes;
        std::string text;
    };
    // Seconds at the 64-bit maximum with 1,000,000,000 ns overflow because the nanoseconds carry
    // one more second. FE marks a 128-bit integer and is refused where the request id belongs.
    // Cutting the trace text at 20 characters leaves seven of its 16 bytes.
    const Case cases[] = {
        {"", "io error: unexpected end of file"},
        {"02", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"FD 00 00 00 00 01 00 00 00", "Invalid u32 4294967296: you may have a version disagreement?"},
        {"00 01 FC 00 65 CD 1D " + trace + " FE 07", 
         "Invalid value (u128 range): you may have a version or configuration disagreement?"},
        {std::string(kExample) + " 00", "Slice had bytes remaining after deserialization"},
        {"00 01 00 " + trace + " 07 1F", "invalid value: integer `31`, expected variant index 0 <= i < 31"},
        {"00 FD FF FF FF FF FF FF FF FF FC 00 CA 9A 3B", "overflow deserializing Duration"},
        {"00 01 00 " + trace.substr(0, 20), "io error: unexpected end of file"},
        {"00 01 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 02",
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(request_failure(hex(c.bytes)), c.text) << c.bytes;
}

// Nanoseconds of a whole second or more are carried into the seconds and not refused; an error
// arises only if that carry overflows.
TEST(RequestEnvelopeTest, DeadlineFromTimeRemaining) {
    // 1 s with 1,500,000,000 ns reads as 2.5 s after arrival.
    auto carried = decode_request_payload<test::TestRequest>(
        hex("00 01 FC 00 2F 68 59 00000000000000000000000000000000 00 00 00 00"), kNow);
    ASSERT_TRUE(carried);
    EXPECT_EQ(std::get<Envelope::Request>(carried->value).context.deadline, kNow + 2500ms);

    // A time remaining beyond the clock's range is clamped to its last instant.
    auto far = decode_request_payload<test::TestRequest>(
        hex("00 FD FF FF FF FF FF FF FF FF FC FF C9 9A 3B 00000000000000000000000000000000 00 00 00 00"), kNow);
    ASSERT_TRUE(far);
    EXPECT_EQ(std::get<Envelope::Request>(far->value).context.deadline, Instant::max());
    // Only 1 ns is left before the last instant, so a delay of less than a second is clamped as
    // well.
    EXPECT_EQ(deadline_after(Instant::max() - 1ns, WireDuration{0, 999'999'999}), Instant::max());
}

// Time remaining cannot be negative on the wire. The five seconds of lateness are lost: the
// receiver sees a deadline equal to its arrival time.
TEST(RequestEnvelopeTest, PastDeadlineIsSentAsZero) {
    Envelope::Request req;
    req.context.deadline = kNow - 5s;
    const auto payload = encode_request_payload(Envelope{req}, frozen(kNow));
    EXPECT_EQ(std::vector<std::uint8_t>(payload.begin(), payload.begin() + 3), hex("00 00 00"));
    auto back = decode_request_payload<test::TestRequest>(payload, kNow);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<Envelope::Request>(back->value).context.deadline, kNow);
}

// A cancellation has no deadline and no method, just the trace and the request id. The low half of
// the trace id, 6, comes before the high half, 5; 70000 needs the FC form.
TEST(RequestEnvelopeTest, CancelRoundTrip) {
    const Envelope cancel{Envelope::Cancel{TraceContext{TraceId{5, 6}, 300, Sampling::Sampled}, 70000}};
    const auto payload = encode_request_payload(cancel, frozen(kNow));
    EXPECT_EQ(payload, hex("01 06000000000000000500000000000000 FB 2C 01 00 FC 70 11 01 00"));
    auto back = decode_request_payload<test::TestRequest>(payload, kNow);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, cancel);
}

// The length prefix and the payload must come from one clock reading. If the time remaining
// crossed a size boundary between two readings, the prefix would no longer match the bytes behind
// it.
TEST(ClientMessageTest, ClockIsReadOnceAndEachFrameGetsItsOwnLength) {
    int calls = 0;
    MonotonicNow clock = [&] {
        ++calls;
        return kNow + 100s;
    };
    Envelope::Request req;
    req.context.deadline = kNow + 300s;
    FrameWriter frames;
    ASSERT_TRUE(encode_client_message(frames, Envelope{req}, clock));
    EXPECT_EQ(calls, 1);
    // 200 s left takes one byte; 300 s, in the second frame, three.
    ASSERT_TRUE(encode_client_message(frames, Envelope{req}, frozen(kNow)));
    const std::vector<std::uint8_t> written(frames.pending().begin(), frames.pending().end());
    // 17 is 23 bytes and 19 is 25: the two extra bytes are the longer seconds, FB 2C 01 in place
    // of C8.
    EXPECT_EQ(written, test::concat(test::concat(hex("00 00 00 17"), encode_request_payload(Envelope{req}, frozen(kNow + 100s))),
                                    test::concat(hex("00 00 00 19"), encode_request_payload(Envelope{req}, frozen(kNow)))));
}

// The text alone is as long as the limit, so the envelope around it pushes the payload over. The
// refusal must leave no partial header or payload, or the peer would lose track of the frame
// boundaries.
TEST(ClientMessageTest, OversizedMessageAppendsNothingAndNextOneEncodes) {
    Envelope::Request big;
    big.message = test::TestRequest{10, std::string(MAX_FRAME_LENGTH, 'x')};
    FrameWriter frames;
    auto refused = encode_client_message(frames, Envelope{big}, frozen(kNow));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "frame size too big");
    EXPECT_TRUE(frames.empty());

    ASSERT_TRUE(encode_client_message(frames, example_envelope(), frozen(kNow)));
    // A four-byte length and the 27 bytes of the worked example; the same 31 bytes are compared
    // below as one frame.
    EXPECT_EQ(frames.pending().size(), 4u + 27u);
    // Behind a frame already waiting, the refusal leaves that frame whole.
    ASSERT_FALSE(encode_client_message(frames, Envelope{big}, frozen(kNow)));
    ASSERT_TRUE(encode_client_message(frames, example_envelope(), frozen(kNow)));
    const std::vector<std::uint8_t> written(frames.pending().begin(), frames.pending().end());
    const std::vector<std::uint8_t> one(written.begin(), written.begin() + 31);
    EXPECT_EQ(written, test::concat(one, one));
}

// The request id comes first, then 00 for a result or 01 for an error. A result continues with its
// method index and the version, 23 being 35; an error continues with its category and message.
TEST(ResponseEnvelopeTest, GoldenBytes) {
    EXPECT_EQ(encode_to_bytes(Response{7, test::TestResponse{35}}), hex("07 00 00 23"));
    EXPECT_EQ(encode_to_bytes(Response{300, err(RpcServerError{IoErrorKind::TimedOut, "late"})}),
              hex("FB 2C 01 01 0D 04 6C 61 74 65"));
    // A category the table does not know goes out as Other.
    EXPECT_EQ(encode_to_bytes(Response{1, err(RpcServerError{static_cast<IoErrorKind>(40), ""})}),
              hex("01 01 10 00"));
}

// An unknown category that fits in 32 bits, such as 28 for 40, is read as Other so that the
// message still gets through. One that does not fit is a decoding error.
TEST(ResponseEnvelopeTest, ServerErrorCategoriesOnReading) {
    auto timed_out = decode_from_bytes<Response>(hex("01 01 0D 01 78"));
    ASSERT_TRUE(timed_out);
    EXPECT_EQ(timed_out->result.error(), (RpcServerError{IoErrorKind::TimedOut, "x"}));

    auto forty = decode_from_bytes<Response>(hex("01 01 28 00"));
    ASSERT_TRUE(forty);
    EXPECT_EQ(forty->result.error().kind, IoErrorKind::Other);

    auto wide = decode_from_bytes<Response>(hex("01 01 FD 00 00 00 00 01 00 00 00 00"));
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().message, "Invalid u32 4294967296: you may have a version disagreement?");

    auto tag = decode_from_bytes<Response>(hex("01 02"));
    ASSERT_FALSE(tag);
    EXPECT_EQ(tag.error().message, "invalid value: integer `2`, expected `Ok` or `Err`");

    auto trailing = decode_from_bytes<Response>(hex("07 00 00 23 00"));
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message, "Slice had bytes remaining after deserialization");
}

// Leading zeros are dropped, except that a single digit is padded to two. When the high half is
// not zero, the low half keeps its full 16 digits, so {1, 2} prints as 1 and then
// 0000000000000002.
TEST(TraceIdTest, LogFormIsMinimalLowerHex) {
    EXPECT_EQ(fmt::format("{}", TraceId{0, 1}), "01");
    EXPECT_EQ(fmt::format("{}", TraceId{0, 0xABC}), "abc");
    EXPECT_EQ(fmt::format("{}", TraceId{1, 2}), "10000000000000002");
}

}  // namespace
}  // namespace quilmet::ipc
