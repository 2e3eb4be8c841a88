/*
 * Checks how HID++ messages become report bytes and come back, and how a mutex reacts when an
 * exception leaves its lock. The message tests build a short or long message and look at its
 * frame; the first also reads the frame back with from_report(). The lock test shares nothing with
 * them.
 */
#include "quilmet/hidpp/message.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quilmet::hidpp {
namespace {

TEST(HidppMessage, FramesShortAndLong) {
    std::array<std::uint8_t, 3> p{0xA, 0xB, 0xC};
    auto s = HidppMessage::make_short(0x01, 0x02, 0x1A, p);
    auto r = s.frame();
    EXPECT_EQ(std::vector<std::uint8_t>(r.span().begin(), r.span().end()),
              (std::vector<std::uint8_t>{0x10, 0x01, 0x02, 0x1A, 0xA, 0xB, 0xC}));
    auto l = HidppMessage::make_long(0xFF, 0x83, 0xB5, p);
    auto lr = l.frame();
    // Twenty bytes are the report id, three header bytes and sixteen parameters, of which p fills
    // three.
    ASSERT_EQ(lr.len, 20u);
    EXPECT_EQ(lr.bytes[0], 0x11);
    EXPECT_EQ(lr.bytes[4], 0xA);
    EXPECT_EQ(lr.bytes[19], 0);
    EXPECT_EQ(HidppMessage::from_report(lr.span()), l);
    EXPECT_EQ(HidppMessage::from_report(r.span()), s);
}

TEST(HidppMessage, WidenedKeepsTheBytesAndZeroFills) {
    std::array<std::uint8_t, 3> p{1, 2, 3};
    auto w = HidppMessage::make_short(0x01, 0x02, 0x1A, p).widened();
    auto r = w.frame();
    ASSERT_EQ(r.len, 20u);
    EXPECT_EQ(r.bytes[0], 0x11);
    EXPECT_EQ(r.bytes[6], 3);
    for (std::size_t i = 7; i < 20; ++i) EXPECT_EQ(r.bytes[i], 0) << i;
    EXPECT_EQ(w.header(), (Header{0x01, 0x02, 0x1A}));
    // Form is part of the value.
    EXPECT_NE(w, HidppMessage::make_short(0x01, 0x02, 0x1A, p));
}

}  // namespace
}  // namespace quilmet::hidpp

#include <stdexcept>

#include "quilmet/hidpp/sync.hpp"

namespace quilmet::hidpp {
namespace {

TEST(StackLockDeathTest, LockLeftByAnExceptionIsPoisoned) {
    // In this style the child process runs the test again from its start, so it poisons its own
    // mutex before reaching the lock that must die.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Mutex m;
    try {
        auto g = lock(m);
        throw std::runtime_error("half-updated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(m.poisoned());
    EXPECT_DEATH({ auto g = lock(m); }, "");
    Mutex fine;
    { auto g = lock(fine); }
    EXPECT_FALSE(fine.poisoned());
}

}  // namespace
}  // namespace quilmet::hidpp
