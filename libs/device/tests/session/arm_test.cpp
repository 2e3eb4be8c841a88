// Arming against a simulated mouse: which planned controls are diverted and how, the records
// made before each write, and the thumb wheel's reporting bytes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../sim_device.hpp"
#include "quilmet/device/session/arm.hpp"
#include "quilmet/hidpp/device.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::device {
namespace {

using core::binding::ButtonKind;
using testing::kDirect;
using testing::sim::ReprogControl;

// Runs the arming code against a simulated mouse and checks it from two sides: what it recorded in
// `armed`, and what reached the device as seen in the node's request list. A test opens a mouse
// with chosen controls and features, then sets device state or faults on the node, then arms a
// plan. That order matters, because the node and the capture target come from opening the mouse.
// Requests are told apart by feature index and function number, so reads made while arming do not
// disturb the comparisons of writes.
constexpr std::uint8_t kDivert = 0x20;
constexpr std::uint8_t kRawXyHigh = 0x01;  // 0x0100 in the additional flag byte

// Leaves the fields between the flag bytes at zero, so a test states just the id and the two
// capability bytes that decide whether a control is diverted and whether raw XY comes with it.
ReprogControl control(std::uint16_t cid, std::uint8_t flags, std::uint8_t additional = 0) {
    return ReprogControl{cid, 0, flags, 0, 0, 0, additional};
}

class Arming : public testing::SimDeviceTest {
protected:
    // Leaving a feature out makes the device lack it altogether, which is a different case from a
    // feature that is present and fails. The flags put the two features in the device's table
    // independently of each other.
    void open_mouse(std::vector<ReprogControl> controls, bool with_reprog = true, bool with_wheel = true) {
        namespace f = testing::sim::feature;
        testing::sim::DeviceSpec mouse;
        if (with_reprog) mouse.features.push_back({f::kReprogControls5, 0, 6});
        if (with_wheel) mouse.features.push_back({f::kThumbwheel, 0, 0});
        mouse.controls = std::move(controls);
        open_direct(std::move(mouse));
        // Built after open_direct, since it takes the fixture's channel as it stands at this
        // point.
        target = CaptureTarget{core::hid::DeviceRoute::Direct{0x046D, 0xB034}, channel};
    }
    // Opens the capture device anew and then arms it. `armed` is filled in place and not returned,
    // so a test can still look at what was recorded when the result is an error.
    Result<void, CaptureError> arm(const CaptureControlsPlan& plan) {
        auto device = run(open_capture_device(target));
        EXPECT_TRUE(device);
        auto r = run(arm_planned_controls(*device, target, kDirect, plan, armed));
        return r;
    }
    // The reporting writes (0x1B04 function 3) as "cid flags remap".
    std::vector<std::string> writes() {
        std::vector<std::string> out;
        // Feature indexes belong to the device's own table and shift with the features it has, so
        // the index is looked up and not written as a constant.
        const std::uint8_t reprog = index_of(testing::sim::feature::kReprogControls5);
        for (const auto& r : node->requests()) {
            // Byte 2 holds the feature index and the high half of byte 3 the function. The low
            // half is the software id, which is shifted out because it does not matter here.
            if (r.bytes[2] == reprog && (r.bytes[3] >> 4) == 3) {
                out.push_back(fmt::format("{:02X}{:02X} {:02X} {:02X}{:02X}", r.bytes[4], r.bytes[5], r.bytes[6],
                                          r.bytes[7], r.bytes[8]));
            }
        }
        return out;
    }
    // The thumb-wheel reporting writes as their first two bytes.
    std::vector<std::string> wheel_writes() {
        std::vector<std::string> out;
        const std::uint8_t wheel = index_of(testing::sim::feature::kThumbwheel);
        for (const auto& r : node->requests()) {
            // Function 2 is the reporting write. Without this test the getInfo request, function
            // 0, would be listed as well.
            if (r.bytes[2] == wheel && (r.bytes[3] >> 4) == 2) out.push_back(fmt::format("{:02X} {:02X}", r.bytes[4], r.bytes[5]));
        }
        return out;
    }

