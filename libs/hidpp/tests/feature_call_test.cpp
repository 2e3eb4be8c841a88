// HID++ 2.0 feature calls against a simulated device: wire form, software ids, error frames,
// answers that are not ours, and the short/long handling.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "exchange_fixture.hpp"

namespace quilmet::hidpp::test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kDirect = 0xFF;
constexpr std::uint8_t kDpiIndex = 0x0A;
constexpr std::uint8_t kReprogIndex = 2;

// Ten features so that AdjustableDpi sits at index 0x0A; ReprogControls at 2.
sim::DeviceSpec ten_features() {
    // Indices follow this list's order, counted from 1, so kAdjustableDpi, the tenth row, is 0x0A.
    // Inserting, dropping or moving a row shifts what kDpiIndex and kReprogIndex point at.
    sim::DeviceSpec spec;
    spec.features = {{sim::feature::kFeatureSet, 0, 1},      {sim::feature::kReprogControls5, 0, 4},
                     {sim::feature::kDeviceInformation, 0, 2}, {sim::feature::kDeviceTypeAndName, 0, 1},
                     {sim::feature::kUnifiedBattery, 0, 2},  {sim::feature::kHiResWheel, 0, 1},
                     {sim::feature::kGestures2, 0, 0},       {sim::feature::kHapticFeedback, 0, 0},
                     {sim::feature::kBatteryStatus, 0, 0},   {sim::feature::kAdjustableDpi, 0, 2}};
    // Differs from the 01 02 03 that call_dpi_2() sends, so the device's answer cannot be taken
    // for an echo of the request.
    spec.raw_answers[{sim::feature::kAdjustableDpi, 2}] = {0x07, 0x08, 0x09};
    spec.controls = {{0x00C3, 0x0038, 0x31, 3, 1, 0, 0x04}};
    return spec;
}

// dpi() binds to the channel open at that moment, so open a node first. call_dpi_2() goes through
// run(), so it suits only calls that end without the clock moving.
class FeatureCallTest : public ExchangeFixture {
protected:
    FeatureHandle dpi() { return FeatureHandle(channel, kDirect, kDpiIndex); }
    FeatureResult call_dpi_2() { return run(call_feature_function(dpi(), 2, {0x01, 0x02, 0x03})); }
};

// With the software id fixed at 5, function 2 goes out as 0x25: function in the high nibble, id in
// the low one. The reply's header has to unpack to the same pair.
TEST_F(FeatureCallTest, WireFormReplyAndErrorFrame) {
    auto spec = ten_features();
    spec.reply_form = sim::Form::Short;
    open_direct(spec);
    channel->software_id().set_fixed(5);

    auto reply = call_dpi_2();
    ASSERT_TRUE(reply) << fmt::format("{:?}", reply.error());
    EXPECT_EQ(written(), (std::vector<std::string>{"10 FF 0A 25 01 02 03"}));
    EXPECT_FALSE(reply->is_long());
    EXPECT_EQ(reply->header(), (V20Header{kDirect, kDpiIndex, 2, 5}));
    EXPECT_EQ(std::vector<std::uint8_t>(reply->params().begin(), reply->params().end()),
              (std::vector<std::uint8_t>{7, 8, 9}));

    // With times = 1 the fault hits one matching request, which gets an error frame with code 4
    // instead of 07 08 09.
    node->add_fault({.key = sim::RequestKey::feature(kDirect, kDpiIndex, 2), .times = 1, .error_code = 4});
    auto failed = call_dpi_2();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), FeatureError(FeatureError::Feature{FeatureErrorCode::HwError}));
}

