// Keyboard key capture sessions against a simulated keyboard on its channel: which keys are
// diverted and in which order, the inputs that come out, re-diverting after a reconnection, the
// failures of the setup and the restore at the end.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "capture_session_fixture.hpp"
#include "quilmet/device/session/keyboard.hpp"

namespace quilmet::device {
namespace {

using core::binding::ButtonKind;
using testing::kDirect;
namespace sim = testing::sim;

// Runs whole capture sessions and checks both what they write to the device and what they put in
// the input queue. The fixture opens the device, enters its channel in the route table and spawns
// the session as a coroutine. The test then runs the context and moves the manual clock itself.
// The node's request log grows until it is cleared, so a test clears it before a phase it checks
// alone.
const core::hid::DeviceRoute kRoute = core::hid::DeviceRoute::Direct{0x046D, 0xC548};

// The control table is not in id order, so the ascending order seen in the requests does not come
// from the device. 0x00C8 has 0x00 where the others have 0x20, and the session reports it as not
// divertable.
sim::DeviceSpec keyboard(bool reprog = true) {
    sim::DeviceSpec k;
    if (reprog) k.features.push_back({sim::feature::kReprogControls5, 0, 6});
    k.features.push_back({sim::feature::kWirelessDeviceStatus, 0, 0});
    k.controls = {{0x00D2, 0, 0x20, 0, 0, 0, 0}, {0x00CA, 0, 0x20, 0, 0, 0, 0}, {0x00C7, 0, 0x20, 0, 0, 0, 0},
                  {0x00C8, 0, 0x00, 0, 0, 0, 0}, {0x00C9, 0, 0x20, 0, 0, 0, 0}};
    return k;
}

class KeyboardSession : public testing::CaptureSessionTest {
protected:
    void start(sim::DeviceSpec spec, KeyboardKeyMap keys) {
        open_direct(std::move(spec));
        reprog = index_of(sim::feature::kReprogControls5);
        table->upsert_channel_routes("node", {kRoute}, channel);
        session = quilmet::testing::spawn(
            ctx, run_keyboard_key_capture_session(kRoute, make_inputs(), make_resources(), std::move(keys)));
    }
    bool active_logged() { return logs.contains("keyboard key capture active", kKeyboardSessionTarget); }
    // The control ids of the 0x1B04 requests of one function, in the order sent (byte 6 = the
    // first flags byte of a write).
    std::vector<std::uint16_t> requests_of(std::uint8_t function, std::optional<std::uint8_t> flags = {}) {
        std::vector<std::uint16_t> out;
        for (const auto& r : node->requests()) {
            // Byte 2 is the feature index and the high half of byte 3 the function; the shift
            // drops the software id. The control id follows high byte first: 0x00 and 0xCA give
            // 0x00CA.
            if (r.bytes[2] != reprog || (r.bytes[3] >> 4) != function) continue;
            if (flags && r.bytes[6] != *flags) continue;
            out.push_back(static_cast<std::uint16_t>(r.bytes[4] << 8 | r.bytes[5]));
        }
        return out;
    }