    CaptureTarget target;
    ArmedControls armed;
};

TEST_F(Arming, SkipRulesAndWriteBytes) {
    open_mouse({
        control(0x00C3, kDivert),              // gesture source without raw XY: skipped
        control(0x01A0, kDivert, kRawXyHigh),  // gesture source
        control(0x0053, kDivert, kRawXyHigh),  // gesture button
        control(0x0056, 0, kRawXyHigh),        // gesture button, not divertable: skipped
        control(0x00C4, kDivert, kRawXyHigh),  // DPI cid bound as DpiToggle gesture button
        control(0x00ED, kDivert),              // DPI button
        control(0x00FD, 0),                    // DPI cid, not divertable: skipped
        control(0x0052, kDivert),              // plain button
    });
    // Puts 0x0052 in a state left by someone else: diverted already, and remapped to 0x0053.
    // Arming has to record both and must not lose the remap in its own write.
    node->with_device(kDirect, [](testing::sim::DeviceModel& m) {
        m.spec().reprog.reporting[0x0052] = {.divert = true, .remap = 0x0053};
    });
    quilmet::testing::LogCapture logs;
    CaptureControlsPlan plan;
    plan.gesture_cids = {0x00C3, 0x01A0};
    // 0x00C4 would otherwise be armed as a DPI control. Being named here takes it out of that
    // group, which is why dpi_buttons below holds 0x00ED alone.
    plan.native_gesture_controls = {{0x0053, ButtonKind::Back}, {0x0056, ButtonKind::Forward},
                                    {0x00C4, ButtonKind::DpiToggle}};
    plan.diverted_controls = {{0x01A0, ButtonKind::HapticPanel},  // already a gesture source
                              {0x00ED, Button::control(0x00ED)},  // armed again after its DPI arming
                              {0x0052, ButtonKind::MiddleClick},
                              {0x0099, ButtonKind::Back}};  // not listed
    ASSERT_TRUE(arm(plan));

    EXPECT_EQ(armed.gesture_sources, (std::vector<std::uint16_t>{0x01A0}));
    EXPECT_EQ(armed.gesture_buttons, (std::vector<ControlButton>{{0x0053, ButtonKind::Back}, {0x00C4, ButtonKind::DpiToggle}}));
    EXPECT_EQ(armed.dpi_buttons, (std::vector<std::uint16_t>{0x00ED}));
    EXPECT_EQ(armed.buttons, (std::vector<ControlButton>{{0x00ED, Button::control(0x00ED)}, {0x0052, ButtonKind::MiddleClick}}));
    // Controls captured with raw XY get 0x33 and plain diversions 0x23, which differ in bit 0x10.
    // The order is gesture sources, gesture buttons, DPI controls, then plain buttons. The last
    // write repeats the remap 0053 read from the device, where a fixed 0000 would have cleared it.
    EXPECT_EQ(writes(), (std::vector<std::string>{"01A0 33 0000", "0053 33 0000", "00C4 33 0000", "00ED 23 0000",
                                                  "00ED 23 0000", "0052 23 0053"}));
    // One record for each of the six writes, in the same order, so index 3 belongs to the first
    // write of 0x00ED and index 5 to 0x0052.
    ASSERT_EQ(armed.restore_records.size(), 6u);
    // The first record of 0x00ED shows its state before any arming. The next one already sees the
    // diversion made by the first write, so the original state is in the earlier record.
    EXPECT_FALSE(armed.restore_records[3].reporting.divert.value());
    EXPECT_TRUE(armed.restore_records[4].reporting.divert.value());  // the second record of 0x00ED
    EXPECT_EQ(armed.restore_records[5].reporting.remap, 0x0053);
    // Once for the second arming of 0x00ED and once for 0x0052, which was set up as diverted.
    EXPECT_EQ(logs.count("control was already diverted before arming"), 2u);
    ASSERT_TRUE(armed.reprog_controls.has_value());
    // The mouse does have a thumb wheel, but the plan did not ask for it.
    EXPECT_FALSE(armed.thumbwheel.has_value());
    EXPECT_EQ(armed.forwarder_state, nullptr);
}

TEST_F(Arming, AFailedWriteEndsArmingWithItsRecordKept) {
    open_mouse({control(0x0052, kDivert), control(0x0053, kDivert), control(0x0056, kDivert), control(0x0057, kDivert)});
    const std::uint8_t reprog = index_of(testing::sim::feature::kReprogControls5);
    // The key includes the first three parameter bytes, control id 0x0056 and flags 0x23. Reads of
    // that control and writes to the others therefore still succeed.
    node->add_fault({.key = testing::sim::RequestKey::feature(kDirect, reprog, 3, std::array<std::uint8_t, 3>{0x00, 0x56, 0x23}),
                     .error_code = testing::sim::kErrInvalidArgument});
    CaptureControlsPlan plan;
    plan.diverted_controls = {{0x0052, ButtonKind::Back}, {0x0053, ButtonKind::Forward}, {0x0056, ButtonKind::MiddleClick},
                              {0x0057, ButtonKind::LeftClick}};
    // Asked for so that its absence at the end proves arming stopped at the failed write.
    plan.divert_thumbwheel = true;
    auto r = arm(plan);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{}", r.error()), "HID++ protocol error: Feature(InvalidArgument)");
    // Three records against two buttons: a record is made before its write, a button is listed
    // after the write succeeded. The control whose write failed is thus still covered by a
    // restore.
    EXPECT_EQ(armed.restore_records.size(), 3u);
    EXPECT_EQ(armed.buttons.size(), 2u);
    EXPECT_EQ(writes().size(), 3u);  // 0x0057 and the thumb wheel are not tried
    EXPECT_FALSE(armed.thumbwheel.has_value());
    // Arming does not undo its earlier writes on failure. Both controls stay diverted until
    // someone applies the kept records.
    node->with_device(kDirect, [](testing::sim::DeviceModel& m) {
        EXPECT_TRUE(m.spec().reprog.reporting_of(0x0052).divert);
        EXPECT_TRUE(m.spec().reprog.reporting_of(0x0053).divert);
    });
}

TEST_F(Arming, ThumbWheelReportingFollowsItsInfo) {
    struct Case {
        const char* name;
        bool info_fails;
        bool default_direction;
        // The first byte stays 01 in all cases. The second turns 01 when getInfo reports a default
        // direction of false, and falls back to 00 when getInfo gives no answer.
        const char* bytes;
    };
    for (const Case& c : {Case{"getInfo failed", true, false, "01 00"}, Case{"inverted default", false, false, "01 01"},
                          Case{"standard default", false, true, "01 00"}}) {
        // Closes the device of the previous pass before the next is opened. It also runs before
        // the first open and once more when the test ends, so it has to cope with repeated calls.
        TearDown();
        open_mouse({}, /*with_reprog=*/false);
        // The fixture lives through all passes, so results of the last one would otherwise be
        // taken for this one's.
        armed = ArmedControls{};
        node->with_device(kDirect, [&](testing::sim::DeviceModel& m) { m.spec().thumbwheel.default_direction = c.default_direction; });
        const std::uint8_t wheel = index_of(testing::sim::feature::kThumbwheel);
        if (c.info_fails) {
            // Function 0 is getInfo; the reporting write, function 2, still works.
            node->add_fault({.key = testing::sim::RequestKey::feature(kDirect, wheel, 0), .error_code = 4});
        }
        quilmet::testing::LogCapture logs;
        CaptureControlsPlan plan;
        // A planned control on a device without the reprog feature must be passed over without
        // failing the arming.
        plan.diverted_controls = {{0x0052, ButtonKind::Back}};
        plan.divert_thumbwheel = true;
        ASSERT_TRUE(arm(plan)) << c.name;
        EXPECT_EQ(wheel_writes(), std::vector<std::string>{c.bytes}) << c.name;
        ASSERT_TRUE(armed.thumbwheel.has_value()) << c.name;
        // A failed getInfo costs just the info. The wheel itself is still diverted and recorded.
        EXPECT_EQ(armed.thumbwheel->info.has_value(), !c.info_fails) << c.name;
        EXPECT_EQ(logs.contains("thumb wheel getInfo failed"), c.info_fails) << c.name;
        // Without 0x1B04 only the wheel is armed.
        EXPECT_FALSE(armed.reprog_controls.has_value());
        EXPECT_TRUE(armed.restore_records.empty() && armed.buttons.empty()) << c.name;
    }
}

TEST_F(Arming, AFailedWheelWriteKeepsTheCaptureForTheRestore) {
    open_mouse({}, false);
    node->add_fault({.key = testing::sim::RequestKey::feature(kDirect, index_of(testing::sim::feature::kThumbwheel), 2),
                     .error_code = 4});
    CaptureControlsPlan plan;
    plan.divert_thumbwheel = true;
    ASSERT_FALSE(arm(plan));
    // The wheel is recorded before its reporting write, as controls are, so a write that failed
    // but may have reached the device can still be restored.
    EXPECT_TRUE(armed.thumbwheel.has_value());
}

TEST_F(Arming, ADeviceThatDoesNotAnswerIsUnreachableAtItsIndex) {
    open_mouse({});
    // Feature index 0 is the HID++ root feature and function 1 its ping. Here the write itself
    // fails, and opening reports that as an unreachable device, not as a transport error.
    node->add_fault({.key = testing::sim::RequestKey::feature(kDirect, 0, 1), .fail_write = platform::kIOReturnError});
    auto device = run(open_capture_device(target));
    ASSERT_FALSE(device);
    EXPECT_EQ(fmt::format("{}", device.error()), "device at index 0xff did not respond to HID++");
    // The index in the message comes from the route: 0xff for a direct device, the slot number for
    // one behind a receiver.
    EXPECT_EQ(core::hid::route_device_index(core::hid::DeviceRoute::Bolt{"U", 2}), 2);
}

}  // namespace
}  // namespace quilmet::device
