// The reprogrammable-controls model: reporting reads and writes, and notifications that only
// diverted controls send.

#include <gtest/gtest.h>

#include "hidpp_test_support.hpp"

namespace quilmet::platform::sim::hidpp {
namespace {

using test::hex;
using test::long_report;
using test::NodeFixture;
using test::show;

constexpr std::uint16_t kGesture = 0x00C3;  // divertable, raw XY
constexpr std::uint16_t kBack = 0x0053;     // divertable
constexpr std::uint16_t kLeft = 0x0050;     // not divertable

DeviceSpec mouse() {
    DeviceSpec d;
    d.features = {{feature::kReprogControls5, 0, 6}};  // index 1
    // Two fields decide the answers: the third, 0x01 or 0x30, separates the control that refuses
    // diversion from those that accept it, and a last value of 0x01 marks the one that accepts raw
    // XY.
    d.controls = {{kLeft, 0x0038, 0x01, 1, 1, 0, 0}, {kBack, 0x0053, 0x30, 2, 2, 0, 0},
                  {kGesture, 0x00C3, 0x30, 3, 3, 0, 0x01}};
    return d;
}

std::vector<std::string> answer(SimNode& node, const Bytes& request) { return NodeFixture::exchange(node, request); }

// In the reporting byte each setting has a value bit and a valid bit beside it: 0x01 and 0x02 for
// divert, 0x10 and 0x20 for raw XY. So 0x33 turns both on and reads back as 0x11, while 0x20
// clears raw XY and leaves 0x01.
TEST(ReprogControlsModel, ReportingWritesChangeTheNextRead) {
    NodeFixture fx;
    SimNode node(mouse(), fx.clock);
    // The rows build on each other and must keep their order. The low digit of each function byte
    // is the software id, which differs in each row and comes back in the reply, so an answer
    // cannot be taken for an earlier one.
    const std::vector<std::pair<const char*, std::pair<Bytes, Bytes>>> rows = {
        {"read before any write", {hex("10 FF 01 21 00 C3 00"), long_report("FF 01 21", "00 C3 00 00 00 00")}},
        {"divert with raw XY, echoed",
         {long_report("FF 01 32", "00 C3 33 00 00 00"), long_report("FF 01 32", "00 C3 33 00 00 00")}},
        {"read shows both", {hex("10 FF 01 23 00 C3 00"), long_report("FF 01 23", "00 C3 11 00 00 00")}},
        {"a value bit without its valid bit changes nothing",
         {long_report("FF 01 34", "00 C3 11 00 00 00"), long_report("FF 01 34", "00 C3 11 00 00 00")}},
        {"raw XY off, divert untouched", {long_report("FF 01 35", "00 C3 20 00 00 00"), long_report("FF 01 35", "00 C3 20 00 00 00")}},
        {"read", {hex("10 FF 01 26 00 C3 00"), long_report("FF 01 26", "00 C3 01 00 00 00")}},
        {"remap", {long_report("FF 01 37", "00 53 00 00 C3 00"), long_report("FF 01 37", "00 53 00 00 C3 00")}},
        {"read the remap", {hex("10 FF 01 28 00 53 00"), long_report("FF 01 28", "00 53 00 00 C3 00")}},
        {"remap to itself clears it", {long_report("FF 01 39", "00 53 00 00 53 00"), long_report("FF 01 39", "00 53 00 00 53 00")}},
        {"read", {hex("10 FF 01 2A 00 53 00"), long_report("FF 01 2A", "00 53 00 00 00 00")}},
        {"divert of a control that cannot", {long_report("FF 01 3B", "00 50 03 00 00 00"), long_report("FF FF 01", "3B 02")}},
        {"raw XY of a control without it", {long_report("FF 01 3C", "00 53 33 00 00 00"), long_report("FF FF 01", "3C 02")}},
        {"read of an unknown control", {hex("10 FF 01 2D 01 23 00"), long_report("FF FF 01", "2D 02")}},
        {"write of an unknown control", {long_report("FF 01 3E", "01 23 22 00 00 00"), long_report("FF FF 01", "3E 02")}},
    };
    // Among these rows, the 0x33 write to kBack asks for a divert it would accept and a raw XY it
    // would not, so the whole write is refused with code 02.
    for (const auto& [what, exchange] : rows) {
        EXPECT_EQ(answer(node, exchange.first), std::vector<std::string>{show(exchange.second)}) << what;
    }
    // A refused write applies none of its flags.
    node.with_device(0xFF, [](DeviceModel& m) { EXPECT_FALSE(m.spec().reprog.reporting_of(kBack).divert); });
}

TEST(ReprogControlsModel, OnlyDivertedControlsNotify) {
    NodeFixture fx;
    SimNode node(mouse(), fx.clock);
    node.take_output();
    // Nothing diverted: presses and movement act natively.
    EXPECT_FALSE(node.press_control(0xFF, kGesture));
    EXPECT_FALSE(node.raw_xy_movement(0xFF, 5, 5));
    EXPECT_FALSE(node.release_control(0xFF, kGesture));
    EXPECT_TRUE(node.take_output().empty());

    // The answer helper takes the echo out of the queue, so these writes leave nothing for the
    // comparison below.
    answer(node, long_report("FF 01 31", "00 C3 33 00 00 00"));  // gesture: divert + raw XY
    answer(node, long_report("FF 01 32", "00 53 03 00 00 00"));  // back: divert
    EXPECT_TRUE(node.press_control(0xFF, kGesture));
    EXPECT_FALSE(node.press_control(0xFF, kLeft));
    EXPECT_TRUE(node.press_control(0xFF, kBack));
    // Movement is reported because the held kGesture has raw XY on. Each axis is a signed 16-bit
    // value, high byte first: -3 is FF FD and 260 is 01 04.
    EXPECT_TRUE(node.raw_xy_movement(0xFF, -3, 260));
    EXPECT_TRUE(node.release_control(0xFF, kGesture));
    EXPECT_FALSE(node.raw_xy_movement(0xFF, 1, 1));  // the held back control has no raw XY
    EXPECT_TRUE(node.release_control(0xFF, kBack));
    EXPECT_FALSE(node.release_control(0xFF, kBack));  // not held
    // A button report carries the full list of held diverted controls, not the change: C3, then C3
    // and 53, then 53 after the first release, then an empty list.
    EXPECT_EQ(test::show_all(node.take_output()),
              (std::vector<std::string>{show(long_report("FF 01 00", "00 C3")),
                                        show(long_report("FF 01 00", "00 C3 00 53")),
                                        show(long_report("FF 01 10", "FF FD 01 04")),
                                        show(long_report("FF 01 00", "00 53")),
                                        show(long_report("FF 01 00", ""))}));
}

}  // namespace
}  // namespace quilmet::platform::sim::hidpp
