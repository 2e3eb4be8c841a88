/*
 * Pins down the byte form of the agent protocol's requests and responses in both directions.
 * Request helpers either put a fixed envelope head in front of hand-written method bytes or wrap a
 * message in the envelope which that head describes, with time held at kNow so that deadlines come
 * out exact. A list of requests and a list of responses feed the round-trip tests, which use the
 * distinct method numbers to prove coverage. Golden bytes fix what the encoders write, and the
 * failure tables fix the decoders' error texts and which of several bad fields is reported. Two
 * frame tests add the length prefix.
 */
#include "quilmet/ipc/agent.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fixtures.hpp"
#include "hex.hpp"

namespace quilmet::ipc {
namespace {

using core::CoreError;
using test::concat;
using test::hex;
using test::text_bytes;
using namespace std::chrono_literals;
namespace rq = request;
namespace rs = response;

// The wire carries the time left until a deadline, not the deadline itself, so encoding and
// decoding both need a current time. Using the same constant for both lets a deadline survive the
// round trip unchanged.
const Instant kNow = Instant(1000s);

// Gives the encoder a clock that stands still. With a running clock the time left would shrink
// between building the envelope and encoding it, and 10 s would no longer come out as exactly 0A
// 00.
MonotonicNow frozen(Instant at) {
    return [at] { return at; };
}

// The request envelope's fields before the method: request variant, 10 s left, zero trace,
// not sampled, request id 1.
const std::vector<std::uint8_t> kHead = hex("00 0A 00 00000000000000000000000000000000 00 01 01");

// Must agree with kHead field by field: the 10 s become 0A 00, NotSampled becomes the 01 after the
// trace, and request id 1 is the last byte. The size check in the request round trip and the
// golden frame both rest on that match, so change the two together.
RequestEnvelope envelope_of(AgentRequest message) {
    RequestEnvelope::Request req;
    req.context.deadline = kNow + 10s;
    req.context.trace.sampling = Sampling::NotSampled;
    req.request_id = 1;
    req.message = std::move(message);
    return RequestEnvelope{req};
}

// A successful decode yields the marker "<decoded>" in place of an error text, so a table case
// that unexpectedly decodes shows up as an ordinary string mismatch.
std::string request_failure(const std::vector<std::uint8_t>& method_and_args) {
    auto r = decode_request_envelope(concat(kHead, method_and_args), kNow);
    return r ? "<decoded>" : r.error().message;
}

// Uses EXPECT_TRUE because a fatal ASSERT returns void and cannot stand in a function with a
// result. On failure the test is marked as failed and a default request comes back, so std::get is
// not reached without a value.
AgentRequest decoded_request(const std::vector<std::uint8_t>& method_and_args) {
    auto r = decode_request_envelope(concat(kHead, method_and_args), kNow);
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return {};
    return std::get<RequestEnvelope::Request>(r->value).message;
}

// Builds the bytes by hand so that a test can send what the encoder would not write. That is why
// enabled is a byte and not a bool: passing 2 reaches the decoder's bool check. The color is one
// length byte plus its text, which suits the short strings used here; "ff8800" at 100 gives 01,
// 06, the six characters and then 64.
std::vector<std::uint8_t> lighting_args(std::string_view color, std::uint8_t brightness,
                                        std::uint8_t enabled = 1) {
    // SetLighting to Direct 1:2
    auto bytes = concat(hex("05 02 01 02"), {enabled, static_cast<std::uint8_t>(color.size())});
    return concat(concat(bytes, text_bytes(color)), {brightness});
}

const DeviceRoute kBolt = DeviceRoute::Bolt{"3F2A91C0", 2};
const DeviceRoute kRaw = DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:abc"};

// Needs an entry for each request method, because the round-trip test compares the number of
// distinct method numbers with AGENT_METHOD_COUNT. The entries stand in method-number order, which
// makes a gap easy to spot, though the test does not depend on it. Ids such as 1ull << 40 and
// ~0ull exercise the wide integer form, while 7 and 0 fit in one byte.
std::vector<AgentRequest> every_request() {
    SmartShift shift;
    shift.mode = SmartShiftMode::Ratchet;
    // A threshold can be refused, so create hands back a result that has to be dereferenced. The
    // decoder turns down 0, while 30 is accepted and survives the round trip.
    shift.auto_disengage = core::SmartShiftFeatureMode::threshold(*core::SmartShiftThreshold::create(30));
    shift.tunable_torque = core::TunableTorque{50};
    return {
        rq::ProtocolVersion{},
        rq::Status{},
        rq::Inventory{},
        rq::ReloadConfig{},
        rq::SetDpi{kBolt, 1600},
        rq::SetLighting{DeviceRoute::Unifying{"u", 1}, Lighting{true, {0xFF, 0x88, 0x00}, 100}},
        rq::SetSmartshift{kBolt, shift},
        rq::ReadDpi{DeviceRoute::Direct{0x046D, 0xB034}},
        rq::ReadSmartshift{kRaw},
        rq::RequestAccessibilityPrompt{},
        rq::StartPairing{PairingSelector{"3F2A91C0"}},
        rq::PairDevice{{1, 2, 3, 4, 5, 6}},
        rq::CancelPairing{},
        rq::NextPairing{},
        rq::Snapshot{},
        rq::PollEventMonitor{},
        rq::SetLight{kRaw, LightCommand{LightCommand::TemperatureKelvin{6500}}},
        rq::SetLightManualPower{kRaw, true},
        rq::NextActionRing{},
        rq::ActionRingHover{1ull << 40, RingSlot::TopLeft},
        rq::ActionRingActivate{7, RingSlot::Bottom},
        rq::ActionRingCancel{~0ull},
        rq::Identity{},
        rq::Observe{42},
        rq::ObserveActionRing{0},
        rq::DeclareClient{ClientKind::Overlay},
        rq::ReadWheel{kBolt},
        rq::ReadBacklight{kBolt},
        rq::ReadFnLock{kBolt},
        rq::SetFnLock{kBolt, true},
        rq::UnpairDevice{kBolt},
    };
}

TEST(AgentRequestTest, WorkedExampleIsAProtocolVersionCall) {
    // Traced by field: 00 is the request variant, 01 the whole seconds, and FC 00 65 CD 1D the
    // nanoseconds 0x1DCD6500, or 500,000,000, which makes 1500 ms. The sixteen trace id bytes
    // follow with the lowest first, then span 02, sampling 01, request id 07 and method 00.
    const auto payload =
        hex("00 01 FC 00 65 CD 1D 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 01 07 00");
    auto decoded = decode_request_envelope(payload, kNow);
    ASSERT_TRUE(decoded) << decoded.error().message;
    const auto& req = std::get<RequestEnvelope::Request>(decoded->value);
    EXPECT_EQ(req.request_id, 7u);
    EXPECT_EQ(req.context.deadline, kNow + 1500ms);
    EXPECT_EQ(req.context.trace, (TraceContext{TraceId{0, 1}, 2, Sampling::NotSampled}));
    EXPECT_EQ(req.message, AgentRequest(rq::ProtocolVersion{}));
    // Encoding at the same instant as decoding leaves the same 1.5 s, so the payload must come
    // back byte for byte.
    EXPECT_EQ(encode_request_payload(*decoded, frozen(kNow)), payload);
}

TEST(AgentRequestTest, EveryMethodRoundTripsInItsEnvelope) {
    std::set<std::uint32_t> methods;
    for (const auto& message : every_request()) {
        methods.insert(message.method());
        const auto envelope = envelope_of(message);
        const auto payload = encode_request_payload(envelope, frozen(kNow));
        // The head has the same size for each message because envelope_of fills in the same values
        // every time. What remains must be what encoded_size predicts for the message alone.
        EXPECT_EQ(payload.size(), encoded_size(message) + kHead.size()) << method_name(message);
        auto back = decode_request_envelope(payload, kNow);
        // This has to be an ASSERT, since the next line dereferences the result.
        ASSERT_TRUE(back) << method_name(message) << ": " << back.error().message;
        EXPECT_TRUE(*back == envelope) << method_name(message);
    }
    // A set drops duplicates, so this fails both when a method has no sample and when two samples
    // share a number while another is left out.
    EXPECT_EQ(methods.size(), AGENT_METHOD_COUNT);
}

TEST(AgentRequestTest, MethodNames) {
    EXPECT_EQ(method_name(AgentRequest(rq::ProtocolVersion{})), "Agent.protocol_version");
    EXPECT_EQ(method_name(AgentRequest(rq::SetDpi{})), "Agent.set_dpi");
    EXPECT_EQ(method_name(AgentRequest(rq::SetSmartshift{})), "Agent.set_smartshift");
    EXPECT_EQ(method_name(AgentRequest(rq::UnpairDevice{})), "Agent.unpair_device");
}

TEST(AgentRequestTest, ArgumentBytes) {
    // 04 is the method, 02 the Direct route and 01 02 its two ids. 1600 is 0x0640 and does not fit
    // the one-byte form, so it is written as the marker FB followed by 40 06, low byte first.
    EXPECT_EQ(encode_to_bytes(AgentRequest(rq::SetDpi{DeviceRoute::Direct{1, 2}, 1600})),
              hex("04 02 01 02 FB 40 06"));
    // The color travels as six lowercase hex digits in a string, not as three raw bytes, so {0xFF,
    // 0x88, 0} becomes "ff8800".
    EXPECT_EQ(encode_to_bytes(AgentRequest(
                  rq::SetLighting{DeviceRoute::Direct{1, 2}, Lighting{true, {0xFF, 0x88, 0}, 100}})),
              lighting_args("ff8800", 100));
    EXPECT_EQ(encode_to_bytes(AgentRequest(rq::StartPairing{})), hex("0A 00"));
    // The address has a fixed size, so its six bytes follow the method number with no length in
    // front. Compare the strings, which carry one.
    EXPECT_EQ(encode_to_bytes(AgentRequest(rq::PairDevice{{1, 2, 3, 4, 5, 6}})), hex("0B 01 02 03 04 05 06"));
    EXPECT_EQ(encode_to_bytes(AgentRequest(rq::ActionRingHover{300, RingSlot::Left})), hex("13 FB 2C 01 06"));
    EXPECT_EQ(encode_to_bytes(AgentRequest(rq::DeclareClient{ClientKind::Cli})), hex("19 01"));
    EXPECT_EQ(encode_to_bytes(AgentRequest(rq::SetFnLock{DeviceRoute::Direct{1, 2}, false})),
              hex("1D 02 01 02 00"));
    EXPECT_EQ(encode_to_bytes(AgentRequest(rq::Snapshot{})), hex("0E"));
}

// The decoder takes more spellings than the encoder writes, so these cases go one way and are not
// checked by encoding again.
TEST(AgentRequestTest, AcceptedForms) {
    const AgentRequest orange =
        rq::SetLighting{DeviceRoute::Direct{1, 2}, Lighting{true, {0xFF, 0x88, 0x00}, 100}};
    // Case is ignored and one leading '#' is dropped before the digits are read. All three
    // spellings therefore give the same request, and encoding it would write the first.
    for (const char* color : {"ff8800", "FF8800", "#ff8800"})
        EXPECT_EQ(decoded_request(lighting_args(color, 100)), orange) << color;
    // 96 is 150 in decimal. A light's brightness percent is not range-checked while decoding,
    // unlike the brightness in SetLighting, where 101 is already refused.
    EXPECT_EQ(decoded_request(hex("10 02 01 02 01 96")),
              AgentRequest(rq::SetLight{DeviceRoute::Direct{1, 2},
                                        LightCommand{LightCommand::BrightnessPercent{150}}}));
    EXPECT_EQ(decoded_request(hex("19 02")), AgentRequest(rq::DeclareClient{ClientKind::Overlay}));
    EXPECT_EQ(decoded_request(hex("0A 00")), AgentRequest(rq::StartPairing{}));
    // The byte after 0A tells whether a selector follows: 00 ends the request there, and 01
    // announces a length and the text.
    EXPECT_EQ(decoded_request(hex("0A 01 00")), AgentRequest(rq::StartPairing{PairingSelector{""}}));
    EXPECT_EQ(decoded_request(hex("17 05")), AgentRequest(rq::Observe{5}));
    EXPECT_EQ(decoded_request(hex("1E 02 01 02")), AgentRequest(rq::UnpairDevice{DeviceRoute::Direct{1, 2}}));
}

TEST(AgentRequestTest, DecoderFailureTexts) {
    // Starts with the closing quote, because each case puts its own color text in front. The
    // message quotes that text as it stands after a leading '#' has been dropped.
    const std::string color_text = "\": expected 6 hex digits (\"RRGGBB\", no '#')";
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string message;
    };
    // Several cases carry two faults to fix which one is reported. With enabled 2 and brightness
    // 200 the bool error wins, and with "zz8800" and 200 the color error wins, so brightness is
    // judged last. "##ff880" loses one '#' and is reported as "#ff880". The three UTF-8 letters
    // take six bytes, which shows that a length of six is not enough without hex digits.
    const Case cases[] = {
        {hex("1F"), "invalid value: integer `31`, expected variant index 0 <= i < 31"},
        {hex("FD 00 00 00 00 01 00 00 00"), "Invalid u32 4294967296: you may have a version disagreement?"},
        {hex("00 00"), "Slice had bytes remaining after deserialization"},
        {hex("17 05 06"), "Slice had bytes remaining after deserialization"},
        {hex("10 02 01 02 04"), "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {hex("19 03"), "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {hex("13 01 08"), "invalid value: integer `8`, expected variant index 0 <= i < 8"},
        {hex("0A 02"), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {hex("0B 01 02 03 04 05"), "io error: unexpected end of file"},
        {hex("11 02 01 02 02"), "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        {hex("04 02 01 02 FC 00 00 01 00"), "Invalid u16 65536: you may have a version disagreement?"},
        {lighting_args("ff8800", 101), "brightness must be between 0 and 100, got 101"},
        {lighting_args("ff8800", 200, 2), "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        {lighting_args("zz8800", 200), "invalid RGB color \"zz8800" + color_text},
        {lighting_args("##ff880", 100), "invalid RGB color \"#ff880" + color_text},
        {lighting_args("", 100), "invalid RGB color \"" + color_text},
        {lighting_args("gg0000", 100), "invalid RGB color \"gg0000" + color_text},
        {lighting_args("\xC3\xA4\xC3\xB6\xC3\xBC", 100),
         "invalid RGB color \"\xC3\xA4\xC3\xB6\xC3\xBC" + color_text},
        {hex("06 02 01 02 00 00 00"),
         "SmartShiftThreshold is too small. The value must be greater or equal to 1."},
    };
    // EXPECT lets the remaining cases run after a mismatch, so one run shows every text that
    // changed.
    for (const auto& c : cases) EXPECT_EQ(request_failure(c.bytes), c.message);
}

TEST(ClientMessageTest, ProtocolVersionRequestGoldenFrame) {
    FrameWriter frames;
    ASSERT_TRUE(encode_agent_client_message(frames, envelope_of(rq::ProtocolVersion{}), frozen(kNow)));
    // The first four bytes are the length, highest byte first, and do not count themselves: 0x17
    // is 23, made up of the 22 head bytes and one method byte.
    const auto expected = hex("00 00 00 17 00 0A 00 00000000000000000000000000000000 00 01 01 00");
    EXPECT_EQ(std::vector<std::uint8_t>(frames.pending().begin(), frames.pending().end()), expected);
}

// The selector alone already has MAX_FRAME_LENGTH characters, so the envelope around it pushes the
// payload over the limit. A refusal must leave no bytes behind, or the next frame would start in
// the middle of the stream.
TEST(ClientMessageTest, OversizedStartPairingIsRefusedAndTheNextEncodes) {
    FrameWriter frames;
    auto refused = encode_agent_client_message(
        frames, envelope_of(rq::StartPairing{PairingSelector{std::string(MAX_FRAME_LENGTH, 'x')}}),
        frozen(kNow));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "frame size too big");
    EXPECT_TRUE(frames.empty());
    ASSERT_TRUE(encode_agent_client_message(frames, envelope_of(rq::Observe{1}), frozen(kNow)));
    // Four length bytes, 22 head bytes and the two bytes 17 01 of the Observe call. Anything left
    // over from the refused frame would make this larger.
    EXPECT_EQ(frames.pending().size(), 4 + kHead.size() + 2);
}

// Mirrors every_request with one response for each method and mixes successes with failures, so
// that different error types go through the codec as well. A new method needs an entry here too,
// or the count in the round-trip test fails.
std::vector<AgentResponse> every_response() {
    DpiReading dpi{1600, {400, 800, 1600, 3200}};
    ActionRingInvocation ring;
    ring.invocation_id = 9;
    ring.slots[RingSlot::Top] = RingSlotEntry{"Cut", false, RingIcon::Cut};
    ring.slots[RingSlot::TopLeft] = RingSlotEntry{"Redo", true, RingIcon::Redo};
    ring.target_app = "com.apple.TextEdit";
    const auto busy = CoreError(
        CoreError::HidppFeature{core::HidppOperation::WriteDpi, 0x2201, core::FeatureErrorCode::Busy});
    SmartShift shift;
    shift.tunable_torque = core::TunableTorque{1};
    return {
        rs::ProtocolVersion{35},
        rs::Status{test::full_snapshot().status},
        rs::Inventory{{test::receiver("A", 3), test::receiver("B", 0)}},
        rs::ReloadConfig{err(std::string("devices.mx: unknown field"))},
        rs::SetDpi{},
        rs::SetLighting{err(CoreError(CoreError::DeviceNotFound{}))},
        rs::SetSmartshift{err(busy)},
        rs::ReadDpi{dpi},
        rs::ReadSmartshift{shift},
        rs::RequestAccessibilityPrompt{},
        rs::StartPairing{err(PairingError::SessionActive)},
        rs::PairDevice{},
        rs::CancelPairing{err(PairingError::NoActiveSession)},
        rs::NextPairing{PairingEvent{PairingEvent::PairingFailed{PairingFailure::hid("malformed")}}},
        rs::Snapshot{test::full_snapshot()},
        rs::PollEventMonitor{{MonitorEvent{MonitorEvent::Text{"x", true}},
                              MonitorEvent{MonitorEvent::Pair{1.5f, -2}},
                              MonitorEvent{MonitorEvent::Empty{}}}},
        rs::SetLight{err(CoreError(CoreError::InvalidLightValue{"brightness_percent", 150}))},
        rs::SetLightManualPower{},
        rs::NextActionRing{ring},
        rs::ActionRingHover{RingAnswer::rejected(RingRejection::EmptySlot)},
        rs::ActionRingActivate{RingAnswer::taken()},
        rs::ActionRingCancel{},
        rs::Identity{AgentIdentity{0xDEADBEEFCAFEull, 35}},
        rs::Observe{17, test::full_snapshot()},
        rs::ObserveActionRing{18, std::nullopt},
        rs::DeclareClient{},
        rs::ReadWheel{WheelMode{WheelInversion::Inverted, true, WheelTarget::Diverted}},
        rs::ReadBacklight{BacklightState{true, 2, 4, 3, 8}},
        rs::ReadFnLock{err(CoreError(CoreError::RequestTimedOut{core::HidppOperation::ReadFnLock}))},
        rs::SetFnLock{FnLockState{true, false}},
        rs::UnpairDevice{err(PairingFailure::of(PairingFailure::Kind::ReceiverWaitTimedOut))},
    };
}

TEST(AgentResponseTest, EveryMethodRoundTripsInItsEnvelope) {
    std::set<std::uint32_t> methods;
    std::uint64_t id = 0;
    for (const auto& message : every_response()) {
        methods.insert(message.method());
        // The id grows before it is used, so the envelopes carry 1000, 2000 and so on. These ids
        // are too large for one byte, which brings the wider integer form into the size check.
        const ResponseEnvelope envelope{id += 1000, message};
        const auto payload = encode_response_envelope(envelope);
        EXPECT_EQ(payload.size(), encoded_size(envelope));
        auto back = decode_response_envelope(payload);
        ASSERT_TRUE(back) << message.method() << ": " << back.error().message;
        EXPECT_TRUE(*back == envelope) << message.method();
    }
    EXPECT_EQ(methods.size(), AGENT_METHOD_COUNT);
    // This envelope holds a server error in place of a message. It has no method number, so it
    // cannot be part of the list and gets its own round trip.
    const ResponseEnvelope fault{3, err(RpcServerError{IoErrorKind::BrokenPipe, "gone"})};
    EXPECT_EQ(*decode_response_envelope(encode_response_envelope(fault)), fault);
}

TEST(AgentResponseTest, GoldenBytes) {
    auto bytes = [](std::uint64_t id, AgentResponse message) {
        return encode_response_envelope(ResponseEnvelope{id, std::move(message)});
    };
    // The id comes first, then 00 for a served call, then the method number and its value. The
    // default version is 35, hence 23.
    EXPECT_EQ(bytes(7, rs::ProtocolVersion{}), hex("07 00 00 23"));
    EXPECT_EQ(bytes(1, rs::ProtocolVersion{}), hex("01 00 00 23"));
    // In the failed form 01 takes the place of 00 and no method number follows: 0D is the error
    // kind, 04 the length of the text.
    EXPECT_EQ(
        encode_response_envelope(ResponseEnvelope{300, err(RpcServerError{IoErrorKind::TimedOut, "late"})}),
        concat(hex("FB 2C 01 01 0D 04"), text_bytes("late")));
    EXPECT_EQ(bytes(5, rs::NextPairing{}), hex("05 00 0D 00"));
    EXPECT_EQ(bytes(5, rs::NextPairing{PairingEvent{PairingEvent::Paired{2}}}), hex("05 00 0D 01 03 02"));
    // After method 07 comes a second result byte, which belongs to the method and not to the
    // envelope. Here 00 means success, followed by 1600, a count of 02, and the values 800 and
    // 1600. In the next case 01 means the method itself failed, though the envelope still says 00.
    EXPECT_EQ(bytes(5, rs::ReadDpi{DpiReading{1600, {800, 1600}}}),
              hex("05 00 07 00 FB 40 06 02 FB 20 03 FB 40 06"));
    EXPECT_EQ(bytes(5, rs::ReadDpi{err(CoreError(CoreError::FeatureUnsupported{0x2201}))}),
              hex("05 00 07 01 03 FB 01 22"));
    EXPECT_EQ(bytes(5, rs::PollEventMonitor{}), hex("05 00 0F 00"));
    EXPECT_EQ(bytes(5, rs::ReloadConfig{err(std::string("x"))}), hex("05 00 03 01 01 78"));
    EXPECT_EQ(bytes(5, rs::ActionRingCancel{}), hex("05 00 15"));
    EXPECT_EQ(bytes(5, rs::ObserveActionRing{2, std::nullopt}), hex("05 00 18 02 00"));
    EXPECT_EQ(bytes(5, rs::Identity{AgentIdentity{300, 35}}), hex("05 00 16 FB 2C 01 23"));
}

TEST(AgentResponseTest, DecoderFailureTexts) {
    struct Case {
        const char* bytes;
        const char* message;
    };
    // Nearly all cases start with 05 00, request id 5 and a served call, so the fault lies in the
    // method number or its value. In the second case a Pair event holds 1.5 as 00 00 C0 3F, but
    // three of the four bytes of its other float are there. The last case starts with 05 01 and
    // gives an error kind too large for 32 bits.
    const Case cases[] = {
        {"05 00 1F", "invalid value: integer `31`, expected variant index 0 <= i < 31"},
        {"05 00 0F 01 01 00 00 C0 3F 00 00 80", "io error: unexpected end of file"},
        {"05 00 1E 01 0D", "invalid value: integer `13`, expected variant index 0 <= i < 13"},
        {"05 00 04 01 06 04 FB 01 22 0B", "invalid value: integer `11`, expected variant index 0 <= i < 11"},
        {"05 00 04 01 0E", "invalid value: integer `14`, expected variant index 0 <= i < 14"},
        {"05 00 08 01 08 12", "invalid value: integer `18`, expected variant index 0 <= i < 18"},
        {"05 00 0A 01 05", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {"05 00 0D 02", "tag for enum is not valid, found 2"},
        {"05 00 0D 01 05", "invalid value: integer `5`, expected variant index 0 <= i < 5"},
        {"05 00 04 02", "invalid value: integer `2`, expected `Ok` or `Err`"},
        {"05 00 13 01 02", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"05 00 1B 00 01 04", "invalid value: integer `4`, expected variant index 0 <= i < 4"},
        {"05 00 1B 00 01 03 06", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
        {"05 00 1A 00 00 02", "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        {"05 00 08 00 00 00 00",
         "SmartShiftThreshold is too small. The value must be greater or equal to 1."},
        {"05 00 00 23 00", "Slice had bytes remaining after deserialization"},
        {"05 00 15 00", "Slice had bytes remaining after deserialization"},
        {"05 01 FD 00 00 00 00 01 00 00 00 00",
         "Invalid u32 4294967296: you may have a version disagreement?"},
    };
    for (const auto& c : cases) {
        auto r = decode_response_envelope(hex(c.bytes));
        EXPECT_EQ(r ? std::string("<decoded>") : r.error().message, c.message) << c.bytes;
    }
    // 28 is 40, an error kind number the decoder does not know. Unlike the enums in the table
    // above, it is read as Other, so the reply still reaches its caller as a server error.
    auto forty = decode_response_envelope(hex("05 01 28 00"));
    ASSERT_TRUE(forty);
    EXPECT_EQ(forty->result.error().kind, IoErrorKind::Other);
}

}  // namespace
}  // namespace quilmet::ipc
