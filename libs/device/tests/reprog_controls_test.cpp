// Reprogrammable-control access: the reporting codec, and the four 0x1B04 operations against a
// simulated mouse.

#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quilmet/device/reprog_controls.hpp"
#include "quilmet/hidpp/feature_handles.hpp"
#include "quilmet/platform/sim/hidpp/sim_node.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/sim_node_transport.hpp"

namespace quilmet::device {
namespace {

namespace sim = quilmet::platform::sim::hidpp;
using hidpp::V20Message;

// Flags in field order: divert, persist, force_raw_xy, raw_xy, analytics_key_events, raw_wheel.
ControlReporting reporting(std::uint16_t cid, std::optional<std::uint16_t> remap,
                           std::array<std::optional<bool>, 6> f = {}) {
    // Leaving out f value-initialises the array, so the six flags are absent rather than false.
    // Equality tells the two apart, which is what the echo checks rely on.
    ControlReporting r;
    r.cid = cid;
    r.remap = remap;
    r.divert = f[0];
    r.persist = f[1];
    r.force_raw_xy = f[2];
    r.raw_xy = f[3];
    r.analytics_key_events = f[4];
    r.raw_wheel = f[5];
    return r;
}
constexpr std::optional<bool> kAbsent = std::nullopt;
constexpr std::array<std::optional<bool>, 6> kAllTrue{true, true, true, true, true, true};
constexpr std::array<std::optional<bool>, 6> kAllFalse{false, false, false, false, false, false};

// Sets only divert and raw_xy; persist, force_raw_xy, analytics_key_events and raw_wheel keep
// their absent default, so a write leaves their bits at zero.
ControlReporting flags(std::optional<bool> divert, std::optional<bool> raw_xy) {
    ControlReporting r;
    r.cid = 0x00C3;
    r.divert = divert;
    r.raw_xy = raw_xy;
    return r;
}

// Each flag takes two neighbouring bits: the lower holds the value, the upper marks it as valid.
// An absent flag clears both, while false still sets the valid bit, so divert true with raw_xy
// false gives 0x03 + 0x20 = 0x23.
TEST(ControlReportingCodec, WriteRequestBytes) {
    struct Case {
        const char* name;
        ControlReporting reporting;
        std::array<std::uint8_t, 16> bytes;
    };
    ControlReporting all;
    all.cid = 0x1234;
    all.remap = 0x00C4;
    all.divert = false;
    all.persist = true;
    all.force_raw_xy = true;
    all.raw_xy = false;
    all.analytics_key_events = true;
    all.raw_wheel = false;
    // In the last case the first flag byte adds up as divert 0x02, persist 0x0C, raw_xy 0x20 and
    // force_raw_xy 0xC0, which is 0xEE. The remap follows high byte first, then analytics 0x03
    // plus raw_wheel 0x08 gives 0x0B. Bytes not listed are zero.
    const std::vector<Case> cases = {
        {"divert for buttons and keys", flags(true, false), {0x00, 0xC3, 0x23}},
        {"divert with raw movement", flags(true, true), {0x00, 0xC3, 0x33}},
        {"native reporting back", flags(false, false), {0x00, 0xC3, 0x22}},
        {"nothing written", flags(std::nullopt, std::nullopt), {0x00, 0xC3}},
        {"every flag and a remap", all, {0x12, 0x34, 0xEE, 0x00, 0xC4, 0x0B}},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_control_reporting_write(c.reporting), c.bytes) << c.name;
    EXPECT_EQ(encode_control_reporting_read(0x01A0), (std::array<std::uint8_t, 3>{0x01, 0xA0, 0x00}));
}

TEST(ControlReportingCodec, ReadsTakeEveryFlagAndEchoesOnlyValidOnes) {
    // Pads the given bytes with zeros to the sixteen parameters of a long message, so a case lists
    // just the bytes it cares about.
    const auto msg = [](std::vector<std::uint8_t> p) {
        std::array<std::uint8_t, 16> params{};
        std::copy(p.begin(), p.end(), params.begin());
        return V20Message::make_long({0xFF, 1, 2, 1}, params);
    };
    // 0x55 and 0x05 set the value bits and leave the valid bits clear. A read ignores validity, so
    // the six flags come out true, and a remap of 0x0000 decodes as absent.
    const auto read = decode_control_reporting(msg({0x00, 0xC3, 0x55, 0x00, 0x00, 0x05}));
    EXPECT_EQ(read, reporting(0x00C3, std::nullopt, kAllTrue));
    // The same bytes taken as an echo yield no flags, because an echo reports a flag only when its
    // valid bit is set.
    const auto echo = decode_control_reporting_echo(msg({0x00, 0xC3, 0x55, 0x00, 0x00, 0x05}));
    EXPECT_EQ(echo, reporting(0x00C3, std::nullopt));

    // Valid bits alone: every flag false, on a read and on an echo.
    EXPECT_EQ(decode_control_reporting(msg({0x00, 0xC3, 0xAA, 0x00, 0x00, 0x0A})),
              reporting(0x00C3, std::nullopt, kAllFalse));
    EXPECT_EQ(decode_control_reporting_echo(msg({0x00, 0xC3, 0xAA, 0x00, 0x00, 0x0A})),
              reporting(0x00C3, std::nullopt, kAllFalse));

    // The sessions' divert echo: divert true, raw XY false, the rest absent; the remap read back.
    EXPECT_EQ(decode_control_reporting_echo(msg({0x00, 0xC3, 0x23, 0x00, 0xC4, 0x00})),
              reporting(0x00C3, 0x00C4, {true, kAbsent, kAbsent, false, kAbsent, kAbsent}));
    // A short reply reads 0 past its third byte.
    EXPECT_EQ(decode_control_reporting(V20Message::make_short({0xFF, 1, 2, 1}, {0x00, 0xC3, 0x01})),
              reporting(0x00C3, std::nullopt, {true, false, false, false, false, false}));
}

class ReprogControlsOnMouse : public ::testing::Test {
protected:
    // Builds node, channel and feature object in that order, each on top of the one before. A test
    // can call it again with another device after TearDown.
    void open(sim::DeviceSpec spec) {
        // The aliasing constructor with an empty owner gives a pointer that never deletes the
        // clock. The clock member therefore has to outlive the node, which it does by being
        // declared first and so destroyed last.
        node = std::make_shared<sim::SimNode>(std::move(spec),
                                              std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &clock));
        auto opened = hidpp::open_hidpp_raw_channel(quilmet::testing::SimNodeTransport::attach(node), nullptr, &clock);
        ASSERT_TRUE(opened);
        channel = std::move(opened).value();
        controls = std::make_shared<hidpp::feature::ReprogControls5>(channel, 0xFF, 1);
    }
    void SetUp() override {
        sim::DeviceSpec mouse;
        mouse.features = {{sim::feature::kReprogControls5, 0, 6}};
        // In each row the third value is the low byte of the control's flags and the last value
        // the high byte, so 0x30 and 0x01 are read back as 0x0130.
        mouse.controls = {{0x0050, 0x0038, 0x01, 1, 1, 0, 0}, {0x00C3, 0x1234, 0x30, 3, 3, 0x0F, 0x01}};
        open(std::move(mouse));
    }
    // Lets go of the feature object before the channel it uses, then polls so that handlers still
    // queued on ctx run while the fixture is alive. Calling it twice does no harm, since resetting
    // an empty shared_ptr does nothing.
    void TearDown() override {
        controls.reset();
        channel.reset();
        ctx.restart();
        ctx.poll();
    }
    hidpp::FeatureHandle handle() const { return controls->handle(); }

