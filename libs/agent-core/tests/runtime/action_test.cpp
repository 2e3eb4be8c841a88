// The action dispatcher with scripted pointer and focus answers, a recording injector and a
// hardware context whose writes are refused (each refusal is one started write).

#include "quilmet/agent-core/runtime/action.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "quilmet/agent-core/hardware/background.hpp"
#include "quilmet/agent-core/hardware/writes.hpp"
#include "quilmet/agent-core/orchestrator/hook_maps.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::agent_core::input_runtime {
namespace {

using core::binding::Action;
using core::binding::ActionKind;
using core::hid::DeviceRoute;
using core::hid::DpiPresetState;
using inject::PointerTarget;
using inject::ResolvedActionTarget;
namespace ptr = inject::pointer;
namespace resolved = inject::resolved_target;

// The two process ids are arbitrary. The tests need them to be positive and different from each
// other.
constexpr std::int32_t SAFARI = 4242;
constexpr std::int32_t EDITOR = 77;
const DeviceRoute kMouse = DeviceRoute::Bolt{"ABCD", 1};
const DeviceRoute kOther = DeviceRoute::Direct{0x046D, 0xB034};

// Sets the process-wide Safari pid for one scope. The destructor puts 0 back, so neither the next
// table case nor a later test inherits it, even when a test returns early on a failed assertion.
struct SafariPid {
    explicit SafariPid(std::int32_t pid) { inject::FRONTMOST_SAFARI_PID.store(pid, std::memory_order_release); }
    ~SafariPid() { inject::FRONTMOST_SAFARI_PID.store(0, std::memory_order_release); }
};

// Every port records what it was asked or told, so a test can check which path an action took as
// well as its result. The scripted answers pointer_now and focused are read at call time and may
// be changed between two runs.
class Dispatcher : public ::testing::Test {
protected:
    // The port lambdas capture this, so they must not be called once the fixture is gone. Tests
    // that start threads have to join them before they return.
    Dispatcher() {
        auto ports = std::make_shared<ActionPorts>();
        ports->window_owner_under_cursor = [this] {
            ++pointer_questions;
            return inject::PointerContext{std::nullopt, pointer_now};
        };
        // The target is stored before the answer is given, so a question that leads to a skipped
        // action is still counted.
        ports->focused_window_of_frontmost_app = [this](const PointerTarget& target) {
            focus_questions.push_back(target);
            return focused;
        };
        ports->inject_action = [this](const Action& a) { injected.push_back(a); };
        ports->run_browser_navigation = [this](const Action& a, const ResolvedActionTarget& t) {
            navigated.emplace_back(a.kind(), t);
        };
        context.ports = ports;
        // The context gets the receiving half of the gate, while the sending half stays in the
        // fixture for the whole test.
        context.hardware.device_io = gate.second;
    }
    // Without a target the action runs with a default ActionTarget, which resolves to Generic
    // without a pointer question. Without a key the device lookup falls back to the selected
    // device.
    void run(const Action& action, const ActionTarget& target = {}, std::optional<std::string> key = std::nullopt) {
        run_action(context, action, key, target);
    }
    // Reads the started writes back from the log, in order, filtered by label. A refused write
    // logs its label and route, so one returned route stands for one write. A record without a
    // label is passed over, whereas the route is taken as present.
    std::vector<std::string> written_routes(std::string_view label) const {
        std::vector<std::string> routes;
        for (const auto& r : logs.find("background write skipped", hardware::kHardwareTarget)) {
            if (r.field("label") != nullptr && *r.field("label") == label) routes.push_back(*r.field("route"));
        }
        return routes;
    }
    // Throws while the write guard is held. Stack unwinding destroys the guard during the
    // exception, and this is what marks the cell as poisoned; leaving the scope normally would
    // not. The catch swallows the exception so that the test can go on.
    void poison() {
        try {
            auto guard = context.dpi_cycle->write();
            throw std::runtime_error("rebuild failed");
        } catch (const std::runtime_error&) {
        }
    }

    // Declared first, so the capture exists before the members below are built and is destroyed
    // after them.
    testing::LogCapture logs{"debug"};
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate = runtime::make_device_io_gate();
    // Has to stay above context, whose initializer copies the sender from ring.first. Members are
    // initialized in the order of their declaration.
    std::pair<RingTriggerSender, runtime::Receiver<std::optional<std::string>>> ring =
        runtime::unbounded_channel<std::optional<std::string>>();
    // The ports are null until the constructor body assigns them.
    ActionContext context{std::make_shared<DpiCycleCell>(), hardware::HardwareContext{}, ring.first, nullptr};

