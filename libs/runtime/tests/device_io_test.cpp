#include "quilmet/runtime/device_io.hpp"

#include <gtest/gtest.h>

namespace quilmet::runtime {
namespace {

TEST(DeviceIoGate, EveryReceiverSeesTheLatestValueAndCountsAreKept) {
    auto [sender, receiver] = make_device_io_gate();
    auto copy = receiver;
    EXPECT_TRUE(device_io_resumed_now(receiver));
    EXPECT_EQ(sender.receiver_count(), 2U);
    EXPECT_TRUE(sender.set_suspended(true));
    EXPECT_FALSE(sender.set_suspended(true));  // unchanged: not sent again
    EXPECT_FALSE(device_io_resumed_now(receiver));
    EXPECT_FALSE(device_io_resumed_now(copy));
    EXPECT_EQ(receiver.version(), 1U);
    {
        auto moved = std::move(copy);
        EXPECT_EQ(sender.receiver_count(), 2U);
        copy = sender.subscribe();
        EXPECT_EQ(sender.receiver_count(), 3U);
    }
    EXPECT_EQ(sender.receiver_count(), 2U);
    copy = receiver;  // assigning over a receiver lets the old one go
    EXPECT_EQ(sender.receiver_count(), 2U);
    sender.set_suspended(false);
    EXPECT_TRUE(device_io_resumed_now(copy));
}

TEST(DeviceIoGate, TheProcessWideGateStartsResumed) {
    EXPECT_TRUE(device_io_resumed_now(subscribe_device_io_gate()));
}

}  // namespace
}  // namespace quilmet::runtime
