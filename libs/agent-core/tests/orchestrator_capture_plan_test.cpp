// The capture plans built from the device list and the configuration: which controls each
// device's session diverts, the keyboard's keys and their hand-over, and publication.

#include <gtest/gtest.h>

#include "quilmet/agent-core/orchestrator/capture_plan.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::agent_core::orchestrator {
namespace {

using core::binding::ActionKind;
using core::binding::Binding;
using core::binding::Button;
using core::binding::ButtonKind;
using core::binding::GestureDirection;
using core::binding::GestureTable;
using core::hid::DeviceRoute;

DeviceEntry device(std::string key, std::string serial, std::uint8_t slot, core::config::DeviceKind kind) {
    DeviceEntry e;
    e.config_key = std::move(key);
    e.serial = std::move(serial);
    e.route = DeviceRoute::Bolt{"R", slot};
    e.online = true;
    e.kind = kind;
    e.slot = slot;
    return e;
}

// Has only a Left swipe, enough to make a binding a gesture binding.
const GestureTable kSwipes{{GestureDirection::Left, ActionKind::PrevTab}};

class CapturePlanTest : public ::testing::Test {
protected:
    CapturePlan build(bool hook_active = false, std::uint64_t generation = 7) {
        const CapturePlanInputs inputs{config, devices, app, hook_active, generation};
        // The keyboard's keys are worked out first because the plan needs them: a control taken as
        // a key must be left out of the same device's capture entry.
        return build_capture_plan(inputs, check_key_bindings_divertable(inputs));
    }
    const CapturePlanEntry& mouse_entry(const CapturePlan& plan) {
        EXPECT_FALSE(plan.empty());
        // The reference points into the plan passed in. With a temporary from build(), use it
        // within the same expression or copy the entry, as the tests do with auto.
        return plan.front();
    }
    std::vector<std::uint16_t> cids(const std::vector<ControlButton>& list) {
        std::vector<std::uint16_t> out;
        for (const auto& c : list) out.push_back(c.first);
        return out;
    }

