// The capture session's shared records: the device index of its target, the forwarder state's
// reset and the delivery counter's single permit.

#include <gtest/gtest.h>

#include "quilmet/device/session/capture_state.hpp"

namespace quilmet::device {
namespace {

using core::hid::DeviceRoute;

// Checks the small records shared around a capture session, without a device or a running session:
// how a target derives its device index, how the forwarder state is reset, and how deliveries are
// counted and signalled.
TEST(CaptureTargetTest, DeviceIndexComesFromTheRoute) {
    const std::vector<std::pair<DeviceRoute, std::uint8_t>> cases = {
        {DeviceRoute::Bolt{"ABC", 2}, 2},
        {DeviceRoute::Unifying{"DEF", 6}, 6},
        {DeviceRoute::Direct{0x046D, 0xB034}, 0xFF},
        {DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:1"}, 0xFF},
    };
    for (const auto& [route, index] : cases) {
        EXPECT_EQ((CaptureTarget{route, nullptr}.device_index()), index) << core::hid::fmt_device_route(route);
    }
}

TEST(ForwarderStateTest, ResetGivesTheInitialState) {
    SharedForwarderState shared;
    // Gives each checked field a value other than its initial one, so a field that reset forgets
    // shows up below.
    shared.with([](ForwarderState& s) {
        s.pressed_gesture_controls = {0x00C3};
        s.pressed_plain_controls = {0x0053};
        s.gesture_hold = GestureHold{};
        s.dpi_toggle_held = true;
    });
    shared.reset();
    shared.with([](const ForwarderState& s) {
        EXPECT_TRUE(s.pressed_gesture_controls.empty());
        EXPECT_TRUE(s.pressed_plain_controls.empty());
        EXPECT_FALSE(s.gesture_hold);
        EXPECT_FALSE(s.dpi_toggle_held);
    });
}

TEST(DeliveryCounterTest, CountsEveryDeliveryAndKeepsOnePermit) {
    DeliveryCounter counter;
    EXPECT_EQ(counter.permits().try_recv().error(), runtime::TryRecvError::Empty);
    counter.record_delivery();
    counter.record_delivery();
    counter.record_delivery();
    EXPECT_EQ(counter.count(), 3u);
    // Three deliveries leave one permit. A waiter is woken once for the whole batch and has to
    // read the count to learn how many there were.
    EXPECT_TRUE(counter.permits().try_recv());
    EXPECT_EQ(counter.permits().try_recv().error(), runtime::TryRecvError::Empty);
    // Once the permit is taken, the next delivery issues a new one, so a later waiter is not left
    // asleep.
    counter.record_delivery();
    EXPECT_TRUE(counter.permits().try_recv());
    EXPECT_EQ(counter.count(), 4u);
}

}  // namespace
}  // namespace quilmet::device