TEST_F(FeatureCallTest, ErrorCodesOfErrorFrames) {
    open_direct(ten_features());
    const std::vector<std::pair<std::uint8_t, std::string>> cases = {
        {0, "Feature(NoError)"},
        {9, "Feature(Unsupported)"},
        {10, "UnsupportedResponse"},
        {0xFF, "UnsupportedResponse"},
    };
    for (const auto& [code, expected] : cases) {
        // Each call uses up its own fault, so the codes do not mix and the calls after the loop
        // meet the model's own checks. Codes 0 and 9 have names in the HID++ 2.0 table; 10 and
        // 0xFF have none and give UnsupportedResponse.
        node->add_fault({.key = sim::RequestKey::feature(kDirect, kDpiIndex, 2), .times = 1, .error_code = code});
        auto result = call_dpi_2();
        ASSERT_FALSE(result) << int{code};
        EXPECT_EQ(debug_text(result.error()), expected) << int{code};
    }
    // The model's own refusals: unknown function, unknown feature index.
    auto bad_fn = run(call_feature_function(dpi(), 9, {}));
    EXPECT_EQ(bad_fn.error(), FeatureError(FeatureError::Feature{FeatureErrorCode::InvalidFunctionId}));
    auto bad_index = run(call_feature_function(FeatureHandle(channel, kDirect, 0x30), 0, {}));
    EXPECT_EQ(bad_index.error(), FeatureError(FeatureError::Feature{FeatureErrorCode::InvalidFeatureIndex}));
}

TEST_F(FeatureCallTest, UnreachableSlotFailsAtOnceWithItsCodeAndOwesNoLateReply) {
    struct Case {
        const char* name;
        bool paired;
        std::uint8_t offline_error;
        std::string expected;
    };
    // The receiver's HID++ 1.0 codes are never read as HID++ 2.0 ones (9 would be Unsupported,
    // 8 Busy): each is the device not answering.
    const std::vector<Case> cases = {
        {"offline, resource error", true, sim::kErrResourceError, "Channel(NoResponse)"},
        {"offline, unknown device", true, sim::kErrUnknownDevice, "Channel(NoResponse)"},
        {"offline, connection failed", true, sim::kErrConnectFail, "Channel(NoResponse)"},
        {"empty slot", false, sim::kErrResourceError, "Channel(NoResponse)"},
        {"last code of the table", true, 0x0C, "Channel(NoResponse)"},
        {"code past the table", true, 0x0D, "UnsupportedResponse"},
    };
    for (const auto& c : cases) {
        sim::ReceiverSpec bolt;
        bolt.offline_error = c.offline_error;
        // slots[0] is what the calls below address as device index 1. In the unpaired case it is
        // not filled, and the receiver refuses on behalf of the empty slot.
        if (c.paired) bolt.slots[0] = sim::SlotSpec{2, true, false, 0, 0x4082, {}, std::nullopt, ten_features()};
        open_receiver(bolt);
        channel->software_id().set_fixed(5);
        const auto start = clock.now();
        // Both calls end without the clock moving: no deadline waited out, no late window held.
        for (int call = 0; call < 2; ++call) {
            // run() does not move the clock, so a call that waited for its deadline would not
            // finish here. The empty parameter list still fills a short report, hence the three 00
            // bytes expected below.
            auto result = run(call_feature_function(FeatureHandle(channel, 1, kDpiIndex), 2, {}));
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(debug_text(result.error()), c.expected) << c.name;
            EXPECT_TRUE(channel->pending_table()->lock_table()->late_replies.empty()) << c.name;
        }
        EXPECT_EQ(clock.now(), start);
        EXPECT_EQ(written(), (std::vector<std::string>{"10 01 0A 25 00 00 00", "10 01 0A 25 00 00 00"})) << c.name;
        // Lets go of the channel before the next round's open_node() replaces the node and
        // transport.
        channel.reset();
    }
}

