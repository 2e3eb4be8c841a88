// The pairing session's long-register write against a simulated Bolt receiver.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quilmet/device/pairing/registers.hpp"

#include <optional>
#include "quilmet/platform/sim/hidpp/sim_node.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/sim_node_transport.hpp"

namespace quilmet::device {
namespace {

namespace sim = quilmet::platform::sim::hidpp;
using quilmet::testing::LogCapture;

// Sends register writes through a real HID++ channel to a simulated receiver and checks the bytes
// that arrive, the returned error and the warning logged. Each write passes through drive(), which
// starts it, may move the clock past the channel's time-out, and then runs the context until the
// result is there. Bolt is the default receiver, and attach() swaps in another one along with a
// new channel. Failures come from faults put on the node beforehand, each meant for one request.
class PairingRegisters : public ::testing::Test {
protected:
    void SetUp() override {
        sim::ReceiverSpec bolt;
        bolt.uid.assign(16, 'B');
        attach(bolt);
    }
    void attach(const sim::ReceiverSpec& spec) {
        // The old channel goes first, before the node it talks to is replaced.
        channel.reset();
        // The empty owner makes this a non-owning pointer to the fixture's clock, so the clock
        // must outlive the node.
        node = std::make_shared<sim::SimNode>(spec, std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &clock));
        auto opened = hidpp::open_hidpp_raw_channel(quilmet::testing::SimNodeTransport::attach(node), nullptr, &clock);
        ASSERT_TRUE(opened);
        channel = std::move(opened).value();
    }
    void TearDown() override {
        channel.reset();
        // A context that ran out of work is stopped, and poll() would return at once without the
        // restart. The poll runs the handlers left by closing the channel while the members they
        // may use still exist.
        ctx.restart();
        ctx.poll();
    }
    Result<void, PairingSessionError> write(std::uint8_t address, std::size_t advance_by_seconds = 0) {
        hidpp::LongRegisterValue value{};
        // A marker in the first value byte, which the test can find again right after the register
        // address.
        value[0] = 0x02;
        return drive(write_long_register(channel, address, value), advance_by_seconds);
    }
    Result<void, PairingSessionError> drive(asio::awaitable<Result<void, PairingSessionError>> op,
                                            std::size_t advance_by_seconds = 0) {
        auto done = quilmet::testing::spawn(ctx, std::move(op));
        ctx.restart();
        // Runs the write up to its wait for an answer. The clock may move only after that, because
        // a deadline set after the jump would not be reached.
        ctx.poll();
        if (advance_by_seconds != 0) clock.advance(std::chrono::seconds(advance_by_seconds));
        ctx.restart();
        // Stops when the result is ready, or when no work is left, in which case run_one() returns
        // 0.
        while (!done.ready() && ctx.run_one() != 0) {
        }
        return done.get();
    }