    // Starts op on ctx and drives the loop on the test's own thread until the result is ready.
    // With time_out set, the manual clock is moved past the request deadline, so a silent device
    // costs no real waiting.
    template <class T>
    T run(asio::awaitable<T> op, bool time_out = false) {
        auto done = quilmet::testing::spawn(ctx, std::move(op));
        ctx.restart();
        // Lets op run up to its first wait, so that the request is pending before the clock moves.
        // The restart calls are needed because an io_context that ran out of work stays stopped.
        ctx.poll();
        if (time_out) clock.advance(hidpp::kRequestTimeout);
        ctx.restart();
        // run_one returns 0 once no work is left, which ends the loop even if op did not finish.
        while (!done.ready() && ctx.run_one() != 0) {
        }
        return done.get();
    }
    // The last request as written, with the software id masked out.
    std::string last_request() const {
        auto bytes = node->requests().back().bytes;
        // The fourth byte holds the function number in its high nibble and the software id in the
        // low one, so function 2 shows as 20 whatever id the channel uses.
        bytes[3] &= 0xF0;
        return fmt::format("{:02X}", fmt::join(bytes, " "));
    }

    quilmet::testing::ManualClock clock;
    asio::io_context ctx;
    std::shared_ptr<sim::SimNode> node;
    std::shared_ptr<hidpp::HidppChannel> channel;
    std::shared_ptr<hidpp::feature::ReprogControls5> controls;
};

// The tail of a long report: ten bytes spelled out in the expected text plus these ten make
// twenty.
constexpr const char* kLongZeros = "00 00 00 00 00 00 00 00 00 00";

TEST_F(ReprogControlsOnMouse, TheFourOperationsSendTheirBytesAndReadTheModel) {
    auto count = run(hidpp::get_reprog_control_count(handle()));
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2);
    EXPECT_EQ(last_request(), "10 FF 01 00 00 00 00");