    core::config::Config config;
    std::vector<DeviceEntry> devices{device("serial:m1", "M1", 1, core::config::DeviceKind::Mouse)};
    AppContext app;
};

// With nothing configured, the gesture button 0x00C3 goes through the gesture list and the haptic
// panel 0x01A0 through the diverted one. The default wheel sensitivity of 14 does not divert the
// thumb wheel.
TEST_F(CapturePlanTest, ADefaultMouseDivertsItsGestureButtonAndHapticPanelOnly) {
    const auto plan = build();
    ASSERT_EQ(plan.size(), 1U);
    const auto& e = plan[0];
    EXPECT_EQ(e.key, "serial:m1");
    EXPECT_EQ(e.device_key, "serial:m1");
    EXPECT_EQ(e.generation, 7U);
    EXPECT_EQ(e.capture.gesture_cids, (std::vector<std::uint16_t>{0x00C3}));
    EXPECT_EQ(e.capture.diverted_controls, (std::vector<ControlButton>{{0x01A0, ButtonKind::HapticPanel}}));
    EXPECT_TRUE(e.capture.native_gesture_controls.empty());
    EXPECT_FALSE(e.capture.divert_thumbwheel);
    EXPECT_EQ(e.thumbwheel_sensitivity, 14);
    // GestureButton's default swipes, completed.
    EXPECT_EQ(e.gesture_tables.at(ButtonKind::GestureButton).at(GestureDirection::Click), ActionKind::AppExpose);
    EXPECT_EQ(e.gesture_tables.size(), 1U);
}

// An entry needs a device that is online, enabled and routed, and not a raw HID light. Of the six
// devices here, only the fixture's mouse and the one on slot 5 pass.
TEST_F(CapturePlanTest, WhoGetsAnEntry) {
    devices.push_back(device("serial:off", "OFF", 2, core::config::DeviceKind::Mouse));
    devices.back().online = false;
    devices.push_back(device("serial:dis", "DIS", 3, core::config::DeviceKind::Mouse));
    config.devices["serial:dis"].enabled = false;
    devices.push_back(device("serial:none", "NONE", 4, core::config::DeviceKind::Mouse));
    devices.back().route.reset();
    // No serial and no unit id: named by its slot route.
    devices.push_back(device("receiver:r:slot:5", "", 5, core::config::DeviceKind::Mouse));
    // A light on its raw HID interface has nothing to capture.
    devices.push_back(device("serial:light", "LIGHT", 0, core::config::DeviceKind::Light));
    devices.back().route = DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:light"};
    const auto plan = build();
    ASSERT_EQ(plan.size(), 2U);
    // Having no serial does not keep a device out; its configuration key names the entry as it
    // stands.
    EXPECT_EQ(plan[1].key, "receiver:r:slot:5");
}

TEST_F(CapturePlanTest, BackBoundToAnActionIsDivertedOnlyWhileMouseEventsAreCaptured) {
    config.devices["serial:m1"].bindings[ButtonKind::Back] = Binding::single(ActionKind::Copy);
    // One Back binding expands to four control ids, since Back stands for 0x0053, 0x00BD, 0x00CE
    // and 0x00DB. The haptic panel's 0x01A0 is there without any binding.
    EXPECT_EQ(cids(mouse_entry(build()).capture.diverted_controls),
              (std::vector<std::uint16_t>{0x0053, 0x00BD, 0x00CE, 0x00DB, 0x01A0}));
    config.app_settings.capture_mouse_events = false;
    // Turning mouse capture off removes the four Back ids and leaves the haptic panel, which does
    // not depend on that setting.
    EXPECT_EQ(cids(mouse_entry(build()).capture.diverted_controls), (std::vector<std::uint16_t>{0x01A0}));
}

TEST_F(CapturePlanTest, BackGesturesRideRawXyOnlyWhileTheHookRuns) {
    auto& m = config.devices["serial:m1"];
    m.bindings[ButtonKind::Back] = Binding::gestures(kSwipes);
    m.bindings[ButtonKind::DpiToggle] = Binding::gestures(kSwipes);
    const auto running = mouse_entry(build(true));
    // Back's four ids come first, then the three of DpiToggle. A control in the native gesture
    // list is not repeated among the diverted ones.
    EXPECT_EQ(cids(running.capture.native_gesture_controls),
              (std::vector<std::uint16_t>{0x0053, 0x00BD, 0x00CE, 0x00DB, 0x00C4, 0x00ED, 0x00FD}));
    EXPECT_EQ(cids(running.capture.diverted_controls), (std::vector<std::uint16_t>{0x01A0}));
    EXPECT_TRUE(running.native_gesture_tables.contains(ButtonKind::Back));
    const auto idle = mouse_entry(build(false));
    // Without the hook, Back's ids are in neither list, so Back is not captured at all, while
    // DpiToggle's gestures do not need the hook and stay.
    EXPECT_EQ(cids(idle.capture.native_gesture_controls), (std::vector<std::uint16_t>{0x00C4, 0x00ED, 0x00FD}));
    EXPECT_EQ(cids(idle.capture.diverted_controls), (std::vector<std::uint16_t>{0x01A0}));
}

TEST_F(CapturePlanTest, TheThumbWheelIsDivertedByABindingOrASensitivity) {
    EXPECT_FALSE(mouse_entry(build()).capture.divert_thumbwheel);
    // A sensitivity of 20 differs from the default 14, and that alone diverts the wheel, with no
    // binding present.
    config.devices["serial:m1"].thumbwheel_sensitivity = core::hid::validate_thumbwheel_sensitivity(20).value();
    auto sensitive = mouse_entry(build());
    EXPECT_TRUE(sensitive.capture.divert_thumbwheel);
    EXPECT_EQ(sensitive.thumbwheel_sensitivity, 20);
    // Cleared before the binding is added, so the last check rests on the binding alone.
    config.devices["serial:m1"].thumbwheel_sensitivity.reset();
    config.devices["serial:m1"].bindings[ButtonKind::ThumbwheelScrollUp] = Binding::single(ActionKind::VolumeUp);
    EXPECT_TRUE(mouse_entry(build()).capture.divert_thumbwheel);
}

TEST_F(CapturePlanTest, KeyboardKeysAndTheirHandOver) {
    devices.push_back(device("serial:k1", "K1", 2, core::config::DeviceKind::Keyboard));
    auto& k = config.devices["serial:k1"];
    // Back covers 0x0053 as well, the control bound as a key on the next line. Both want the same
    // control, and this clash is what the hand-over settles.
    k.bindings[ButtonKind::Back] = Binding::single(ActionKind::Copy);
    k.bindings[Button::control(0x0053)] = Binding::single(ActionKind::Paste);
    // 0x00D1 is refused as a key and logged, whereas 0x00D5 below drops out without that warning
    // because its action does nothing.
    k.bindings[Button::control(0x00D1)] = Binding::single(ActionKind::Paste);
    k.bindings[Button::control(0x00D5)] = Binding::single(ActionKind::None);  // does nothing: not a key
    quilmet::testing::LogCapture logs;
    // The inputs refer to config and devices instead of copying them: the checks at the end change
    // the devices and reuse this same object.
    const CapturePlanInputs inputs{config, devices, app, false, 1};
    auto keyboard = check_key_bindings_divertable(inputs);
    ASSERT_TRUE(keyboard);
    EXPECT_EQ(keyboard->key, "serial:k1");
    // Only explicit control bindings become keys. Back does not, though it contains the same id.
    EXPECT_EQ(keyboard->keys, (std::map<std::uint16_t, Button>{{0x0053, Button::control(0x0053)}}));
    auto reserved = logs.find("binding names a control Quilmet never diverts as a key — left native",
                              kOrchestratorTarget);
    ASSERT_EQ(reserved.size(), 1U);
    EXPECT_EQ(*reserved[0].field("cid"), "0x00d1");
    EXPECT_EQ(*reserved[0].field("key"), "serial:k1");

    const auto plan = build_capture_plan(inputs, keyboard);
    ASSERT_EQ(plan.size(), 2U);
    // Back would divert four controls, but 0x0053 now belongs to the keyboard session, so three
    // remain beside the haptic panel. That one removal is the released count of 1 in the log
    // below.
    EXPECT_EQ(cids(plan[1].capture.diverted_controls), (std::vector<std::uint16_t>{0x00BD, 0x00CE, 0x00DB, 0x01A0}));
    EXPECT_EQ(cids(plan[0].capture.diverted_controls), (std::vector<std::uint16_t>{0x01A0}));  // another route
    auto released = logs.find("controls left to the keyboard session", kOrchestratorTarget);
    ASSERT_EQ(released.size(), 1U);
    EXPECT_EQ(*released[0].field("released"), "1");
    EXPECT_EQ(*released[0].field("route"), "slot 2 on receiver R");

    // An offline keyboard is chosen only when no keyboard is online.
    devices.back().online = false;
    devices.push_back(device("serial:k2", "K2", 3, core::config::DeviceKind::Keyboard));
    config.devices["serial:k2"].bindings[Button::control(0x00E0)] = Binding::single(ActionKind::Copy);
    // "serial:k1" comes earlier in the list but is offline, so the online keyboard wins.
    EXPECT_EQ(check_key_bindings_divertable(inputs)->key, "serial:k2");
    devices.back().online = false;
    // With both offline the choice falls back to the first in the list that has keys.
    EXPECT_EQ(check_key_bindings_divertable(inputs)->key, "serial:k1");
}

TEST_F(CapturePlanTest, PublishedOnlyWhenItChanged) {
    auto [tx, rx] = runtime::watch(CapturePlan{});
    // Marks the initial empty plan as seen, so that the first has_changed() answers for the
    // publish alone.
    rx.borrow_and_update();
    publish_capture_plan(CapturePlanInputs{config, devices, app, false, 1}, tx);
    EXPECT_TRUE(rx.has_changed());
    rx.borrow_and_update();
    publish_capture_plan(CapturePlanInputs{config, devices, app, false, 1}, tx);
    EXPECT_FALSE(rx.has_changed());
    // Nothing but the generation differs from the last plan, and that is enough to publish,
    // because each entry carries it.
    publish_capture_plan(CapturePlanInputs{config, devices, app, false, 2}, tx);
    EXPECT_TRUE(rx.has_changed());
    EXPECT_EQ(rx.borrow_and_update()->front().generation, 2U);
}

}  // namespace
}  // namespace quilmet::agent_core::orchestrator
