// HID++ 1.0 register requests against simulated receivers: matchers, error codes, padding of
// short replies, the page check, parking by register, long-only nodes, and the probe matcher.

#include <gtest/gtest.h>

#include "exchange_fixture.hpp"
#include "quilmet/hidpp/register.hpp"

namespace quilmet::hidpp::test {
namespace {

using namespace std::chrono_literals;
using quilmet::testing::LogCapture;

// The uid fills four bytes, which a read of page 0x03 returns right after the page byte.
sim::ReceiverSpec unifying() {
    sim::ReceiverSpec r;
    r.family = sim::ReceiverFamily::Unifying;
    r.uid = {0x12, 0xAB, 0x0C, 0xFF};
    r.slots[0] = sim::SlotSpec{2, true, true, 0, 0x4082, {'M', '7', '2', '0'}, std::nullopt, std::nullopt};
    return r;
}

sim::ReceiverSpec bolt() {
    sim::ReceiverSpec r;
    r.uid = {'B', 'O', 'L', 'T', '0', '0', '0', '1', 0, 0, 0, 0, 0, 0, 0, 0};
    return r;
}

// The first three bytes form the header and the rest are parameters; the report id is not among
// them. At least three bytes are needed, because the parameter count is size() - 3 and would wrap
// round below that.
HidppMessage msg(std::initializer_list<std::uint8_t> bytes, bool long_form = false) {
    std::vector<std::uint8_t> b(bytes);
    std::span<const std::uint8_t> params(b.data() + 3, b.size() - 3);
    return long_form ? HidppMessage::make_long(b[0], b[1], b[2], params)
                     : HidppMessage::make_short(b[0], b[1], b[2], params);
}

std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

TEST(RegisterMatchers, ReplyOrErrorFrameOfTheSameRegister) {
    // Expects the first parameter to be the page that was asked for. A reply FF 83 B5 20 is
    // therefore refused here but accepted by the unpaged matcher below.
    const RegisterReplyMatch paged{kReadLongRegister, 0xFF, 0xB5, true, 0x03};
    const RegisterReplyMatch unpaged{kReadLongRegister, 0xFF, 0xB5, false, 0};
    const RegisterReplyMatch write{kWriteShortRegister, 0xFF, 0x02};
    // A device attached directly, which may answer from index 0x00.
    const RegisterReplyMatch direct{kWriteShortRegister, 0xFF, 0x02, false, 0, true};
    struct Case {
        const char* what;
        HidppMessage message;
        bool paged, unpaged, write;
        // Defaults to false, so rows which the direct matcher should refuse can leave it out.
        bool direct = false;
    };
    // An error frame carries the refused sub id and address one place further on: in FF 8F 83 B5
    // 02, 83 and B5 name the request and 02 is the code. It has no page, so the paged matcher
    // takes it too. The acks carry 9, 9, 9 to show that their parameters play no part in matching
    // a write.
    const std::vector<Case> cases = {
        {"paged reply", msg({0xFF, 0x83, 0xB5, 0x03, 1, 2}, true), true, true, false},
        {"reply for another page", msg({0xFF, 0x83, 0xB5, 0x20, 1, 2}, true), false, true, false},
        {"short reply", msg({0xFF, 0x83, 0xB5, 0x03, 1, 2}), true, true, false},
        {"other device index", msg({0x01, 0x83, 0xB5, 0x03, 1, 2}), false, false, false},
        {"other address", msg({0xFF, 0x83, 0xB6, 0x03, 1, 2}), false, false, false},
        {"error frame", msg({0xFF, 0x8F, 0x83, 0xB5, 0x02, 0}), true, true, false},
        {"long error frame", msg({0xFF, 0x8F, 0x83, 0xB5, 0x02, 0}, true), true, true, false},
        {"error frame for another sub id", msg({0xFF, 0x8F, 0x81, 0xB5, 0x02, 0}), false, false, false},
        {"error frame for another address", msg({0xFF, 0x8F, 0x83, 0xB6, 0x02, 0}), false, false, false},
        {"write ack", msg({0xFF, 0x80, 0x02, 9, 9, 9}), false, false, true, true},
        {"write error frame", msg({0xFF, 0x8F, 0x80, 0x02, 0x03, 0}), false, false, true, true},
        {"write error frame from a slot", msg({0x01, 0x8F, 0x80, 0x02, 0x03, 0}), false, false, false},
        {"write ack from index 0x00", msg({0x00, 0x80, 0x02, 9, 9, 9}), false, false, false, true},
        {"write error frame from index 0x00", msg({0x00, 0x8F, 0x80, 0x02, 0x03, 0}), false, false, false, true},
    };
    // Each frame goes to all four matchers, so a row also proves which of them must leave it
    // alone.
    for (const auto& c : cases) {
        EXPECT_EQ(match_register_reply(paged, c.message), c.paged) << c.what;
        EXPECT_EQ(match_register_reply(unpaged, c.message), c.unpaged) << c.what;
        EXPECT_EQ(match_register_reply(write, c.message), c.write) << c.what;
        EXPECT_EQ(match_register_reply(direct, c.message), c.direct) << c.what;
    }
}

TEST(ProtocolProbeMatcher, TakesTheRootReplyOrTheShortHidpp10Refusal) {
    // Function 1 and software id 0x0A share one header byte, 0x1A. The replies below must repeat
    // it, either in the header or, for a refusal, as the second parameter.
    const auto probe = ProtocolProbeMatch::for_request(V20Header{0x02, 0x00, 1, 0x0A});
    struct Case {
        const char* what;
        HidppMessage message;
        bool matches;
    };
    // The form matters for refusals only: the root reply is taken short or long, while the same
    // 0x8F bytes in a long report are not an answer.
    const std::vector<Case> cases = {
        {"root reply", msg({0x02, 0x00, 0x1A, 4, 5, 0}), true},
        {"long root reply", msg({0x02, 0x00, 0x1A, 4, 5, 0}, true), true},
        {"short 0x8F refusal", msg({0x02, 0x8F, 0x00, 0x1A, 0x01, 0}), true},
        {"long 0x8F refusal", msg({0x02, 0x8F, 0x00, 0x1A, 0x01, 0}, true), false},
        {"HID++ 2.0 error frame", msg({0x02, 0xFF, 0x00, 0x1A, 0x08, 0}), false},
        {"refusal naming another software id", msg({0x02, 0x8F, 0x00, 0x1B, 0x01, 0}), false},
        {"refusal from another device", msg({0x03, 0x8F, 0x00, 0x1A, 0x01, 0}), false},
        {"reply with another software id", msg({0x02, 0x00, 0x1B, 4, 5, 0}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(match_protocol_probe_reply(probe, c.message), c.matches) << c.what;

    // A probe at 0xFF of a device attached directly takes the same answers from index 0x00.
    const auto direct = ProtocolProbeMatch::for_request(V20Header{0xFF, 0x00, 1, 0x0A}, true);
    EXPECT_TRUE(match_protocol_probe_reply(direct, msg({0x00, 0x00, 0x1A, 4, 5, 0})));
    EXPECT_TRUE(match_protocol_probe_reply(direct, msg({0x00, 0x8F, 0x00, 0x1A, 0x01, 0})));
    // The option adds index 0x00 and nothing else; a reply from index 0x01 is still somebody
    // else's.
    EXPECT_FALSE(match_protocol_probe_reply(direct, msg({0x01, 0x00, 0x1A, 4, 5, 0})));
    // The same header without the option, so the reply from index 0x00 accepted above is refused
    // here.
    const auto receiver = ProtocolProbeMatch::for_request(V20Header{0xFF, 0x00, 1, 0x0A});
    EXPECT_FALSE(match_protocol_probe_reply(receiver, msg({0x00, 0x00, 0x1A, 4, 5, 0})));
}

class RegisterTest : public ExchangeFixture {
protected:
    // Each call builds a new request that does nothing until it is run or spawned, so the helpers
    // can be called repeatedly within a test.
    asio::awaitable<Result<ShortRegisterValue, RegisterError>> pairing_count() {
        return request_inventory_reply(channel, kReceiverIndex, 0x02, {});
    }
    asio::awaitable<Result<LongRegisterValue, RegisterError>> unifying_uid_page() {
        return read_long_register(channel, kReceiverIndex, 0xB5, {0x03, 0x00, 0x00});
    }
};

TEST_F(RegisterTest, ErrorFramesGiveTheirCode) {
    open_receiver(bolt());
    // Code 0 is still a failure, because it came in an error frame. Codes 2 and 12 have names; 13
    // and 0xFF have none and turn into UnsupportedResponse instead of being passed on as raw
    // numbers.
    const std::vector<std::pair<std::uint8_t, std::string>> cases = {
        {0, "RegisterAccess(Success)"},
        {2, "RegisterAccess(InvalidAddress)"},
        {12, "RegisterAccess(WrongPinCode)"},
        {13, "UnsupportedResponse"},
        {0xFF, "UnsupportedResponse"},
    };
    for (const auto& [code, expected] : cases) {
        // The fault applies once and is used up by the read in the same round, which is why the
        // plain read after the loop succeeds.
        node->add_fault({.key = sim::RequestKey::reg(kReceiverIndex, kReadShortRegister, 0x02), .times = 1,
                         .error_code = code});
        auto result = run(pairing_count());
        ASSERT_FALSE(result) << int{code};
        EXPECT_EQ(debug_text(result.error()), expected) << int{code};
    }
    auto count = run(pairing_count());
    ASSERT_TRUE(count);
    // Zero, because bolt() pairs no devices.
    EXPECT_EQ((*count)[1], 0);
    // A register the receiver does not have: its own refusal of the long read.
    auto unknown = run(read_long_register_unpaged(channel, kReceiverIndex, 0x42, {}));
    EXPECT_EQ(unknown.error(), RegisterError(RegisterError::RegisterAccess{RegisterErrorCode::InvalidAddress}));
}

TEST_F(RegisterTest, LongReadAnsweredShortIsPaddedWithZeros) {
    open_receiver(unifying());
    auto whole = run(unifying_uid_page());
    ASSERT_TRUE(whole);
    // The page byte, the four uid bytes and eleven zeros make up the sixteen bytes of a long
    // register.
    EXPECT_EQ(bytes_of(*whole), (std::vector<std::uint8_t>{0x03, 0x12, 0xAB, 0x0C, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(written().back(), "10 FF 83 B5 03 00 00");

    node->add_fault({.key = sim::RequestKey::reg(kReceiverIndex, kReadLongRegister, 0xB5), .times = 1,
                     .form = sim::AnswerForm::Short});
    auto padded = run(unifying_uid_page());
    ASSERT_TRUE(padded);
    // The short answer brought 03 12 AB and the other thirteen bytes are filled in. The caller
    // gets a success and cannot tell this padding from zeros the receiver really sent.
    EXPECT_EQ(bytes_of(*padded), (std::vector<std::uint8_t>{0x03, 0x12, 0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(RegisterTest, PagedReadIgnoresAnotherPageUnpagedReadTakesIt) {
    open_receiver(unifying());
    const sim::Fault other_page{.key = sim::RequestKey::reg(kReceiverIndex, kReadLongRegister, 0xB5), .times = 1,
                                .page = 0x20};
    node->add_fault(other_page);
    // The answer does arrive, but with page 0x20 where 0x03 was asked for, so it does not match
    // and the request runs into its timeout.
    auto paged = run_to_timeout(unifying_uid_page(), 1);
    ASSERT_FALSE(paged);
    EXPECT_EQ(paged.error(), RegisterError(HidppError(HidppError::Timeout{})));

    // The timed-out read left a late entry on this header. Moving past its window lets the next
    // read go out at once instead of parking.
    clock.advance(kLateReplyWindow);
    node->add_fault(other_page);
    auto unpaged = run(read_long_register_unpaged(channel, kReceiverIndex, 0xB5, {0x03, 0x00, 0x00}));
    ASSERT_TRUE(unpaged);
    // Page 0x20 is handed over although 0x03 was requested: an unpaged read leaves it to the
    // caller to check the first byte.
    EXPECT_EQ((*unpaged)[0], 0x20);
}

TEST_F(RegisterTest, TwoReadsOfOneRegisterRunOneAfterTheOther) {
    LogCapture logs;
    open_receiver(bolt());
    // The delay keeps the first read in flight long enough for the second to meet it. It applies
    // once, so the second read is answered without it.
    node->add_fault({.key = sim::RequestKey::reg(kReceiverIndex, kReadShortRegister, 0x02), .times = 1,
                     .delay = 100ms});
    auto first = spawn(pairing_count());
    auto second = spawn(pairing_count());
    // A write of the same register is another header: it does not wait.
    auto write = spawn(write_short_register(channel, kReceiverIndex, 0x02, {0x02, 0x00, 0x00}));
    poll();
    // The first read (81) and the write (80) are out; the second read is missing because it shares
    // its header with the first.
    EXPECT_EQ(written(), (std::vector<std::string>{"10 FF 81 02 00 00 00", "10 FF 80 02 02 00 00"}));
    EXPECT_TRUE(logs.contains("hidpp request parked — same header in flight", "hidpp::channel::pending"));
    run_until([&] { return write->has_value(); });

    advance(100ms);
    // The first answer frees the header, which wakes the second read; its report is the third one
    // written.
    run_until([&] { return first->has_value() && second->has_value(); });
    EXPECT_TRUE(**first);
    EXPECT_TRUE(**second);
    EXPECT_EQ(written().size(), 3u);
}

TEST_F(RegisterTest, ShortReadOnALongOnlyNodeGoesOutLongAndTakesEitherForm) {
    open_receiver(bolt(), {.short_reports = false, .long_reports = true});
    auto count = run(pairing_count());
    ASSERT_TRUE(count);
    // The report id becomes 11 and the parameters are padded to the long size, but sub id 81 still
    // asks for a short register.
    EXPECT_EQ(written().back(), "11 FF 81 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // The read above took whatever form the node chose; this one is forced to be long, and its
    // value must be accepted as well.
    node->add_fault({.key = sim::RequestKey::reg(kReceiverIndex, kReadShortRegister, 0x02), .times = 1,
                     .form = sim::AnswerForm::Long});
    EXPECT_TRUE(run(pairing_count()));
}

TEST_F(RegisterTest, WritesSucceedWhateverTheAckCarries) {
    open_receiver(bolt());
    auto enabled = run(write_short_register(channel, kReceiverIndex, 0x00, {0x00, 0x01, 0x00}));
    ASSERT_TRUE(enabled);
    // Reads the register back, since the ack proves only that the write was accepted and not what
    // was stored.
    auto flags = run(request_inventory_reply(channel, kReceiverIndex, 0x00, {}));
    ASSERT_TRUE(flags);
    EXPECT_EQ((*flags)[1], 0x01);

    // The ack's parameters are altered but its header is intact, so the write still counts as
    // done.
    node->add_fault({.key = sim::RequestKey::reg(kReceiverIndex, kWriteLongRegister, 0xC1), .times = 1,
                     .corrupt = sim::Corruption::FlipParams});
    LongRegisterValue value{};
    value[0] = 0x02;
    EXPECT_TRUE(run(write_long_register(channel, kReceiverIndex, 0xC1, value)));
    EXPECT_EQ(written().back(), "11 FF 82 C1 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    // Only an error frame makes a write fail: register 0xC0 is refused, and the refusal comes
    // through with its code.
    auto refused = run(write_long_register(channel, kReceiverIndex, 0xC0, value));
    EXPECT_EQ(refused.error(), RegisterError(RegisterError::RegisterAccess{RegisterErrorCode::InvalidAddress}));
}

TEST_F(RegisterTest, ProtocolProbeOfAHidpp10DeviceEndsWithItsRefusal) {
    sim::DeviceSpec old_device;
    old_device.hidpp20 = false;
    open_direct(old_device);
    // Function 1 and software id 1 combine to 0x11, the byte that the refusal below repeats after
    // 00.
    const V20Header probe{kReceiverIndex, 0x00, 1, 1};
    auto probe_request = [&] {
        return request_hidpp_reply(channel, V20Message::make_short(probe, {}).to_hidpp(),
                                   [state = ProtocolProbeMatch::for_request(probe)](const HidppMessage& m) {
                                       return match_protocol_probe_reply(state, m);
                                   });
    };
    auto refused = run(probe_request());
    // To the request layer the refusal is a successful reply, because the matcher took it; telling
    // it from a root reply is left to the caller.
    ASSERT_TRUE(refused);
    EXPECT_EQ(hex(refused->bytes()), "FF 8F 00 11 01 00");

    // The same refusal as a long report is no answer.
    node->add_fault({.key = sim::RequestKey::feature(kReceiverIndex, 0x00, 1), .times = 1,
                     .form = sim::AnswerForm::Long});
    auto unanswered = run_to_timeout(probe_request(), 2);
    EXPECT_TRUE(unanswered.error().is<HidppError::Timeout>());
}

}  // namespace
}  // namespace quilmet::hidpp::test