    PointerTarget pointer_now = ptr::Other{};
    bool focused = false;
    int pointer_questions = 0;
    std::vector<PointerTarget> focus_questions;
    std::vector<Action> injected;
    std::vector<std::pair<ActionKind, ResolvedActionTarget>> navigated;
};

TEST(CaptureActionTarget, ProducerRule) {
    // The safari field is the pid published as frontmost while the target is captured, with 0 for
    // none.
    struct Case {
        const char* name;
        std::optional<PointerTarget> pointer;
        std::int32_t safari;
        ActionTarget expected;
    };
    // The Safari pid is kept when the pointer is unknown or Other. With Other it becomes
    // CheckSafari with 4242, to be used once the check passes. A known window or the desktop
    // yields plain Check with pid 0, even for a window that Safari owns. A pid of -3 counts as no
    // Safari.
    const Case cases[] = {
        {"unknown, Safari in front", std::nullopt, SAFARI, {ActionTargetMode::Safari, SAFARI, std::nullopt}},
        {"unknown", std::nullopt, 0, {ActionTargetMode::Generic, 0, std::nullopt}},
        {"other, Safari in front", ptr::Other{}, SAFARI, {ActionTargetMode::CheckSafari, SAFARI, ptr::Other{}}},
        {"other", ptr::Other{}, 0, {ActionTargetMode::Check, 0, ptr::Other{}}},
        {"window, Safari in front", ptr::Window{SAFARI, 7}, SAFARI, {ActionTargetMode::Check, 0, ptr::Window{SAFARI, 7}}},
        {"desktop", ptr::Desktop{}, SAFARI, {ActionTargetMode::Check, 0, ptr::Desktop{}}},
        {"negative pid is no Safari", std::nullopt, -3, {ActionTargetMode::Generic, 0, std::nullopt}},
    };
    for (const auto& c : cases) {
        // The pid must be in place before the capture reads it, and it goes back to 0 at the end
        // of each iteration.
        SafariPid safari(c.safari);
        EXPECT_EQ(capture_action_target(c.pointer), c.expected) << c.name;
    }
}

// Resolving compares the captured owner with the one now under the pointer, and then asks about
// focus where the action depends on it. An empty result means that the action is skipped.
TEST_F(Dispatcher, PointerCheckTable) {
    const auto check = [](PointerTarget owner) { return ActionTarget{ActionTargetMode::Check, 0, owner}; };
    // The matching case runs with no Safari in front and still expects Safari{4242}, so the pid
    // comes from the capture and not from the current state.
    const ActionTarget check_safari{ActionTargetMode::CheckSafari, SAFARI, ptr::Other{}};
    const Action click(ActionKind::LeftClick);
    const Action copy(ActionKind::Copy);
    const std::optional<ResolvedActionTarget> generic = resolved::Generic{};
    const std::optional<ResolvedActionTarget> skip;
    struct Case {
        const char* name;
        ActionTarget target;
        PointerTarget now;
        Action action;
        // The scripted focus answer. It is true in the mismatch cases to show that focus cannot
        // rescue a pointer that has moved.
        bool focused;
        std::int32_t safari;
        std::optional<ResolvedActionTarget> expected;
        // The number of focus questions expected, which tells a skip by pointer mismatch (0) from
        // a skip by missing focus (1).
        std::size_t focus_questions;
    };
    // Window 7 of the editor matches only with the same pid and the same number. A click then
    // passes at once, while Copy, App Expose, typed text and BrowserBack ask for focus first. Over
    // the desktop the focus-bound actions are skipped without a question, since no window could
    // have the focus. Over Other, even a chord passes without one.
    const Case cases[] = {
        {"same window, click", check(ptr::Window{EDITOR, 7}), ptr::Window{EDITOR, 7}, click, false, 0, generic, 0},
        {"window 7 then 8", check(ptr::Window{EDITOR, 7}), ptr::Window{EDITOR, 8}, click, true, 0, skip, 0},
        {"same number, other app", check(ptr::Window{EDITOR, 7}), ptr::Window{SAFARI, 7}, click, true, 0, skip, 0},
        {"chord, window still focused", check(ptr::Window{EDITOR, 7}), ptr::Window{EDITOR, 7}, copy, true, 0, generic, 1},
        {"chord, window not focused", check(ptr::Window{EDITOR, 7}), ptr::Window{EDITOR, 7}, copy, false, 0, skip, 1},
        {"App Expose is focus-bound", check(ptr::Window{EDITOR, 7}), ptr::Window{EDITOR, 7}, Action(ActionKind::AppExpose),
         false, 0, skip, 1},
        {"Mission Control is not", check(ptr::Window{EDITOR, 7}), ptr::Window{EDITOR, 7},
         Action(ActionKind::MissionControl), false, 0, generic, 0},
        {"text is focus-bound", check(ptr::Window{EDITOR, 7}), ptr::Window{EDITOR, 7}, Action::type_text("hi"), false, 0,
         skip, 1},
        {"chord over the desktop", check(ptr::Desktop{}), ptr::Desktop{}, copy, true, 0, skip, 0},
        {"media key over the desktop", check(ptr::Desktop{}), ptr::Desktop{}, Action(ActionKind::PlayPause), false, 0,
         generic, 0},
        {"App Expose over the desktop", check(ptr::Desktop{}), ptr::Desktop{}, Action(ActionKind::AppExpose), true, 0, skip,
         0},
        {"Mission Control over the desktop", check(ptr::Desktop{}), ptr::Desktop{}, Action(ActionKind::MissionControl),
         false, 0, generic, 0},
        {"other stays other, chord", check(ptr::Other{}), ptr::Other{}, copy, false, SAFARI, generic, 0},
        {"other, Safari at capture", check_safari, ptr::Other{}, copy, false, 0, resolved::Safari{SAFARI}, 0},
        {"other became a window", check(ptr::Other{}), ptr::Window{EDITOR, 7}, click, true, 0, skip, 0},
        {"window became the desktop", check(ptr::Window{EDITOR, 7}), ptr::Desktop{}, click, true, 0, skip, 0},
        {"desktop became other", check(ptr::Desktop{}), ptr::Other{}, click, true, 0, skip, 0},
        {"Safari window while Safari in front", check(ptr::Window{SAFARI, 3}), ptr::Window{SAFARI, 3},
         Action(ActionKind::BrowserBack), true, SAFARI, resolved::Safari{SAFARI}, 1},
        {"Safari window, Safari no longer in front", check(ptr::Window{SAFARI, 3}), ptr::Window{SAFARI, 3},
         Action(ActionKind::BrowserBack), true, 0, generic, 1},
    };
    for (const auto& c : cases) {
        SafariPid safari(c.safari);
        pointer_now = c.now;
        focused = c.focused;
        // The fixture is shared by all cases, so the records of the previous one have to be
        // dropped before counting.
        focus_questions.clear();
        pointer_questions = 0;
        EXPECT_EQ(resolve_pointer_action_target(c.target, c.action, *context.ports), c.expected) << c.name;
        // One question per resolution, also for skipped actions: the decision rests on a single
        // look at the pointer.
        EXPECT_EQ(pointer_questions, 1) << c.name;
        EXPECT_EQ(focus_questions.size(), c.focus_questions) << c.name;
        // The question has to name the captured owner. The guard also keeps the index valid in the
        // cases that ask nothing.
        if (!focus_questions.empty()) {
            EXPECT_EQ(focus_questions[0], *c.target.owner) << c.name;
        }
    }
}

// The Safari and Generic modes were settled at capture, so they pass without looking at the
// pointer or the focus, even for a chord such as Copy.
TEST_F(Dispatcher, ResolvedTargetsAreNotChecked) {
    const Action copy(ActionKind::Copy);
    EXPECT_EQ(resolve_pointer_action_target({ActionTargetMode::Safari, SAFARI, std::nullopt}, copy, *context.ports),
              std::optional<ResolvedActionTarget>(resolved::Safari{SAFARI}));
    // The pid and the window are filled in but have no effect: the mode alone decides, and the
    // result is Generic.
    EXPECT_EQ(resolve_pointer_action_target({ActionTargetMode::Generic, SAFARI, ptr::Window{EDITOR, 1}}, copy,
                                            *context.ports),
              std::optional<ResolvedActionTarget>(resolved::Generic{}));
    // A checked target with nothing captured has nothing to match.
    EXPECT_EQ(resolve_pointer_action_target({ActionTargetMode::Check, 0, std::nullopt}, copy, *context.ports),
              std::nullopt);
    // The checked target without an owner is refused before the pointer is asked about, so the
    // count stays 0 over all three calls.
    EXPECT_EQ(pointer_questions, 0);
}

// One injected and one navigated action are tried, since the check comes before the two paths
// part.
TEST_F(Dispatcher, SkippedActionsAreLoggedAndNotInjected) {
    // The pointer is over window 8 while both targets were captured over window 7.
    pointer_now = ptr::Window{EDITOR, 8};
    run(Action(ActionKind::LeftClick), {ActionTargetMode::Check, 0, ptr::Window{EDITOR, 7}});
    run(Action(ActionKind::BrowserBack), {ActionTargetMode::Check, 0, ptr::Window{EDITOR, 7}});
    const auto skipped = logs.find("mouse action target unavailable or no longer matches — skipped", kRuntimeTarget);
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(*skipped[0].field("action"), core::binding::action_label(Action(ActionKind::LeftClick)));
    EXPECT_TRUE(injected.empty());
    EXPECT_TRUE(navigated.empty());

    // With the pointer back on window 7 the same click goes through, so an earlier skip leaves
    // nothing behind.
    pointer_now = ptr::Window{EDITOR, 7};
    run(Action(ActionKind::LeftClick), {ActionTargetMode::Check, 0, ptr::Window{EDITOR, 7}});
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0].kind(), ActionKind::LeftClick);
}

