/*
 * Applies press lifecycle effects to a dispatcher and checks what comes out: injected actions,
 * ring triggers, log records or key events on the simulated platform. Ordinary actions are done
 * once they fire, but a held shortcut stays in the dispatcher's holds from the effect that fires
 * it until its press ends, so the order of effects matters. Most tests build the effects by hand.
 * The last one submits a press and a release to the lifecycle queue and lets the worker's event
 * handling produce them.
 */
#include "quilmet/agent-core/runtime/lifecycle_dispatcher.hpp"

#include "quilmet/agent-core/runtime/button_worker.hpp"

#include <gtest/gtest.h>

#include "quilmet/platform/sim/events.hpp"
#include "quilmet/platform/sim/input_platform.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::agent_core::input_runtime {
namespace {

using core::binding::Action;
using core::binding::ActionKind;
using core::binding::Button;
using core::binding::ButtonKind;
using core::binding::KeyChord;
using Keys = std::vector<std::pair<std::uint16_t, bool>>;

constexpr std::string_view RUNTIME = "quilmet_agent_core::runtime";
// These are modifier bits of a chord and combine with |. The posted events carry key codes
// instead, so a held CMD is seen as kCommand going down.
constexpr std::uint8_t CMD = 0x01, SHIFT = 0x02;
constexpr std::uint16_t kCommand = 55, kShift = 56;
// Key codes of the usages below.
constexpr std::uint8_t K = 14, C = 6;
// A chord is built from the usage (K is 14) but posted as a key code (kK is 40), so the expected
// key lists also check that translation.
constexpr std::uint16_t kK = 40, kC = 8;

// The dispatcher is declared last and so destroyed first. Its destructor can still post key
// releases, which needs the simulated platform to be alive.
class LifecycleDispatch : public ::testing::Test {
protected:
    LifecycleDispatch() {
        auto ports = std::make_shared<ActionPorts>();
        // Reads under_pointer at the time of the call, so a test can move the pointer after the
        // dispatcher has been built.
        ports->window_owner_under_cursor = [this] { return inject::PointerContext{std::nullopt, under_pointer}; };
        ports->focused_window_of_frontmost_app = [](const inject::PointerTarget&) { return true; };
        ports->inject_action = [this](const Action& a) { injected.push_back(a); };
        ports->run_browser_navigation = [this](const Action& a, const inject::ResolvedActionTarget&) {
            injected.push_back(a);
        };
        dispatcher.emplace(ActionContext{std::make_shared<DpiCycleCell>(), hardware::HardwareContext{}, ring.first,
                                         std::move(ports)});
    }
    // Returns the key events since the last call as code and down flag, then clears them, so each
    // check sees only what its own effect posted. Events without a key code are skipped, and a
    // missing down flag counts as up.
    Keys keys() {
        Keys out;
        for (const auto& p : sim.events->posted()) {
            if (p.event.key_code) out.emplace_back(*p.event.key_code, p.event.key_down.value_or(false));
        }
        sim.events->clear_posted();
        return out;
    }
    // The id ties later effects to the same press. The source and the device key hold different
    // texts on purpose, so a test can tell which of them reached an action.
    ActivePress press(std::uint64_t id, PressPlan plan, LifecycleControl control = {3, 0},
                      ActionTarget target = {}) {
        return {std::move(plan), target, PressHandle{id, 0, InputSource::session("dev-1", 1), control},
                "serial:dev00001"};
    }