    std::uint8_t reprog = 0;
};

const Button kA = Button::control(0x00C7);
const Button kB = ButtonKind::Back;

TEST_F(KeyboardSession, DivertsTheBoundKeysForwardsThemAndGivesThemBack) {
    // Two of the four keys stay native, 0x00D2 as reserved and 0x00C8 as not divertable. That
    // leaves 0x00C7 and 0x00CA, hence the count of 2 below.
    start(keyboard(), {{0x00CA, kB}, {0x00D2, Button::control(0x00D2)}, {0x00C8, kA}, {0x00C7, kA}});
    ASSERT_TRUE(run_until([&] { return active_logged(); }));
    const auto active_line = logs.find("keyboard key capture active").at(0);
    EXPECT_EQ(*active_line.field("keys"), "2");
    EXPECT_EQ(*active_line.field("wake_rearm"), "true");
    ASSERT_EQ(logs.count("reserved control requested as a keyboard key — left native"), 1u);
    EXPECT_EQ(*logs.find("reserved control requested as a keyboard key — left native").at(0).field("cid"), "0x00d2");
    ASSERT_EQ(logs.count("bound key not divertable on this keyboard — left native", kKeyboardSessionTarget), 1u);
    EXPECT_EQ(*logs.find("bound key not divertable on this keyboard — left native").at(0).field("cid"), "0x00c8");
    // Read, then divert (0x23: divert on, raw XY off), one key after the other in id order.
    EXPECT_EQ(requests_of(2), (std::vector<std::uint16_t>{0x00C7, 0x00CA}));
    EXPECT_EQ(requests_of(3, 0x23), (std::vector<std::uint16_t>{0x00C7, 0x00CA}));
    EXPECT_TRUE(diverted(0x00C7) && diverted(0x00CA) && !diverted(0x00D2));

    node->press_control(kDirect, 0x00CA);
    EXPECT_EQ(take_inputs(1), std::vector{CaptureInput::press(kB)});
    node->press_control(kDirect, 0x00C7);
    EXPECT_EQ(take_inputs(1), std::vector{CaptureInput::press(kA)});
    node->release_control(kDirect, 0x00CA);
    EXPECT_EQ(take_inputs(1), std::vector{CaptureInput::release(kB)});

    // A reconnection re-diverts each key once; a failing one does not stop the next. The held
    // key gets no release of its own.
    settle();
    node->clear_requests();
    // The fault matches only a write that starts 00 C7 23, and only once, so the 0x22 write for
    // the same key still succeeds at the end.
    node->add_fault({.key = sim::RequestKey::feature(kDirect, reprog, 3, std::array<std::uint8_t, 3>{0x00, 0xC7, 0x23}),
                     .times = 1, .error_code = 4});
    ASSERT_TRUE(node->power_cycle(kDirect));
    ASSERT_TRUE(run_until([&] { return logs.contains("device reconnected — re-arming capture"); }));
    // The session has to be waiting in its pause before the clock moves, or the advance would not
    // count towards it.
    settle();
    clock.advance(kReconnectionPause);
    ASSERT_TRUE(run_until([&] { return diverted(0x00CA); }));
    settle();
    EXPECT_EQ(requests_of(3, 0x23), (std::vector<std::uint16_t>{0x00C7, 0x00CA}));
    const auto failed = logs.find("re-divert after wake failed — key stays native until next wake");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(*failed[0].field("cid"), "0x00c7");
    EXPECT_TRUE(inputs->try_recv().error() == runtime::TryRecvError::Empty);

    node->clear_requests();
    // Dropping the sender stops the session, just as sending a value does in the last test.
    stop.reset();
    auto result = finish();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
    // 0x22 is 0x23 with the lowest bit clear, which turns divert off. 0x00C7 is written too,
    // although its re-divert failed.
    EXPECT_EQ(requests_of(3, 0x22), (std::vector<std::uint16_t>{0x00C7, 0x00CA}));
    EXPECT_FALSE(diverted(0x00CA));
    const auto stopped = logs.find("capture stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(*stopped[0].field("capture"), "keyboard key");
    EXPECT_EQ(channel->listeners()->size(), 0u);
}

TEST_F(KeyboardSession, AKeyboardWithoutReprogrammableControlsIsAnError) {
    start(keyboard(false), {{0x00C7, kA}});
    auto result = finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(fmt::format("{}", result.error().error), "HID++ protocol error: keyboard exposes no 0x1b04 reprog controls");
    EXPECT_FALSE(result.error().pending);
    // The root sits at index 0 and answers feature lookups, so any other index would mean the
    // session went on without the feature.
    for (const auto& r : node->requests()) EXPECT_EQ(r.bytes[2], 0) << "only the root was asked";
}

TEST_F(KeyboardSession, AFailedDivertRestoresTheRecordedKeys) {
    open_direct(keyboard());
    const auto index = index_of(sim::feature::kReprogControls5);
    channel.reset();
    start(keyboard(), {{0x00C7, kA}, {0x00C9, kB}, {0x00CA, kB}});
    // The fault goes on the node that start opened, which replaced the first one, and has to be
    // set before the session reaches this write.
    node->add_fault({.key = sim::RequestKey::feature(kDirect, index, 3, std::array<std::uint8_t, 3>{0x00, 0xC9, 0x23}),
                     .times = 1, .error_code = 4});
    auto result = finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(fmt::format("{}", result.error().error), "HID++ protocol error: Feature(HwError)");
    EXPECT_FALSE(result.error().pending);
    EXPECT_EQ(requests_of(2), (std::vector<std::uint16_t>{0x00C7, 0x00C9}));  // the third is never read
    // 0x00C9 is written back although its own divert was refused: a key that has been read is
    // already part of the restore. 0x00CA was not, so it gets no write.
    EXPECT_EQ(requests_of(3, 0x22), (std::vector<std::uint16_t>{0x00C7, 0x00C9}));
    EXPECT_FALSE(diverted(0x00C7) || diverted(0x00C9) || diverted(0x00CA));
    EXPECT_FALSE(logs.contains("keyboard key capture active"));
}

TEST_F(KeyboardSession, ASessionWithNothingToDivertRunsUntilStopped) {
    // 0x00C8 is listed by the keyboard but not divertable, and 0x0050 is not listed at all;
    // neither ends the session with an error.
    start(keyboard(), {{0x00C8, kA}, {0x0050, kB}});
    ASSERT_TRUE(run_until([&] { return active_logged(); }));
    EXPECT_EQ(*logs.find("keyboard key capture active").at(0).field("keys"), "0");
    settle();
    // Hours of silence: no probe, no end.
    clock.advance(std::chrono::hours(3));
    settle();
    EXPECT_FALSE(session.ready());
    // Cleared so that the empty log at the end covers the stop alone: no key was diverted, so none
    // is written back.
    node->clear_requests();
    EXPECT_TRUE(std::move(*stop).send(std::monostate{}));
    stop.reset();
    auto result = finish();
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->has_value());
    EXPECT_TRUE(node->requests().empty());
}

}  // namespace
}  // namespace quilmet::device