    // Declared first and so destroyed last, because node and channel both hold plain pointers to
    // it.
    quilmet::testing::ManualClock clock;
    asio::io_context ctx;
    std::shared_ptr<sim::SimNode> node;
    std::shared_ptr<hidpp::HidppChannel> channel;
};

TEST_F(PairingRegisters, WritesTheReceiverItself) {
    LogCapture logs;
    ASSERT_TRUE(write(0xC1));
    ASSERT_EQ(node->requests().size(), 1u);
    const auto sent = node->requests()[0].bytes;
    EXPECT_EQ(sent.size(), 20u);
    // 0x11 marks a long report, 0xFF addresses the receiver, 0x82 writes a long register and 0xC1
    // is its address. With 16 value bytes behind these four, the report has 20.
    EXPECT_EQ(std::vector<std::uint8_t>(sent.begin(), sent.begin() + 5), (std::vector<std::uint8_t>{0x11, 0xFF, 0x82, 0xC1, 0x02}));
    EXPECT_FALSE(logs.contains("long register write failed"));
}

TEST_F(PairingRegisters, AFailureIsLoggedAndCarriesTheMessageText) {
    LogCapture logs;
    node->add_fault({.key = sim::RequestKey::reg(0xFF, 0x82, 0xC1), .times = 1, .error_code = 2});
    auto refused = write(0xC1);
    ASSERT_FALSE(refused);
    // The caller gets the general message of the register error. The exact code, InvalidAddress,
    // shows up only in the log's `e` field.
    EXPECT_EQ(refused.error(), PairingSessionError(PairingSessionError::Register{
                                   std::string(hidpp::message_text(hidpp::RegisterError(
                                       hidpp::RegisterError::RegisterAccess{hidpp::RegisterErrorCode::InvalidAddress})))}));
    auto warned = logs.find("long register write failed", kPairingRegistersTarget);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(*warned[0].field("register"), "0xc1");
    EXPECT_EQ(*warned[0].field("e"), "RegisterAccess(InvalidAddress)");

    // The answer is dropped, so the 5 s passed to write() below are what ends the wait.
    node->add_fault({.key = sim::RequestKey::reg(0xFF, 0x82, 0xC1), .times = 1, .drop = true});
    auto timed_out = write(0xC1, 5);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(fmt::format("{}", timed_out.error()), "receiver register access failed: the HID++ channel returned an error");
    EXPECT_EQ(fmt::format("{:?}", timed_out.error()), "Register(\"the HID++ channel returned an error\")");
    // Index 1, because this capture also holds the warning of the refused write above.
    EXPECT_EQ(*logs.find("long register write failed")[1].field("e"), "Channel(Timeout)");
}

TEST_F(PairingRegisters, TheUnpairValuesOfBothFamilies) {
    ASSERT_TRUE(drive(write_long_register(channel, kRegisterBoltPairing, bolt_unpair_value(3))));
    ASSERT_EQ(node->requests().size(), 1u);
    // 03 is the unpair action and the next 03 the slot, followed by zeros.
    EXPECT_EQ(node->requests()[0].bytes,
              (std::vector<std::uint8_t>{0x11, 0xFF, 0x82, 0xC1, 0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    sim::ReceiverSpec unifying;
    unifying.family = sim::ReceiverFamily::Unifying;
    unifying.uid = {1, 2, 3, 4};
    // A fresh node starts with an empty request list, so the count below is 1 again.
    attach(unifying);
    ASSERT_TRUE(drive(write_pairing_register(channel, kRegisterUnifyingPairingLock, unifying_unpair_value(3))));
    ASSERT_EQ(node->requests().size(), 1u);
    // The same action and slot, but in a short report, which has room for three value bytes.
    EXPECT_EQ(node->requests()[0].bytes, (std::vector<std::uint8_t>{0x10, 0xFF, 0x80, 0xB2, 0x03, 0x03, 0x00}));
}

TEST_F(PairingRegisters, AShortWriteFailureNamesItsRegister) {
    struct Case {
        std::optional<std::uint8_t> code;  // none: no answer within 5 s
        std::string_view text;
        std::string_view e;
    };
    // 0x0B is a code the register protocol names, so it becomes RegisterAccess. 0x0D is not
    // accepted as one and ends as an unsupported response.
    const Case cases[] = {
        {0x0B, "a HID++1.0 register access resulted in an error", "RegisterAccess(InvalidParamValue)"},
        {0x0D, "the received response from the device is (partly) unsupported", "UnsupportedResponse"},
        {std::nullopt, "the HID++ channel returned an error", "Channel(Timeout)"},
    };
    for (const auto& c : cases) {
        // A new capture in each round keeps the expected number of warnings at one.
        LogCapture logs;
        // A case without a code drops the answer instead of sending an error, and the next line
        // then moves the clock by 5 s for that case only.
        node->add_fault({.key = sim::RequestKey::reg(0xFF, 0x80, 0xB2), .times = 1, .drop = !c.code, .error_code = c.code});
        auto failed = drive(write_pairing_register(channel, kRegisterUnifyingPairingLock, kUnifyingCloseLock), c.code ? 0 : 5);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), PairingSessionError(PairingSessionError::Register{std::string(c.text)}));
        auto warned = logs.find("register write failed", kPairingRegistersTarget);
        ASSERT_EQ(warned.size(), 1u) << c.text;
        EXPECT_EQ(*warned[0].field("register"), "0xb2");
        EXPECT_EQ(*warned[0].field("e"), c.e);
    }
}

}  // namespace
}  // namespace quilmet::device
