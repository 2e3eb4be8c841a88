#include "quilmet/runtime/device_io.hpp"

#include <gtest/gtest.h>

namespace quilmet::runtime {
namespace {

TEST(DeviceIoGate, EveryReceiverSeesTheLatestValueWithoutWaiting) {
    auto [sender, receiver] = make_device_io_gate();
    auto copy = receiver;
    EXPECT_TRUE(device_io_resumed_now(receiver));
    EXPECT_EQ(sender.receiver_count(), 2U);
    EXPECT_TRUE(set_device_io_suspended(sender, true));
    EXPECT_FALSE(set_device_io_suspended(sender, true));  // unchanged: not sent again
    EXPECT_EQ(sender.version(), 1U);
    EXPECT_FALSE(device_io_resumed_now(receiver));
    EXPECT_FALSE(device_io_resumed_now(copy));
    EXPECT_TRUE(copy.has_changed());
    set_device_io_suspended(sender, false);
    EXPECT_TRUE(device_io_resumed_now(copy));
}

TEST(DeviceIoGate, TheProcessWideGateStartsResumed) {
    EXPECT_TRUE(device_io_resumed_now(subscribe_device_io_gate()));
}

}  // namespace
}  // namespace quilmet::runtime