    // Control indexes start at 0, so index 1 is the second row of the model, 0x00C3.
    auto info = run(hidpp::get_reprog_control_info(handle(), 1));
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (ControlInfo{0x00C3, 0x1234, 0x0130, 3, 3, 0x0F}));
    EXPECT_EQ(last_request(), fmt::format("11 FF 01 10 01 00 00 00 00 00 {}", kLongZeros));

    auto before = run(reprog_get_control_reporting(handle(), 0x00C3));
    ASSERT_TRUE(before);
    EXPECT_EQ(*before, reporting(0x00C3, std::nullopt, kAllFalse));
    EXPECT_EQ(last_request(), "10 FF 01 20 00 C3 00");

    auto echo = run(reprog_set_control_reporting(handle(), flags(true, true)));
    ASSERT_TRUE(echo);
    // The two written flags come back with their valid bits and the rest stay absent, so the echo
    // equals the request itself.
    EXPECT_EQ(*echo, flags(true, true));
    EXPECT_EQ(last_request(), fmt::format("11 FF 01 30 00 C3 33 00 00 00 {}", kLongZeros));

    auto after = run(reprog_get_control_reporting(handle(), 0x00C3));
    ASSERT_TRUE(after);
    // A plain read gives a value for each flag, so those not written show as false here instead of
    // absent.
    EXPECT_EQ(*after, reporting(0x00C3, std::nullopt, {true, false, false, true, false, false}));

    // Giving it back as read: the absent remap goes out as 0x0000.
    ControlReporting back = *before;
    auto restored = run(reprog_set_control_reporting(handle(), back));
    ASSERT_TRUE(restored);
    // AA and 0A are the valid bits alone: six flags explicitly written as false, which is what
    // clears the earlier divert and raw_xy.
    EXPECT_EQ(last_request(), fmt::format("11 FF 01 30 00 C3 AA 00 00 0A {}", kLongZeros));
    EXPECT_EQ(*restored, back);
}

TEST_F(ReprogControlsOnMouse, AShortInfoReplyReadsZerosPastItsThirdByte) {
    // The fault applies once, to function 1 of this feature, and makes the node answer in the
    // short form with three parameter bytes.
    node->add_fault({.key = sim::RequestKey::feature(0xFF, 1, 1), .times = 1, .form = sim::AnswerForm::Short});
    auto info = run(hidpp::get_reprog_control_info(handle(), 1));
    ASSERT_TRUE(info);
    // The three bytes that arrive are 00 C3 12, so the second field keeps its high byte and loses
    // 0x34, giving 0x1200.
    EXPECT_EQ(*info, (ControlInfo{0x00C3, 0x1200, 0, 0, 0, 0}));
}

TEST_F(ReprogControlsOnMouse, ADeviceWithoutControlsCountsZero) {
    // SetUp has already opened the two-control mouse, so it is closed by hand before the bare
    // device takes its place.
    TearDown();
    sim::DeviceSpec bare;
    bare.features = {{sim::feature::kReprogControls5, 0, 6}};
    open(std::move(bare));
    auto count = run(hidpp::get_reprog_control_count(handle()));
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0);
}

TEST_F(ReprogControlsOnMouse, FailuresComeBackUnchanged) {
    auto refused = run(reprog_set_control_reporting(handle(), [] {
        ControlReporting r;
        r.cid = 0x0050;  // not divertable
        r.divert = true;
        return r;
    }()));
    ASSERT_FALSE(refused);
    // The device's own error code arrives as the Feature alternative, whereas the timeout below
    // arrives as a channel error. Callers can tell a refusal from silence.
    EXPECT_EQ(refused.error(), hidpp::FeatureError(hidpp::FeatureError::Feature{hidpp::FeatureErrorCode::InvalidArgument}));
    EXPECT_EQ(fmt::format("{}", capture_error_from_feature(std::move(refused).error())),
              "HID++ protocol error: Feature(InvalidArgument)");

    // Drops one answer to function 2, the reporting read, so the request can end only through the
    // timeout that run triggers.
    node->add_fault({.key = sim::RequestKey::feature(0xFF, 1, 2), .times = 1, .drop = true});
    auto silent = run(reprog_get_control_reporting(handle(), 0x00C3), true);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), hidpp::FeatureError(hidpp::HidppError(hidpp::HidppError::Timeout{})));
    EXPECT_EQ(capture_error_from_feature(std::move(silent).error()),
              CaptureError(CaptureError::Hidpp{"Channel(Timeout)"}));

}

}  // namespace
}  // namespace quilmet::device
