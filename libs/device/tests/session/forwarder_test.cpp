// The capture forwarder fed reports by hand: what each notification sends, in which order.

#include <gtest/gtest.h>

#include "quilmet/device/session/forwarder.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::device {
namespace {

using core::binding::ButtonKind;

// Feeds hand-made HID++ messages to a forwarder and reads what it puts in its queue, with neither
// a device nor a session behind it. A test calls make with its controls, then sends reports
// through pressed or wheel, and sent drains the queue so that the next check sees new inputs only.
// The forwarder works out presses and releases by comparing a report with the shared state left by
// the previous one, so the order of reports within a test matters.
constexpr std::uint8_t kDev = 2;
constexpr std::uint8_t kReprog = 5;
constexpr std::uint8_t kWheel = 9;

class Forwarding : public ::testing::Test {
protected:
    // Overwrites the three indexes, so a test's config need list just controls. The queue is new
    // on each call, while the state and the counter are those of the fixture.
    void make(CaptureForwarderConfig config) {
        config.device_index = kDev;
        config.reprog_controls_index = kReprog;
        config.thumbwheel_index = kWheel;
        auto [tx, rx] = runtime::unbounded_channel<CaptureInput>();
        inputs.emplace(std::move(rx));
        forwarder = std::make_unique<CaptureForwarder>(std::move(config), state, std::move(tx), counter, clock);
    }
    // A report names the controls held at that moment, not changes: an id missing from the next
    // report means released, and an empty list releases everything. Ids are packed as big-endian
    // pairs, so 0x00C3 and 0x0052 give 00 C3 00 52 and zeros. The 16 bytes hold at most eight ids.
    void pressed(std::vector<std::uint16_t> cids) {
        std::array<std::uint8_t, 16> p{};
        for (std::size_t i = 0; i < cids.size(); ++i) {
            p[2 * i] = static_cast<std::uint8_t>(cids[i] >> 8);
            p[2 * i + 1] = static_cast<std::uint8_t>(cids[i] & 0xFF);
        }
        // The last two header fields, function and software id, are zero as in an event sent by
        // the device. The false says that the message did not answer a pending request.
        forwarder->forward_capture_input(hidpp::V20Message::make_long({kDev, kReprog, 0, 0}, p).to_hidpp(), false);
    }
    // Rotation goes out as big-endian two's complement, so -3 becomes FF FD. A short report has
    // room for three payload bytes, so status and flags are dropped there.
    void wheel(std::int16_t rotation, std::uint8_t status, std::uint8_t flags, bool long_report = true) {
        const auto r = static_cast<std::uint16_t>(rotation);
        const auto hi = static_cast<std::uint8_t>(r >> 8), lo = static_cast<std::uint8_t>(r & 0xFF);
        auto m = long_report ? hidpp::V20Message::make_long({kDev, kWheel, 0, 0}, {hi, lo, 0, 0, status, flags})
                             : hidpp::V20Message::make_short({kDev, kWheel, 0, 0}, {hi, lo, 0});
        forwarder->forward_capture_input(m.to_hidpp(), false);
    }
    std::vector<CaptureInput> sent() {
        std::vector<CaptureInput> out;
        while (auto v = inputs->try_recv()) out.push_back(*v);
        return out;
    }