TEST_F(FeatureCallTest, RotatingIdsRunOneToFifteenFixedIdsAreNeverWritten) {
    open_direct(ten_features());
    // Rotation hands out the start value first and goes from 15 back to 1, skipping 0: 14, 15, 1.
    // After that current() shows 2, the id due next.
    channel->software_id().set_rotating(14);
    std::vector<std::uint8_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(build_v20_header(dpi(), 0x13).software_id);
    EXPECT_EQ(ids, (std::vector<std::uint8_t>{14, 15, 1}));
    EXPECT_EQ(channel->software_id().current(), 2);
    EXPECT_EQ(build_v20_header(dpi(), 0x13).function, 3);  // only the low 4 bits

    // Fifteen takes at once from any start are fifteen different ids, none of them 0.
    channel->software_id().set_rotating(9);
    // Sized up front so that each thread writes its own element without a lock; the values are
    // read only after the joins. Two threads taking the same id would leave fewer than 15 in the
    // set.
    std::vector<std::uint8_t> taken(15);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < taken.size(); ++i) {
        threads.emplace_back([&, i] { taken[i] = build_v20_header(dpi(), 0).software_id; });
    }
    for (auto& t : threads) t.join();
    const std::set<std::uint8_t> distinct(taken.begin(), taken.end());
    EXPECT_EQ(distinct.size(), 15u);
    EXPECT_EQ(distinct.count(0), 0u);

    channel->software_id().set_fixed(7);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(build_v20_header(dpi(), 1).software_id, 7);
    EXPECT_EQ(channel->software_id().current(), 7);

    // The taken id goes on the wire and comes back in the reply.
    channel->software_id().set_rotating(15);
    auto reply = call_dpi_2();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header().software_id, 15);
    EXPECT_EQ(written().back().substr(0, 11), "10 FF 0A 2F");
}

// The channel reads these answers, but they complete nothing: id 6 is not the 5 that was sent, and
// 0x01 and 0x02 are not the 0xFF addressed. An error frame gets no exception, so the third call
// times out too instead of failing with code 4.
TEST_F(FeatureCallTest, AnswersForAnotherSoftwareIdOrDeviceEndInTimeout) {
    open_direct(ten_features());
    channel->software_id().set_fixed(5);
    const std::vector<sim::Fault> faults = {
        {.key = sim::RequestKey::feature(kDirect, kDpiIndex, 2), .times = 1, .software_id = 6},
        {.key = sim::RequestKey::feature(kDirect, kDpiIndex, 2), .times = 1, .device_index = 0x01},
        {.key = sim::RequestKey::feature(kDirect, kDpiIndex, 2), .times = 1, .error_code = 4, .device_index = 0x02},
    };
    std::size_t reports = 0;
    for (const auto& fault : faults) {
        node->add_fault(fault);
        // wait_received() counts reports since the channel was opened, so the target grows by one
        // each round. A constant 1 would already be met in the second round, and the clock could
        // pass the deadline before that round's answer was read.
        auto result = run_to_timeout(call_feature_function(dpi(), 2, {}), ++reports);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), FeatureError(HidppError(HidppError::Timeout{})));
        clock.advance(kLateReplyWindow);  // the next call need not wait for the late window
    }
}

TEST_F(FeatureCallTest, FormsShortReplyToLongCallLongOnlyNodeAndNoLongReports) {
    open_direct(ten_features());
    FeatureHandle reprog(channel, kDirect, kReprogIndex);
    // Forces a short answer to a long call. The reply then holds three parameter bytes where the
    // request had sixteen, and param(3), past its end, reads as 0.
    node->add_fault({.key = sim::RequestKey::feature(kDirect, kReprogIndex, 1), .times = 1, .form = sim::AnswerForm::Short});
    std::array<std::uint8_t, 16> params{};
    auto reply = run(send_feature_request(reprog, 1, params));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->is_long());
    EXPECT_EQ(reply->params().size(), 3u);
    EXPECT_EQ(reply->param(3), 0);
    // Twenty bytes of two hex digits with single spaces between them make 59 characters.
    EXPECT_EQ(written().back().size(), 20u * 3 - 1);  // the request itself went long
}

TEST_F(FeatureCallTest, ShortCallOnALongOnlyNodeGoesOutLong) {
    auto spec = ten_features();
    spec.reply_form = sim::Form::Short;
    // Without short reports the same call is widened: the report id becomes 0x11 and 13 zero bytes
    // follow 01 02 03.
    open_direct(spec, {.short_reports = false, .long_reports = true});
    channel->software_id().set_fixed(5);
    auto reply = call_dpi_2();
    ASSERT_TRUE(reply);
    EXPECT_EQ(written(), (std::vector<std::string>{"11 FF 0A 25 01 02 03 00 00 00 00 00 00 00 00 00 00 00 00 00"}));
    EXPECT_EQ(reply->param(0), 7);
}