    platform::sim::ScopedSimInput sim;
    testing::LogCapture logs;
    std::pair<RingTriggerSender, runtime::Receiver<std::optional<std::string>>> ring =
        runtime::unbounded_channel<std::optional<std::string>>();
    inject::PointerTarget under_pointer = inject::pointer::Other{};
    std::vector<Action> injected;
    std::optional<LifecycleDispatcher> dispatcher;
};

TEST_F(LifecycleDispatch, FireRunsOnlyAClickPlansActionAndFireActionItsOwn) {
    using namespace lifecycle_effect;
    dispatcher->apply_lifecycle_effect(Fire{press(1, press_plan::Click{Action(ActionKind::Copy)})});
    // A long-press plan does nothing on Fire, so neither Cut nor Paste may appear. Its action
    // arrives separately as a FireAction, as for press 2 below.
    dispatcher->apply_lifecycle_effect(Fire{press(2, press_plan::LongPress{Action(ActionKind::Cut), Action(ActionKind::Paste), {}})});
    dispatcher->apply_lifecycle_effect(Fire{press(3, press_plan::None{})});
    dispatcher->apply_lifecycle_effect(FireAction{Action(ActionKind::Undo), press(2, press_plan::LongFired{})});
    EXPECT_EQ(injected, (std::vector<Action>{Action(ActionKind::Copy), Action(ActionKind::Undo)}));
}

// The session names the lifecycle; the action is given the press's route-key text.
TEST_F(LifecycleDispatch, ActionsAreGivenThePresssDeviceKeyNotItsSourceText) {
    using namespace lifecycle_effect;
    // The ring action is used because its trigger carries the device key out, while the injector
    // port receives only the action.
    const Action ring_action(ActionKind::ShowActionsRing);
    dispatcher->apply_lifecycle_effect(Fire{press(1, press_plan::Click{ring_action})});
    dispatcher->apply_lifecycle_effect(FireAction{ring_action, press(2, press_plan::LongFired{})});
    auto hook_press = press(3, press_plan::Click{ring_action});
    hook_press.press.source = InputSource::hook(4);
    // Without a device key the trigger must still be sent, but empty; the hook source must not be
    // turned into a key in its place.
    hook_press.device_key.reset();
    dispatcher->apply_lifecycle_effect(Fire{hook_press});
    std::vector<std::optional<std::string>> keys;
    while (auto key = ring.second.try_recv()) keys.push_back(std::move(*key));
    EXPECT_EQ(keys, (std::vector<std::optional<std::string>>{"serial:dev00001", "serial:dev00001", std::nullopt}));
}

TEST_F(LifecycleDispatch, HeldShortcutIsPressedReplacedAndReleasedWithItsPress) {
    using namespace lifecycle_effect;
    auto first = Action::hold_shortcut(KeyChord{CMD, K});
    auto second = Action::hold_shortcut(KeyChord{CMD | SHIFT, C});
    auto held = press(1, press_plan::Click{first});
    dispatcher->apply_lifecycle_effect(Fire{held});
    // The modifier goes down before the key, so that the key arrives as a shortcut.
    EXPECT_EQ(keys(), (Keys{{kCommand, true}, {kK, true}}));
    dispatcher->apply_lifecycle_effect(FireAction{second, held});
    // Going from CMD+K to CMD+SHIFT+C releases only K and adds Shift and C. Command belongs to
    // both chords and stays down, so it has no event here.
    EXPECT_EQ(keys(), (Keys{{kK, false}, {kShift, true}, {kC, true}}));
    dispatcher->apply_lifecycle_effect(End{held, std::nullopt});
    // Release runs backwards, the key first and then the modifiers. Command is included although
    // it was pressed for the first chord.
    EXPECT_EQ(keys(), (Keys{{kC, false}, {kShift, false}, {kCommand, false}}));
    EXPECT_TRUE(dispatcher->holds.empty());
    // Held shortcuts are posted as key events by the dispatcher and never go through the action
    // ports.
    EXPECT_TRUE(injected.empty());
    EXPECT_TRUE(logs.find("button lifecycle canceled").empty());
}

TEST_F(LifecycleDispatch, HeldShortcutAimedElsewhereHoldsNothing) {
    using namespace lifecycle_effect;
    // The press is aimed at window {4, 7} but the pointer is over {4, 8}. The first numbers agree
    // and the second do not, which is enough to refuse the action in Check mode.
    ActionTarget aimed{ActionTargetMode::Check, 0, inject::pointer::Window{4, 7}};
    under_pointer = inject::pointer::Window{4, 8};
    dispatcher->apply_lifecycle_effect(Fire{press(1, press_plan::Click{Action::hold_shortcut(KeyChord{CMD, K})}, {3, 0}, aimed)});
    EXPECT_TRUE(keys().empty());
    // No hold may be recorded for a refused shortcut, or the end of the press would release keys
    // that were never pressed.
    EXPECT_TRUE(dispatcher->holds.empty());
    EXPECT_EQ(logs.count("mouse action target unavailable or no longer matches — skipped", RUNTIME), 1u);
}

TEST_F(LifecycleDispatch, EndsAreLoggedOnlyWithAReason) {
    using namespace lifecycle_effect;
    dispatcher->apply_lifecycle_effect(End{press(1, press_plan::None{}), std::nullopt});
    EXPECT_TRUE(logs.records().empty());
    EXPECT_TRUE(keys().empty());

    dispatcher->apply_lifecycle_effect(
        End{press(2, press_plan::None{}, LifecycleControl::from_button(Button(ButtonKind::Back))),
            LifecycleCancelReason::RepeatedDown});
    // The kind of control picks the message and its field: a button is logged by name, a key by
    // its number, here 40.
    dispatcher->apply_lifecycle_effect(
        End{press(3, press_plan::None{}, LifecycleControl::key(kK)), LifecycleCancelReason::Shutdown});
    auto button = logs.find("button lifecycle canceled", RUNTIME);
    ASSERT_EQ(button.size(), 1u);
    EXPECT_EQ(button[0].level, log::Level::Info);
    EXPECT_EQ(*button[0].field("button"), "Back");
    EXPECT_EQ(*button[0].field("reason"), "RepeatedDown");
    auto key = logs.find("key lifecycle canceled", RUNTIME);
    ASSERT_EQ(key.size(), 1u);
    EXPECT_EQ(*key[0].field("keycode"), "40");
    EXPECT_EQ(*key[0].field("reason"), "Shutdown");
}

TEST_F(LifecycleDispatch, DroppingTheDispatcherReleasesWhatIsStillHeld) {
    dispatcher->apply_lifecycle_effect(
        lifecycle_effect::Fire{press(1, press_plan::Click{Action::hold_shortcut(KeyChord{CMD, K})})});
    // Discards the two key-down events, so that the check below sees only what the destructor
    // posts.
    keys();
    dispatcher.reset();
    EXPECT_EQ(keys(), (Keys{{kK, false}, {kCommand, false}}));
}

// Through the worker's rules: a held-shortcut click keeps its chord down from press to release.
TEST_F(LifecycleDispatch, HeldShortcutClickHoldsFromPressToRelease) {
    auto queue = make_button_lifecycle();
    auto source = InputSource::hook(5);
    auto binding = std::optional<core::binding::Binding>(core::binding::Binding::single(Action::hold_shortcut(KeyChord{CMD, K})));
    // The table remembers the press between the two calls, which is how the release finds the plan
    // to end.
    ActivePressTable table;
    submit_button_press(queue.handle, source, std::nullopt, 3, 0, binding, ActionTarget{});
    handle_button_event(table, queue.events.try_recv().value(), 0, *dispatcher);
    EXPECT_EQ(keys(), (Keys{{kCommand, true}, {kK, true}}));
    // Source and button must be those of the press, hook 5 and button 3, for the release to match
    // it.
    submit_button_release(queue.handle, source, 3, 0);
    handle_button_event(table, queue.events.try_recv().value(), 0, *dispatcher);
    EXPECT_EQ(keys(), (Keys{{kK, false}, {kCommand, false}}));
    EXPECT_TRUE(dispatcher->holds.empty());
}

}  // namespace
}  // namespace quilmet::agent_core::input_runtime
