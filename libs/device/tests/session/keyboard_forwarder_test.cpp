// The keyboard key forwarder fed reports by hand: which presses and releases each
// diverted-keys notification gives, and which reports it ignores.

#include <gtest/gtest.h>

#include "quilmet/device/session/keyboard.hpp"

namespace quilmet::device {
namespace {

using core::binding::ButtonKind;

constexpr std::uint8_t kDev = 3;
constexpr std::uint8_t kReprog = 7;

const Button kC7 = Button::control(0x00C7);
const Button kC8 = Button::control(0x00C8);
const Button kC9 = ButtonKind::Back;

hidpp::HidppMessage keys_down(std::vector<std::uint16_t> cids, hidpp::V20Header header = {kDev, kReprog, 0, 0}) {
    std::array<std::uint8_t, 16> p{};
    for (std::size_t i = 0; i < cids.size(); ++i) {
        p[2 * i] = static_cast<std::uint8_t>(cids[i] >> 8);
        p[2 * i + 1] = static_cast<std::uint8_t>(cids[i] & 0xFF);
    }
    return hidpp::V20Message::make_long(header, p).to_hidpp();
}

class KeyboardForwarding : public ::testing::Test {
protected:
    void make(KeyboardKeyMap keys = {{0x00C7, kC7}, {0x00C8, kC8}, {0x00C9, kC9}}) {
        auto [tx, rx] = runtime::unbounded_channel<CaptureInput>();
        inputs.emplace(std::move(rx));
        forwarder = std::make_unique<KeyboardKeyForwarder>(std::move(tx), std::move(keys), kDev, kReprog);
    }
    std::vector<CaptureInput> feed(std::vector<std::uint16_t> cids) {
        forwarder->forward_keyboard_key_input(keys_down(std::move(cids)), false);
        return sent();
    }
    std::vector<CaptureInput> sent() {
        std::vector<CaptureInput> out;
        while (auto v = inputs->try_recv()) out.push_back(*v);
        return out;
    }

    std::optional<CaptureInputReceiver> inputs;
    std::unique_ptr<KeyboardKeyForwarder> forwarder;
};

TEST_F(KeyboardForwarding, EachReportGivesTheChangesInControlIdOrder) {
    make();
    using In = CaptureInput;
    struct Step {
        std::vector<std::uint16_t> down;
        std::vector<CaptureInput> expected;
    };
    const std::vector<Step> steps{
        // The first report presses every bound key it lists, whatever the slot order.
        {{0x00C9, 0x00C7}, {In::press(kC7), In::press(kC9)}},
        {{0x00C7, 0x00C9}, {}},  // held keys repeated: nothing
        // A release of 0x00C7 and a press of 0x00C8 come in control-id order.
        {{0x00C8, 0x00C9}, {In::release(kC7), In::press(kC8)}},
        {{0x00C8, 0x00C8, 0x0051, 0x00C9}, {}},  // an unbound id and a doubled slot add nothing
        {{}, {In::release(kC8), In::release(kC9)}},  // all slots empty: every held key comes up
        {{}, {}},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(feed(steps[i].down), steps[i].expected) << "step " << i;
}

TEST_F(KeyboardForwarding, ReportsThatAreNotThisKeyboardsKeysAreIgnored) {
    make();
    struct Case {
        const char* name;
        hidpp::HidppMessage message;
        bool matched;
    };
    const std::vector<Case> cases{
        {"reply", keys_down({0x00C7}), true},
        {"other device", keys_down({0x00C7}, {kDev + 1, kReprog, 0, 0}), false},
        {"other feature", keys_down({0x00C7}, {kDev, kReprog + 1, 0, 0}), false},
        {"software id", keys_down({0x00C7}, {kDev, kReprog, 0, 1}), false},
        {"raw movement", keys_down({0x00C7}, {kDev, kReprog, 1, 0}), false},
        {"analytics", keys_down({0x00C7}, {kDev, kReprog, 2, 0}), false},
    };
    for (const auto& c : cases) {
        forwarder->forward_keyboard_key_input(c.message, c.matched);
        EXPECT_TRUE(sent().empty()) << c.name;
    }
    // None of them marked the key held: the real press still comes through.
    EXPECT_EQ(feed({0x00C7}), std::vector{CaptureInput::press(kC7)});
}

TEST_F(KeyboardForwarding, AClosedQueueStillTracksTheKeys) {
    make();
    inputs.reset();
    forwarder->forward_keyboard_key_input(keys_down({0x00C7, 0x00C9}), false);
    EXPECT_EQ(forwarder->held_keys(), (std::set<std::uint16_t>{0x00C7, 0x00C9}));
    forwarder->forward_keyboard_key_input(keys_down({0x00C9}), false);
    EXPECT_EQ(forwarder->held_keys(), (std::set<std::uint16_t>{0x00C9}));
    forwarder->forward_keyboard_key_input(keys_down({}), false);
    EXPECT_TRUE(forwarder->held_keys().empty());
}

TEST_F(KeyboardForwarding, AnEmptyKeyMapSendsNothing) {
    make({});
    EXPECT_TRUE(feed({0x00C7, 0x00C8}).empty());
    EXPECT_TRUE(feed({}).empty());
}

}  // namespace
}  // namespace quilmet::device