TEST_F(FeatureCallTest, LongCallWithoutLongReportsSendsNothing) {
    // Unlike a short call, which can be widened, a long one is not cut down to fit. It fails
    // before anything reaches the node, hence the empty written().
    open_direct(ten_features(), {.short_reports = true, .long_reports = false});
    auto result = run(send_feature_request(FeatureHandle(channel, kDirect, kReprogIndex), 1, {}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), FeatureError(HidppError(HidppError::MessageTypeNotSupported{})));
    EXPECT_TRUE(written().empty());
}

// --- matchers, as the pending table runs them

HidppMessage msg(std::initializer_list<std::uint8_t> bytes, bool long_form = false) {
    // The bytes start after the report id: device, feature, function and id, then parameters, so
    // at least three are needed. In an error frame the marker 0xFF takes the feature's place and
    // the rest moves up by one: FF FF 0A 25 04 is code 4 for feature 0x0A.
    std::vector<std::uint8_t> b(bytes);
    std::span<const std::uint8_t> params(b.data() + 3, b.size() - 3);
    return long_form ? HidppMessage::make_long(b[0], b[1], b[2], params) : HidppMessage::make_short(b[0], b[1], b[2], params);
}

TEST(V20Matchers, ReplyAndErrorFrameForTheHeaderOnly) {
    // The packed header has the device index in its lowest byte, then feature, function and
    // software id, so function and id each get a whole byte here.
    const std::uint32_t h = V20Header{0xFF, 0x0A, 2, 5}.packed();
    EXPECT_EQ(h, 0x05020AFFu);
    struct Case {
        HidppMessage message;
        bool standard;
        bool echo;  // expecting 01 02 03
    };
    // Each false row changes one field of a row that matches, so a matcher that skips that field
    // fails on a row of its own. In error frames and refusals the feature and the function byte
    // are looked up one place further on.
    const std::vector<Case> cases = {
        {msg({0xFF, 0x0A, 0x25, 1, 2, 3}), true, true},
        {msg({0xFF, 0x0A, 0x25, 1, 2, 3}, true), true, true},   // the form is not looked at
        {msg({0xFF, 0x0A, 0x25, 7, 8, 9}), true, false},        // right header, other echo
        {msg({0xFF, 0xFF, 0x0A, 0x25, 4, 0}), true, true},      // error frame, no echo test
        {msg({0xFF, 0xFF, 0x0A, 0x25, 4, 0}, true), true, true},
        {msg({0xFF, 0xFF, 0x0B, 0x25, 4, 0}), false, false},    // error frame, other feature
        {msg({0xFF, 0xFF, 0x0A, 0x35, 4, 0}), false, false},    // error frame, other function
        {msg({0xFF, 0xFF, 0x0A, 0x26, 4, 0}), false, false},    // error frame, other software id
        {msg({0xFF, 0x0A, 0x26, 1, 2, 3}), false, false},       // other software id
        {msg({0xFF, 0x0A, 0x35, 1, 2, 3}), false, false},       // other function
        {msg({0xFF, 0x0B, 0x25, 1, 2, 3}), false, false},       // other feature
        {msg({0x01, 0x0A, 0x25, 1, 2, 3}), false, false},       // other device
        {msg({0x01, 0xFF, 0x0A, 0x25, 4, 0}), false, false},    // error frame, other device
        {msg({0xFF, 0x8F, 0x0A, 0x25, 9, 0}), true, true},      // a receiver's refusal, no echo test
        {msg({0xFF, 0x8F, 0x0A, 0x25, 9, 0}, true), true, true},
        {msg({0xFF, 0x8F, 0x0B, 0x25, 9, 0}), false, false},    // refusal of another feature
        {msg({0xFF, 0x8F, 0x0A, 0x26, 9, 0}), false, false},    // refusal of another software id
        {msg({0x00, 0x0A, 0x25, 1, 2, 3}), false, false},       // index 0x00: only from a direct device
    };
    const V20EchoMatch echo{h, {1, 2, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(match_v20_reply(h, c.message), c.standard) << fmt::format("{}", c.message);
        EXPECT_EQ(match_v20_reply_echo(echo, c.message), c.echo) << fmt::format("{}", c.message);
    }
    // A device attached directly may answer a request at 0xFF from index 0x00, errors included;
    // any other index still has to match.
    const V20EchoMatch direct{h, {1, 2, 3}, true};
    for (const auto& m : {msg({0x00, 0x0A, 0x25, 1, 2, 3}), msg({0x00, 0xFF, 0x0A, 0x25, 4, 0})}) {
        EXPECT_TRUE(match_v20_reply(h, m, true)) << fmt::format("{}", m);
        EXPECT_TRUE(match_v20_reply_echo(direct, m)) << fmt::format("{}", m);
    }
    // The allowance covers index 0x00 answering for 0xFF and nothing wider: index 0x01 still
    // fails, and so does 0x00 when the request went to index 0x02.
    EXPECT_FALSE(match_v20_reply(h, msg({0x01, 0x0A, 0x25, 1, 2, 3}), true));
    const std::uint32_t slot = V20Header{0x02, 0x0A, 2, 5}.packed();
    EXPECT_FALSE(match_v20_reply(slot, msg({0x00, 0x0A, 0x25, 1, 2, 3}), true));
}

TEST(V20Decoding, ARefusalReadsAsAnErrorUnlessItIsTheReplyOfFeature0x8F) {
    const std::uint32_t h = V20Header{0x01, 0x0A, 2, 5}.packed();
    // Code 4 would be HwError in the HID++ 2.0 table. Behind 0x8F it is a receiver code and
    // becomes NoResponse, so the marker byte, not the code, picks the table.
    EXPECT_EQ(decode_v20_reply(RequestResult(msg({0x01, 0x8F, 0x0A, 0x25, 4, 0})), h).error(),
              FeatureError(HidppError(HidppError::NoResponse{})));
    EXPECT_EQ(decode_v20_reply(RequestResult(msg({0x01, 0x8F, 0x0A, 0x25, 0x0D, 0})), h).error(),
              FeatureError(FeatureError::UnsupportedResponse{}));
    // The HID++ 2.0 error frame keeps the HID++ 2.0 table.
    EXPECT_EQ(decode_v20_reply(RequestResult(msg({0x01, 0xFF, 0x0A, 0x25, 9, 0})), h).error(),
              FeatureError(FeatureError::Feature{FeatureErrorCode::Unsupported}));
    // A request to feature index 0x8F: its reply has 0x8F in the same place.
    const std::uint32_t f8f = V20Header{0x01, 0x8F, 2, 5}.packed();
    // Only the request's header tells the two readings apart. Taken as a refusal, 0x25 would be
    // the refused feature; since the request went to 0x8F, it is function 2 with id 5, and 7 is
    // the first parameter.
    auto reply = decode_v20_reply(RequestResult(msg({0x01, 0x8F, 0x25, 7, 8, 9})), f8f);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->param(0), 7);
}

TEST(V20Messages, ConvertFieldByField) {
    // 0x3C splits into function 3 and software id 0x0C. The three bytes given are zero-filled to
    // the sixteen of the long form, which the way back has to keep.
    auto m = V20Message::from_hidpp(msg({0x02, 0x04, 0x3C, 9, 8, 7}, true));
    EXPECT_EQ(m.header(), (V20Header{0x02, 0x04, 3, 0x0C}));
    EXPECT_TRUE(m.is_long());
    EXPECT_EQ(m.params().size(), 16u);
    EXPECT_EQ(m.to_hidpp(), msg({0x02, 0x04, 0x3C, 9, 8, 7}, true));
    EXPECT_EQ(V20Header::unpack(m.header().packed()), m.header());
}

}  // namespace
}  // namespace quilmet::hidpp::test