// Browser actions go to the navigation port together with the resolved target and never reach the
// injector. The second run has a default target and arrives as Generic.
TEST_F(Dispatcher, BrowserActionsGoToNavigationWithTheResolvedTarget) {
    run(Action(ActionKind::BrowserForward), {ActionTargetMode::Safari, SAFARI, std::nullopt});
    run(Action(ActionKind::BrowserBack));
    ASSERT_EQ(navigated.size(), 2u);
    EXPECT_EQ(navigated[0], (std::pair<ActionKind, ResolvedActionTarget>{ActionKind::BrowserForward, resolved::Safari{SAFARI}}));
    EXPECT_EQ(navigated[1], (std::pair<ActionKind, ResolvedActionTarget>{ActionKind::BrowserBack, resolved::Generic{}}));
    EXPECT_TRUE(injected.empty());
}

TEST_F(Dispatcher, ShowActionsRingIsSentWithoutACheck) {
    pointer_now = ptr::Window{EDITOR, 8};
    // This target would fail the check, as the pointer is on window 8. That the trigger arrives
    // anyway shows the ring bypasses the check.
    const ActionTarget over_seven{ActionTargetMode::Check, 0, ptr::Window{EDITOR, 7}};
    run(Action(ActionKind::ShowActionsRing), over_seven);
    run(Action(ActionKind::ShowActionsRing), over_seven, "receiver:abcd:slot:1");
    EXPECT_EQ(pointer_questions, 0);
    // Two levels of optional are at work here: the outer one tells whether a message was queued,
    // the inner one whether it carries a device key. The first message is present and has no key.
    auto first = ring.second.try_recv();
    auto second = ring.second.try_recv();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, std::nullopt);
    EXPECT_EQ(*second, std::optional<std::string>("receiver:abcd:slot:1"));
    EXPECT_TRUE(injected.empty());

    // Assigning over the receiver destroys the old one, so the sender held by the context has
    // nobody left to deliver to and the press ends in a log line.
    ring.second = runtime::unbounded_channel<std::optional<std::string>>().second;  // the runtime is gone
    run(Action(ActionKind::ShowActionsRing));
    EXPECT_EQ(logs.count("Ravezer Idoz runtime unavailable — trigger ignored", kRuntimeTarget), 1u);
    EXPECT_FALSE(logs.contains("mouse action target unavailable or no longer matches — skipped"));
}

