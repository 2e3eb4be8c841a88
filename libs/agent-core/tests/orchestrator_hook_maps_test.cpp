// The hook maps: defaults, a device's bindings for the application that applies, the gesture
// buttons the hook handles itself, and the cell's rebuild.

#include <gtest/gtest.h>

#include "quilmet/agent-core/orchestrator/devices.hpp"
#include "quilmet/agent-core/orchestrator/hook_maps.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::agent_core::orchestrator {
namespace {

using core::binding::Action;
using core::binding::ActionKind;
using core::binding::Binding;
using core::binding::Button;
using core::binding::ButtonKind;
using core::binding::GestureDirection;
using core::binding::GestureTable;
using core::config::MouseProfileTarget;
namespace pointer = inject::pointer;

// It has no Click entry on purpose: the tests check that the builder adds one for a button's
// native action, so a Click added here would hide that step.
const GestureTable kSwipes{{GestureDirection::Left, ActionKind::PrevTab}, {GestureDirection::Right, ActionKind::NextTab}};

// A mouse entry "m": Back and GestureButton swipe, MiddleClick swipes too, a control id is bound,
// and "com.app" remaps Forward.
core::config::Config config_with_mouse(bool capture_mouse_events = true) {
    core::config::Config config;
    config.app_settings.capture_mouse_events = capture_mouse_events;
    auto& m = config.devices["m"];
    m.bindings[ButtonKind::Back] = Binding::gestures(kSwipes);
    m.bindings[ButtonKind::GestureButton] = Binding::gestures(kSwipes);
    m.bindings[ButtonKind::MiddleClick] = Binding::gestures(kSwipes);
    // A control id is a Button key of its own and has no default, so it adds an entry to the map,
    // whereas the kinds bound above replace theirs.
    m.bindings[Button::control(0x00C4)] = Binding::single(ActionKind::Copy);
    // Forward is bound for "com.app" only and keeps its default elsewhere, so looking up Forward
    // is enough to tell whether the per-application bindings were applied.
    m.per_app_bindings["com.app"][ButtonKind::Forward] = ActionKind::NextTab;
    return config;
}

// The table is taken by value, so kSwipes stays unchanged; emplace would leave a Click that is
// already in the table as it is.
GestureTable with_click(GestureTable table, ActionKind click) {
    table.emplace(GestureDirection::Click, click);
    return table;
}

TEST(HookMaps, WithoutADeviceOnlyTheThirteenDefaults) {
    // The configuration does hold the entry "m", but without a key nothing of it may show up:
    // GestureButton has its default action here, not the swipes.
    const auto maps = build_hook_maps(config_with_mouse(), AppContext{}, std::nullopt);
    EXPECT_FALSE(maps.device_key);
    EXPECT_FALSE(maps.pointer_context);
    EXPECT_TRUE(maps.gesture_buttons.empty());
    ASSERT_EQ(maps.bindings.size(), 13U);
    EXPECT_EQ(maps.bindings.at(ButtonKind::GestureButton), Binding::single(ActionKind::MissionControl));
    EXPECT_EQ(maps.bindings.at(ButtonKind::ThumbwheelScrollUp), Binding::single(ActionKind::HorizontalScrollLeft));
    EXPECT_EQ(maps.bindings.at(ButtonKind::Thumbwheel), Binding::single(ActionKind::None));
    // The map's iteration starts at LeftClick, which pins the front of the key order as well as
    // the number of entries.
    EXPECT_EQ(maps.bindings.begin()->first, Button(ButtonKind::LeftClick));
    // An unknown key also yields the defaults, with the key kept.
    const auto unknown = build_hook_maps(config_with_mouse(), AppContext{}, "nobody");
    EXPECT_EQ(unknown.bindings, maps.bindings);
    EXPECT_EQ(unknown.device_key, "nobody");
}

TEST(HookMaps, ADisabledEntryEmptiesEverything) {
    auto config = config_with_mouse();
    config.devices["m"].enabled = false;
    // The context would otherwise leave traces, since "com.app" has an override and a pointer
    // context is given. Comparing with an empty HookMaps also shows that the device key is
    // dropped, whereas an unknown key is kept.
    const AppContext context{MouseProfileTarget::Pointer, "com.app", inject::PointerContext{}};
    EXPECT_EQ(build_hook_maps(config, context, "m"), HookMaps{});
}

TEST(HookMaps, BackGesturesGoToTheHookOnlyWhileMouseEventsAreNotCaptured) {
    const auto captured = build_hook_maps(config_with_mouse(true), AppContext{}, "m");
    // While mouse events are captured, a Back with gestures is in neither map, so the hook has no
    // entry for it, not even the default one.
    EXPECT_FALSE(captured.bindings.contains(ButtonKind::Back));
    // The hook's gesture table is the configured one, without a Click; only the entry in bindings
    // gets the native Click added.
    EXPECT_EQ(captured.gesture_buttons, (GestureButtonMap{{ButtonKind::MiddleClick, kSwipes}}));
    EXPECT_EQ(captured.bindings.at(ButtonKind::MiddleClick), Binding::gestures(with_click(kSwipes, ActionKind::MiddleClick)));
    // GestureButton gains its native Click and is never a hook gesture button; a bound control
    // id joins the defaults.
    EXPECT_EQ(captured.bindings.at(ButtonKind::GestureButton),
              Binding::gestures(with_click(kSwipes, ActionKind::MissionControl)));
    EXPECT_EQ(captured.bindings.at(Button::control(0x00C4)), Binding::single(ActionKind::Copy));
    EXPECT_EQ(captured.bindings.size(), 13U);  // 13 - Back + the control id

    const auto native = build_hook_maps(config_with_mouse(false), AppContext{}, "m");
    // With capture off, Back is back in both maps: bindings has the swipes plus a MouseBack Click,
    // gesture_buttons the swipes alone.
    EXPECT_EQ(native.bindings.at(ButtonKind::Back), Binding::gestures(with_click(kSwipes, ActionKind::MouseBack)));
    EXPECT_EQ(native.gesture_buttons.at(ButtonKind::Back), kSwipes);
    EXPECT_EQ(native.device_key, "m");
}

TEST(HookMaps, TheApplicationThatApplies) {
    const inject::ForegroundApp app{"com.app", "App"};
    const inject::PointerContext over_app{app, pointer::Window{42, 7}};
    const inject::PointerContext over_desktop{std::nullopt, pointer::Desktop{}};
    const inject::PointerContext over_other{std::nullopt, pointer::Other{}};
    // This context names an application but its target is FocusedApp, so "com.other" has to be
    // ignored in favour of the focused one.
    const inject::PointerContext deferring{inject::ForegroundApp{"com.other", "Other"}, pointer::FocusedApp{}};
    // `overridden` tells whether the "com.app" binding of Forward is expected, `recorded` which
    // pointer target the maps should carry.
    struct Case {
        const char* what;
        AppContext context;
        bool overridden;
        std::optional<inject::PointerTarget> recorded;
    };
    // The focused application and the one under the pointer differ where both are given, so the
    // result shows which was used. The desktop counts as an answer of its own: "com.app" is
    // focused in that row, yet its override stays out. Other falls back to the focus but is still
    // recorded, while FocusedApp falls back and records nothing.
    const Case cases[] = {
        {"the window under the pointer", {MouseProfileTarget::Pointer, "com.other", over_app}, true, pointer::Window{42, 7}},
        {"the desktop under the pointer", {MouseProfileTarget::Pointer, "com.app", over_desktop}, false, pointer::Desktop{}},
        {"something else: the focused app", {MouseProfileTarget::Pointer, "com.app", over_other}, true, pointer::Other{}},
        {"no pointer yet: the focused app", {MouseProfileTarget::Pointer, "com.app", std::nullopt}, true, std::nullopt},
        {"deferring to the focus: the focused app, no window", {MouseProfileTarget::Pointer, "com.app", deferring}, true,
         std::nullopt},
        {"focused wins over the pointer", {MouseProfileTarget::Focused, "com.other", over_app}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto maps = build_hook_maps(config_with_mouse(), c.context, "m");
        EXPECT_EQ(maps.bindings.at(ButtonKind::Forward),
                  Binding::single(c.overridden ? ActionKind::NextTab : ActionKind::MouseForward));
        EXPECT_EQ(maps.pointer_context, c.recorded);
    }
}

TEST(HookMaps, RebuildKeepsTheDeviceFlagsAndAPoisonedCellItsStaleValue) {
    HookMapsCell cell;
    // The flag is put into the cell only, so the maps passed to the rebuild don't have it; it
    // survives only if the rebuild carries it over from the old value.
    cell.write()->device_flags["scroll"] = true;
    rebuild_hook_maps(cell, build_hook_maps(config_with_mouse(), AppContext{}, "m"));
    EXPECT_EQ(cell.read()->device_key, "m");
    EXPECT_EQ(cell.read()->device_flags, (std::map<std::string, bool>{{"scroll", true}}));

    try {
        // The guard is destroyed while the exception unwinds, and that is what poisons the cell.
        auto guard = cell.write();
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(cell.is_poisoned());
    quilmet::testing::LogCapture logs;
    // Both rebuilds would change the device key if they got through. Two warnings show that the
    // first one doesn't clear the poison.
    rebuild_hook_maps(cell, build_hook_maps(config_with_mouse(), AppContext{}, std::nullopt));
    rebuild_hook_maps(cell, HookMaps{});
    EXPECT_EQ(cell.read()->device_key, "m");
    auto warnings = logs.find("lock poisoned — keeping stale value", kOrchestratorTarget);
    ASSERT_EQ(warnings.size(), 2U);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(*warnings[0].field("lock"), "hook_maps");
    EXPECT_EQ(*warnings[0].field("error"), kPoisonedLockText);
}

}  // namespace
}  // namespace quilmet::agent_core::orchestrator
