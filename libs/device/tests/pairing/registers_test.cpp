// The pairing session's long-register write against a simulated Bolt receiver.

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quilmet/device/pairing/registers.hpp"
#include "quilmet/platform/sim/hidpp/sim_node.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/sim_node_transport.hpp"

namespace quilmet::device {
namespace {

namespace sim = quilmet::platform::sim::hidpp;
using quilmet::testing::LogCapture;

class PairingRegisters : public ::testing::Test {
protected:
    void SetUp() override {
        sim::ReceiverSpec bolt;
        bolt.uid.assign(16, 'B');
        node = std::make_shared<sim::SimNode>(bolt, std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &clock));
        auto opened = hidpp::open_hidpp_raw_channel(quilmet::testing::SimNodeTransport::attach(node), nullptr, &clock);
        ASSERT_TRUE(opened);
        channel = std::move(opened).value();
    }
    void TearDown() override {
        channel.reset();
        ctx.restart();
        ctx.poll();
    }
    Result<void, PairingSessionError> write(std::uint8_t address, std::size_t advance_by_seconds = 0) {
        hidpp::LongRegisterValue value{};
        value[0] = 0x02;
        auto done = quilmet::testing::spawn(ctx, write_long_register(channel, address, value));
        ctx.restart();
        ctx.poll();
        if (advance_by_seconds != 0) clock.advance(std::chrono::seconds(advance_by_seconds));
        ctx.restart();
        while (!done.ready() && ctx.run_one() != 0) {
        }
        return done.get();
    }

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
    EXPECT_EQ(std::vector<std::uint8_t>(sent.begin(), sent.begin() + 5), (std::vector<std::uint8_t>{0x11, 0xFF, 0x82, 0xC1, 0x02}));
    EXPECT_FALSE(logs.contains("long register write failed"));
}

TEST_F(PairingRegisters, AFailureIsLoggedAndCarriesTheMessageText) {
    LogCapture logs;
    node->add_fault({.key = sim::RequestKey::reg(0xFF, 0x82, 0xC1), .times = 1, .error_code = 2});
    auto refused = write(0xC1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), PairingSessionError(PairingSessionError::Register{
                                   std::string(hidpp::message_text(hidpp::RegisterError(
                                       hidpp::RegisterError::RegisterAccess{hidpp::RegisterErrorCode::InvalidAddress})))}));
    auto warned = logs.find("long register write failed", kPairingRegistersTarget);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(*warned[0].field("register"), "0xc1");
    EXPECT_EQ(*warned[0].field("e"), "RegisterAccess(InvalidAddress)");

    node->add_fault({.key = sim::RequestKey::reg(0xFF, 0x82, 0xC1), .times = 1, .drop = true});
    auto timed_out = write(0xC1, 5);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(fmt::format("{}", timed_out.error()), "receiver register access failed: the HID++ channel returned an error");
    EXPECT_EQ(fmt::format("{:?}", timed_out.error()), "Register(\"the HID++ channel returned an error\")");
    EXPECT_EQ(*logs.find("long register write failed")[1].field("e"), "Channel(Timeout)");
}

}  // namespace
}  // namespace quilmet::device