// Each press is checked in three places: the stored index, the DPI in the log, and the route of
// the started write. No real device is needed, because a refused write still shows where it was
// going.
TEST_F(Dispatcher, DpiActionsMoveTheIndexAndStartOneWritePerPress) {
    // The index starts at 0, which is 800. A first cycle step therefore writes 1600 and not 800.
    const DpiPresetState three{{800, 1600, 3200}, std::nullopt, kMouse, 0};
    // A device that is known but has no presets. Its route differs from the mouse's, so a write to
    // the wrong device would show.
    const DpiPresetState none{{}, std::nullopt, kOther, 0};
    struct Case {
        const char* name;
        std::optional<std::string> selected;
        std::optional<std::string> key;  // of the input
        std::vector<Action> presses;
        std::size_t index_after;  // of "mouse"
        // An empty list also means that each press has to be reported as ignored.
        std::vector<unsigned> dpis;  // written, in order; empty: none
    };
    // The burst moves the index 0, 1, 2, 0 and writes 1600, 3200, 800, wrapping after the last
    // preset. Setting a preset does not wrap: 5 is cut to the last index, 2, and writes 3200. A
    // key that names no device does not fall back to another one.
    const Case cases[] = {
        {"cycle the selected device", "mouse", std::nullopt, {Action(ActionKind::CycleDpiPresets)}, 1, {1600}},
        {"burst: one write per press", "mouse", std::nullopt,
         {Action(ActionKind::CycleDpiPresets), Action(ActionKind::CycleDpiPresets), Action(ActionKind::CycleDpiPresets)},
         0, {1600, 3200, 800}},
        {"input's device wins over the selected", "other", "mouse", {Action(ActionKind::CycleDpiPresets)}, 1, {1600}},
        {"set past the end picks the last", std::nullopt, "mouse", {Action::set_dpi_preset(5)}, 2, {3200}},
        {"set the first", "mouse", std::nullopt, {Action::set_dpi_preset(0)}, 0, {800}},
        {"no device key and nothing selected", std::nullopt, std::nullopt, {Action(ActionKind::CycleDpiPresets)}, 0, {}},
        {"unknown device", std::nullopt, "nobody", {Action::set_dpi_preset(1)}, 0, {}},
        {"no presets", "other", std::nullopt, {Action(ActionKind::CycleDpiPresets)}, 0, {}},
    };
    for (const auto& c : cases) {
        *context.dpi_cycle->write() = orchestrator::DpiCycle{c.selected, {{"mouse", three}, {"other", none}}};
        // The counts below are per case, so the records of the previous case must go before the
        // presses run.
        logs.clear();
        for (const auto& press : c.presses) run(press, {}, c.key);
        // Read from "mouse" in the ignored cases too, where it must still be 0.
        EXPECT_EQ(context.dpi_cycle->read()->devices.at("mouse").index, c.index_after) << c.name;
        std::vector<unsigned> dpis;
        for (const auto& r : logs.find("DPI action → writing to device", kRuntimeTarget)) {
            dpis.push_back(static_cast<unsigned>(std::stoul(*r.field("dpi"))));
        }
        EXPECT_EQ(dpis, c.dpis) << c.name;
        const auto writes = written_routes(hardware::kDpiWriteLabel);
        // One route per expected DPI, each of them the mouse's. The burst expects three equal
        // entries, an ignored press none.
        EXPECT_EQ(writes, std::vector<std::string>(c.dpis.size(), core::hid::fmt_device_route(kMouse))) << c.name;
        const auto ignored = logs.find("no DPI presets configured for active device — press ignored", kRuntimeTarget);
        EXPECT_EQ(ignored.size(), c.dpis.empty() ? c.presses.size() : 0u) << c.name;
        if (!ignored.empty()) {
            EXPECT_EQ(*ignored[0].field("action"), core::binding::action_label(c.presses[0])) << c.name;
        }
    }
    EXPECT_TRUE(injected.empty());
}