    quilmet::testing::ManualClock clock;
    std::shared_ptr<SharedForwarderState> state = std::make_shared<SharedForwarderState>();
    std::shared_ptr<DeliveryCounter> counter = std::make_shared<DeliveryCounter>();
    std::optional<CaptureInputReceiver> inputs;
    std::unique_ptr<CaptureForwarder> forwarder;
};

TEST_F(Forwarding, OneReportSendsInAFixedOrder) {
    CaptureForwarderConfig c;
    c.gesture_sources = {0x00C3, 0x0050};  // 0x0050 can never start a gesture
    c.gesture_buttons = {{0x0053, ButtonKind::Back}};
    c.dpi_buttons = {0x00ED, 0x00FD};
    c.buttons = {{0x0052, ButtonKind::MiddleClick}, {0x0056, ButtonKind::Forward}};
    make(std::move(c));

    // Both controls are new, and the gesture source is sent ahead of the plain button.
    pressed({0x00C3, 0x0052});
    EXPECT_EQ(sent(), (std::vector{CaptureInput::press(ButtonKind::GestureButton), CaptureInput::press(ButtonKind::MiddleClick)}));
    pressed({0x0052});  // the gesture source goes without movement: a click, then its release
    EXPECT_EQ(sent(), (std::vector{CaptureInput::gesture(core::binding::GestureDirection::Click, ButtonKind::GestureButton),
                                   CaptureInput::release(ButtonKind::GestureButton)}));
    // 0x0052 was held in the report before, so it gives no second press. The new ones come out as
    // gesture button, DPI toggle, plain button.
    pressed({0x0053, 0x00ED, 0x0056, 0x0052});
    EXPECT_EQ(sent(), (std::vector{CaptureInput::press(ButtonKind::Back), CaptureInput::press(ButtonKind::DpiToggle),
                                   CaptureInput::press(ButtonKind::Forward)}));
    // The DPI controls share one toggle. 0x00ED goes while 0x00FD arrives, so neither a release
    // nor a new press is sent for it.
    pressed({0x00FD});  // the other DPI control keeps the toggle down
    const auto released = sent();
    EXPECT_EQ(released.size(), 4u);  // Back's click and release, then the two plain releases
    EXPECT_EQ(released[1], CaptureInput::release(ButtonKind::Back));
    // Plain releases follow the order in the config, 0x0052 before 0x0056, although the report
    // that held them named them the other way round.
    EXPECT_EQ(released[2], CaptureInput::release(ButtonKind::MiddleClick));
    EXPECT_EQ(released[3], CaptureInput::release(ButtonKind::Forward));
    pressed({});
    EXPECT_EQ(sent(), std::vector{CaptureInput::release(ButtonKind::DpiToggle)});

    pressed({0x0050});
    EXPECT_TRUE(sent().empty());
}

TEST_F(Forwarding, ThumbWheelNotifications) {
    // No controls are configured: the wheel is recognised by its feature index. Without wheel info
    // in the config both resolutions are sent as 0.
    make({});
    struct Case {
        const char* name;
        std::int16_t rotation;
        std::uint8_t status;
        std::uint8_t flags;
        bool long_report;
        std::vector<CaptureInput> expected;
    };
    const auto tap = CaptureInput::pulse(ButtonKind::Thumbwheel);
    // A turn wins over a tap, as the first row has the tap bit 0x08 set and still sends a rotation
    // alone. Without a turn, status 1 and 3 belong to a rotation and suppress the tap.
    const std::vector<Case> cases = {
        {"rotation, resolutions unknown", -3, 1, 0x08, true, {CaptureInput::thumb_wheel(-3, 0, 0)}},
        {"rotation start without a turn", 0, 1, 0x00, true, {}},
        {"rotation end with a tap bit", 0, 3, 0x08, true, {}},
        {"a tap", 0, 0, 0x08, true, {tap}},
        {"a tap with an unlisted status", 0, 7, 0x08, true, {tap}},
        {"touch only", 0, 0, 0x02, true, {}},
        {"a short report turns", 5, 0, 0, false, {CaptureInput::thumb_wheel(5, 0, 0)}},
        {"a short report never taps", 0, 0, 0, false, {}},
    };
    for (const auto& c : cases) {
        wheel(c.rotation, c.status, c.flags, c.long_report);
        EXPECT_EQ(sent(), c.expected) << c.name;
    }
}

TEST_F(Forwarding, RepliesAndForeignReportsOnlyCount) {
    CaptureForwarderConfig c;
    c.buttons = {{0x0052, ButtonKind::MiddleClick}};
    make(std::move(c));
    // This payload would press 0x0052. Each message below differs from a real event in one way: it
    // answers a request, carries software id 3, or comes from device index 1.
    std::array<std::uint8_t, 16> p{0x00, 0x52};
    forwarder->forward_capture_input(hidpp::V20Message::make_long({kDev, kReprog, 0, 0}, p).to_hidpp(), true);
    forwarder->forward_capture_input(hidpp::V20Message::make_long({kDev, kReprog, 0, 3}, p).to_hidpp(), false);
    forwarder->forward_capture_input(hidpp::V20Message::make_long({1, kReprog, 0, 0}, p).to_hidpp(), false);
    // Counting happens before the filtering, so any message delivered shows up in the count, even
    // one that sends no input.
    EXPECT_EQ(counter->count(), 3u);
    EXPECT_TRUE(sent().empty());
}

TEST_F(Forwarding, AClosedQueueStillUpdatesTheState) {
    CaptureForwarderConfig c;
    c.dpi_buttons = {0x00ED};
    c.buttons = {{0x0052, ButtonKind::MiddleClick}};
    make(std::move(c));
    // Dropping the receiver closes the queue, so sends from here on cannot arrive.
    inputs.reset();
    pressed({0x00ED, 0x0052});
    // The held controls must be tracked even when nobody takes the inputs, as others read this
    // shared state.
    state->with([](ForwarderState& s) {
        EXPECT_TRUE(s.dpi_toggle_held);
        EXPECT_EQ(s.pressed_plain_controls, std::vector<std::uint16_t>{0x0052});
    });
}

}  // namespace
}  // namespace quilmet::device
