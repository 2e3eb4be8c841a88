// The 64-bit layout of capture inputs and the capture error's texts.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quilmet/device/session/capture_input.hpp"

namespace quilmet::device {
namespace {

using core::binding::ButtonKind;

// Pins the 64-bit form of capture inputs in both directions, along with the texts of the capture
// error. Each layout case is packed and compared with a literal, then the literal is unpacked and
// compared with the input, so an error made alike in both directions is still caught. A further
// test feeds patterns that unpack must refuse. The error test compares display and debug texts
// side by side.
struct LayoutCase {
    const char* name;
    CaptureInput input;
    std::uint64_t bits;
};

TEST(CaptureInputTest, BitLayout) {
    // From the low end: kind in bits 0 to 7, direction or flag in 8 to 15, button variant or
    // rotation in 16 to 31, control id or native resolution in 32 to 47, diverted resolution in 48
    // to 63. Rotation -3 with 18 and 120 becomes 0x0078, 0x0012, 0xFFFD and kind 0x0002.
    const std::vector<LayoutCase> cases = {
        {"control press", CaptureInput::press(Button::control(0x00C7)), 0x0000'00C7'000D'0001},
        {"gesture button press", CaptureInput::press(ButtonKind::GestureButton), 0x0000'0000'0009'0001},
        {"haptic click", CaptureInput::gesture(GestureDirection::Click, ButtonKind::HapticPanel), 0x0000'0000'000A'0400},
        {"swipe left of a control", CaptureInput::gesture(GestureDirection::Left, Button::control(0xFFFF)),
         0x0000'FFFF'000D'0200},
        {"release", CaptureInput::release(ButtonKind::Back), 0x0000'0000'0003'0004},
        {"thumb-wheel tap", CaptureInput::pulse(ButtonKind::Thumbwheel), 0x0000'0000'0006'0005},
        {"rotation -3", CaptureInput::thumb_wheel(-3, 18, 120), 0x0078'0012'FFFD'0002},
        {"rotation without resolutions", CaptureInput::thumb_wheel(5, 0, 0), 0x0000'0000'0005'0002},
        {"direction set", CaptureInput::thumb_wheel_direction(true), 0x0103},
        {"direction clear", CaptureInput::thumb_wheel_direction(false), 0x0003},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.input.bits(), c.bits) << c.name;
        auto back = CaptureInput::unpack(c.bits);
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(*back, c.input) << c.name;
    }
    const auto rotation = CaptureInput::thumb_wheel(-3, 18, 120);
    EXPECT_EQ(rotation.kind(), CaptureInputKind::ThumbWheel);
    // The rotation is kept as 16 bits, FFFD, and must come back with its sign, not as 65533.
    EXPECT_EQ(rotation.rotation(), -3);
    EXPECT_EQ(rotation.native_resolution(), 18);
    EXPECT_EQ(rotation.diverted_resolution(), 120);
    const auto swipe = CaptureInput::gesture(GestureDirection::Up, Button::control(0x00C4));
    EXPECT_EQ(swipe.kind(), CaptureInputKind::Gesture);
    EXPECT_EQ(swipe.direction(), GestureDirection::Up);
    EXPECT_EQ(swipe.button(), Button::control(0x00C4));
    EXPECT_TRUE(CaptureInput::thumb_wheel_direction(true).default_direction());
}

// Fields a kind does not use must be zero, and a control id is accepted just with the variant for
// controls, 13. This leaves a single bit pattern for an input, so comparing bits and comparing
// inputs agree.
TEST(CaptureInputTest, UnpackRefusesWhatNoProducerMakes) {
    for (std::uint64_t bits : {
             0x06ULL,                   // no such kind
             0x0000'0000'0009'0501ULL,  // a press with a direction byte
             0x0000'0000'0009'0500ULL,  // direction 5
             0x0000'0000'000E'0001ULL,  // button variant 14
             0x0000'00C7'0009'0001ULL,  // a control id on a named button
             0x0001'0000'0009'0004ULL,  // high bits of a release
             0x0203ULL,                 // direction flag 2
             0x0001'0000'0000'0003ULL,  // payload on a direction report
         }) {
        EXPECT_FALSE(CaptureInput::unpack(bits)) << fmt::format("{:#x}", bits);
    }
}

TEST(CaptureErrorTest, DisplayAndDebug) {
    struct Case {
        CaptureError error;
        const char* display;
        const char* debug;
    };
    // The display text of Hid leaves out its detail, which shows in the debug text alone, while
    // Hidpp shows its detail in both. The device index is two-digit hex for display and decimal
    // for debug.
    const std::vector<Case> cases = {
        {CaptureError::Hid{"host device I/O is suspended"}, "HID transport error",
         R"(Hid("host device I/O is suspended"))"},
        {CaptureError::NoMatchingDevice{}, "no connected device matched the capture route", "NoMatchingDevice"},
        {CaptureError::DeviceUnreachable{2}, "device at index 0x02 did not respond to HID++", "DeviceUnreachable(2)"},
        {CaptureError::DeviceUnreachable{255}, "device at index 0xff did not respond to HID++",
         "DeviceUnreachable(255)"},
        {CaptureError::Hidpp{"keyboard exposes no 0x1b04 reprog controls"},
         "HID++ protocol error: keyboard exposes no 0x1b04 reprog controls",
         R"(Hidpp("keyboard exposes no 0x1b04 reprog controls"))"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(fmt::format("{:?}", c.error), c.debug);
    }
    // The alternate debug form spreads the payload over lines of its own, with a trailing comma.
    EXPECT_EQ(fmt::format("{:#?}", CaptureError(CaptureError::DeviceUnreachable{2})), "DeviceUnreachable(\n    2,\n)");
}

}  // namespace
}  // namespace quilmet::device