// The cell is filled before it is poisoned, so presets and a device are there and the poisoning is
// the only thing that can stop the actions.
TEST_F(Dispatcher, PoisonedCellIgnoresTheDeviceActions) {
    *context.dpi_cycle->write() =
        orchestrator::DpiCycle{"mouse", {{"mouse", DpiPresetState{{800, 1600}, std::nullopt, kMouse, 0}}}};
    poison();
    run(Action(ActionKind::CycleDpiPresets));
    run(Action::set_dpi_preset(1));
    run(Action(ActionKind::ToggleSmartShift));
    // The cycle and the set action have different messages, so each is expected once and the two
    // cannot stand in for each other.
    const auto cycle = logs.find("dpi_cycle lock poisoned — cycle skipped", kRuntimeTarget);
    ASSERT_EQ(cycle.size(), 1u);
    EXPECT_EQ(*cycle[0].field("error"), orchestrator::kPoisonedLockText);
    EXPECT_EQ(logs.count("dpi_cycle lock poisoned — set skipped", kRuntimeTarget), 1u);
    // After its own poison message each DPI press also ends as having no presets, which makes two.
    // The toggle just reports that it has no target device.
    EXPECT_EQ(logs.count("no DPI presets configured for active device — press ignored", kRuntimeTarget), 2u);
    EXPECT_EQ(logs.count("no target device — SmartShift toggle skipped", kRuntimeTarget), 1u);
    // The data can still be read after poisoning, and the index has not moved.
    EXPECT_EQ(context.dpi_cycle->read()->devices.at("mouse").index, 0u);
    EXPECT_FALSE(logs.contains("background write skipped"));
}

// Two ways of having no device are tried: no key with nothing selected, and a key that is not in
// the table. The log is not cleared in between, so the second count is 2.
TEST_F(Dispatcher, SmartShiftToggleNeedsADeviceState) {
    *context.dpi_cycle->write() = orchestrator::DpiCycle{std::nullopt, {{"mouse", DpiPresetState{{}, std::nullopt, kMouse, 0}}}};
    run(Action(ActionKind::ToggleSmartShift));
    EXPECT_EQ(logs.count("no target device — SmartShift toggle skipped", kRuntimeTarget), 1u);
    run(Action(ActionKind::ToggleSmartShift), {}, "nobody");
    EXPECT_EQ(logs.count("no target device — SmartShift toggle skipped", kRuntimeTarget), 2u);

    run(Action(ActionKind::ToggleSmartShift), {}, "mouse");  // a state without presets still names the device
    EXPECT_EQ(logs.count("SmartShift toggle → flipping wheel mode", kRuntimeTarget), 1u);
    EXPECT_EQ(written_routes(hardware::kSmartShiftToggleLabel),
              std::vector<std::string>{core::hid::fmt_device_route(kMouse)});
    EXPECT_TRUE(injected.empty());
}

// Calls the lookups directly, without logging or writes in between.
TEST_F(Dispatcher, LookupsPreferTheInputsDevice) {
    // Kept in a local variable because the lookup returns a pointer into the map, and the checks
    // below compare addresses with its elements.
    orchestrator::DpiCycle cycle{"other", {{"mouse", DpiPresetState{{800}, std::nullopt, kMouse, 0}},
                                           {"other", DpiPresetState{{}, std::nullopt, kOther, 0}}}};
    EXPECT_EQ(find_dpi_preset_state(cycle, std::nullopt), &cycle.devices.at("other"));
    EXPECT_EQ(find_dpi_preset_state(cycle, "mouse"), &cycle.devices.at("mouse"));
    EXPECT_EQ(find_dpi_preset_state(cycle, "nobody"), nullptr);  // no fallback to the selected one
    // The selected device has no presets and its route is found all the same, since a SmartShift
    // toggle does not need any.
    EXPECT_EQ(smartshift_target_route(cycle, std::nullopt), kOther);
    EXPECT_EQ(smartshift_target_route(cycle, "nobody"), std::nullopt);
    // With no key and no selection there is nothing left to choose from, although both devices are
    // still in the table.
    cycle.selected.reset();
    EXPECT_EQ(smartshift_target_route(cycle, std::nullopt), std::nullopt);
}

// Guards the step from reading the index to storing the next one: if two presses could read the
// same index, one advance would be lost.
TEST_F(Dispatcher, ConcurrentDpiPressesEachAdvanceOnce) {
    *context.dpi_cycle->write() =
        orchestrator::DpiCycle{"mouse", {{"mouse", DpiPresetState{{400, 800, 1600, 3200, 6400}, std::nullopt, kMouse, 0}}}};
    constexpr int kPerThread = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([this] {
            // Each thread works on its own copy of the context, but the copies share one cell
            // through its shared pointer, so all threads compete for the same index.
            const ActionContext copy = context;
            for (int i = 0; i < kPerThread; ++i) run_action(copy, Action(ActionKind::CycleDpiPresets), std::nullopt, {});
        });
    }
    // All presses have to be finished before the index and the log are read.
    for (auto& t : threads) t.join();
    // 3 threads with 40 presses each make 120, which is 24 full rounds over five presets, so the
    // index ends at 0 again. The write count below adds that every press also started its own
    // write.
    EXPECT_EQ(context.dpi_cycle->read()->devices.at("mouse").index, (3 * kPerThread) % 5);
    EXPECT_EQ(written_routes(hardware::kDpiWriteLabel).size(), 3u * kPerThread);
}

}  // namespace
}  // namespace quilmet::agent_core::input_runtime
