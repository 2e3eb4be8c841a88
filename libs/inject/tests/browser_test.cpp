/*
 * Exercises back and forward browser navigation against simulated accessibility and application
 * services, with time held by a manual clock. The fixture builds small trees of accessibility
 * nodes, makes one the focused window of Safari, and runs navigations with a shared debounce and
 * an injector that only records. A Safari target has to end in a button press through
 * accessibility or in nothing at all, while a generic target has to go to the injector. A stamp
 * per direction links the runs: it blocks repeats for a while, moves when a navigation ends and is
 * cleared when one fails.
 */
#include "quilmet/inject/browser.hpp"

#include <gtest/gtest.h>

#include "inject_apps_fixture.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::inject {
namespace {

using core::binding::Action;
using core::binding::ActionKind;
using platform::sim::SimAxNode;
using platform::sim::SimAxValue;
using std::chrono::milliseconds;
using test::EDITOR_PID;
using test::SAFARI_PID;

// Log queries pair a message with one of these targets, so the same text logged from elsewhere
// does not count. The AX messages are looked up under kBrowser, the debounced and suppressed ones
// under kRuntime.
constexpr std::string_view kRuntime = "quilmet_agent_core::runtime";
constexpr std::string_view kBrowser = "quilmet_inject::inject::macos::browser";
constexpr std::string_view kDebounced = "browser nav debounced — duplicate dispatch path suppressed";
constexpr std::string_view kSuppressed = "captured Safari navigation unavailable — keyboard fallback suppressed";

// Holds one debounce and one clock for the whole test, so consecutive navigate calls see each
// other's stamps. Tests that need independent runs make their own debounce.
class BrowserNav : public test::AppsFixture {
protected:
    SimAxNode node(std::optional<std::string> role, std::vector<SimAxNode> children = {}) {
        return ax_node(std::move(role), std::move(children));
    }
    // The identifier is what the search matches on, together with the AXButton role. Children are
    // allowed so that a test can hide a button below another one.
    SimAxNode button(const std::string& identifier, std::vector<SimAxNode> children = {}) {
        const auto n = node("AXButton", std::move(children));
        apps.ax->set_attribute(n, "AXIdentifier", {identifier});
        return n;
    }
    // Safari frontmost with `window` as its focused window.
    void safari_window(SimAxNode window) {
        // Each call registers a fresh application node for the same pid, so a later call replaces
        // the window of an earlier one. It also puts Safari back in front, which undoes a test
        // step that moved another application there.
        auto& ax = *apps.ax;
        const auto app = ax.add_node();
        ax.set_application(SAFARI_PID, app);
        ax.set_attribute(app, "AXFocusedWindow", {SimAxValue::Node{window}});
        apps.applications->set_frontmost(SAFARI_PID);
    }
    // Runs the search directly on a tree, without navigation or debounce. Returns the node found,
    // or 0 when there is none, so callers compare with 0u for a miss.
    SimAxNode find(SimAxNode root, bool forward = false, std::uint8_t depth = BROWSER_NAV_SEARCH_DEPTH) {
        auto& ax = *apps.ax;
        // The search needs a real element reference to start from. Registering the root as
        // application 1 gives a way to create one for any node, whatever its role.
        ax.set_application(1, root);
        AxElementRef start(&ax, ax.create_application(1));
        const auto ids = forward ? std::span<const std::string_view>(BROWSER_FORWARD_IDENTIFIERS)
                                 : std::span<const std::string_view>(BROWSER_BACK_IDENTIFIERS);
        auto found = find_browser_nav_button(ax, start.get(), ids, "AXRole", "AXIdentifier", depth);
        const auto result = found ? ax.node_of(found.get()) : 0;
        // Checked while both references are still in scope. A higher count means that the search
        // kept a child or a list it had walked through.
        EXPECT_EQ(ax.live_elements(), found ? 2u : 1u);  // only the start and the answer are held
        return result;
    }
    // The clock does not move here, so two calls for the same direction fall within the debounce
    // window unless the first one cleared its stamp.
    void navigate(ActionKind kind, const ResolvedActionTarget& target) {
        run_browser_navigation(Action(kind), target, debounce, clock, recorder);
    }

    testing::ManualClock clock;
    BrowserNavDebounce debounce;
    std::vector<ActionKind> injected;
    // Stands in for the keyboard path: an entry in the list means that a shortcut would have been
    // sent.
    ActionInjector recorder = [this](const Action& a) { injected.push_back(a.kind()); };
};

// Each case is a timeline of presses on one debounce. A step that runs must reach the injector,
// and one that does not must leave a debounced log record instead.
TEST_F(BrowserNav, DebouncePerDirectionCountsFromTheEndOfTheNavigation) {
    struct Step {
        int at_ms;  // since the case started
        ActionKind kind;
        int takes_ms;  // how long the navigation runs
        bool runs;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const auto back = ActionKind::BrowserBack;
    const auto fwd = ActionKind::BrowserForward;
    // In "counted from the end" the first press starts at 0 and takes 100 ms, so its stamp ends at
    // 100. The press at 200 is only 100 ms later and is dropped, while the one at 250 is exactly
    // 150 ms later and runs. In the last case the dropped press at 100 leaves the stamp at 0, so
    // 150 runs.
    const Case cases[] = {
        {"40 ms apart", {{0, back, 0, true}, {40, back, 0, false}}},
        {"other direction", {{0, back, 0, true}, {40, fwd, 0, true}, {80, back, 0, false}, {80, fwd, 0, false}}},
        {"window is 150 ms", {{0, back, 0, true}, {149, back, 0, false}, {150, back, 0, true}}},
        {"counted from the end", {{0, back, 100, true}, {200, back, 0, false}, {250, back, 0, true}}},
        {"debounced press moves nothing", {{0, fwd, 0, true}, {100, fwd, 0, false}, {150, fwd, 0, true}}},
    };
    for (const auto& c : cases) {
        // The clock carries on from case to case, so a stamp left by the previous case could block
        // the first step of this one.
        BrowserNavDebounce fresh;
        const auto start = clock.now();
        std::size_t expected_injected = 0;
        std::size_t expected_debounced = 0;
        injected.clear();
        logs.clear();
        for (const auto& step : c.steps) {
            // Moves to an absolute time. A step that itself took 100 ms therefore does not push
            // the later steps back.
            clock.advance_to(start + milliseconds(step.at_ms));
            // Advancing the clock inside the injector makes the navigation last takes_ms, so the
            // stamp set at its start and the one set at its end differ.
            const ActionInjector slow = [&](const Action& a) {
                injected.push_back(a.kind());
                clock.advance(milliseconds(step.takes_ms));
            };
            run_browser_navigation(Action(step.kind), resolved_target::Generic{}, fresh, clock, slow);
            (step.runs ? expected_injected : expected_debounced) += 1;
            // Fatal, because the expectations for later steps depend on which earlier ones ran.
            ASSERT_EQ(injected.size(), expected_injected) << c.name << " at " << step.at_ms;
        }
        EXPECT_EQ(logs.count(kDebounced, kRuntime), expected_debounced) << c.name;
    }
    // The logs were cleared at the start of the last case, so the newest record is its dropped
    // forward press at 100 ms.
    const auto records = logs.find(kDebounced, kRuntime);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(*records.back().field("action"), core::binding::action_label(Action(ActionKind::BrowserForward)));
}

// The value returned by accept identifies one dispatch. Later refresh and clear calls must present
// it, and they act only while it is still the current stamp.
TEST_F(BrowserNav, StampsBehindTheClockAndStaleUpdates) {
    const auto t = clock.now();
    ASSERT_EQ(debounce.accept(false, clock), t);
    // Time since the stamp would be minus 500 ms here. That counts as inside the window, and the
    // refused press leaves the stamp where it was.
    testing::ManualClock behind(t - milliseconds(500), clock.wall_now());
    EXPECT_FALSE(debounce.accept(false, behind));  // clock earlier than the stamp
    EXPECT_EQ(debounce.stamp(false), t);

    // A dispatch whose stamp was replaced leaves the newer one alone.
    clock.advance(milliseconds(300));
    // 300 ms is past the 150 ms window, so this press is accepted and replaces the stamp t.
    const auto newer = debounce.accept(false, clock);
    ASSERT_EQ(newer, t + milliseconds(300));
    clock.advance(milliseconds(100));
    debounce.refresh(false, t, clock);
    debounce.clear(false, t);
    EXPECT_EQ(debounce.stamp(false), newer);
    // With the matching stamp, refresh moves it to the present, t + 400 ms. The clear below must
    // then name that new value.
    debounce.refresh(false, *newer, clock);
    EXPECT_EQ(debounce.stamp(false), clock.now());
    debounce.clear(false, clock.now());
    EXPECT_EQ(debounce.stamp(false), std::nullopt);
    EXPECT_EQ(debounce.stamp(true), std::nullopt);
}

// Both presses happen at the same clock time, which works because each direction has its own
// stamp. The two buttons also use different identifier styles.
TEST_F(BrowserNav, SafariTargetPressesTheToolbarButton) {
    const auto back = button("BackButton");
    const auto forward = button("BackForwardToolbarButton_Forward");
    safari_window(node("AXWindow", {node("AXToolbar", {node("AXGroup", {back, forward})})}));

    navigate(ActionKind::BrowserBack, resolved_target::Safari{SAFARI_PID});
    navigate(ActionKind::BrowserForward, resolved_target::Safari{SAFARI_PID});
    EXPECT_EQ(apps.ax->performed(), (std::vector<std::pair<SimAxNode, std::string>>{{back, "AXPress"}, {forward, "AXPress"}}));
    EXPECT_TRUE(injected.empty());
    const auto ok = logs.find("AX browser navigate succeeded", kBrowser);
    ASSERT_EQ(ok.size(), 2u);
    EXPECT_EQ(*ok[1].field("forward"), "true");
    EXPECT_TRUE(debounce.stamp(false));  // refreshed, still set
    EXPECT_EQ(apps.ax->live_elements(), 0u);
    EXPECT_EQ(apps.applications->live_objects(), 0u);
}

// A press meant for Safari must not turn into a shortcut, which would land in whichever
// application is in front.
TEST_F(BrowserNav, FailedSafariNavigationSendsNothingAndFreesTheDirection) {
    const auto back = button("BackButton");
    const auto window = node("AXWindow", {node("AXToolbar", {back})});
    safari_window(window);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Message expected from the browser search or press; nullopt where the case checks none.
        std::optional<std::string_view> trace;
    };
    // The cases run in order on the same services, so each one arranges what it needs. The second
    // leaves Safari without a focused window, and the later ones call safari_window to bring back
    // both window and focus.
    const Case cases[] = {
        {"Safari not frontmost", [&] { apps.applications->set_frontmost(EDITOR_PID); }, std::nullopt},
        {"no focused window",
         [&] {
             apps.ax->set_application(SAFARI_PID, apps.ax->add_node());
             apps.applications->set_frontmost(SAFARI_PID);
         },
         std::nullopt},
        {"button missing", [&] { safari_window(node("AXWindow", {node("AXToolbar")})); },
         "AX browser navigate: button not found"},
        {"Safari left before the press", [&] { safari_window(window); apps.applications->change_frontmost_after(1, EDITOR_PID); },
         "AX browser navigate: AXPress failed"},
        {"AXPress error", [&] { safari_window(window); apps.ax->set_action_result(back, "AXPress", platform::kAXErrorCannotComplete); },
         "AX browser navigate: AXPress failed"},
    };
    for (const auto& c : cases) {
        c.arrange();
        logs.clear();
        navigate(ActionKind::BrowserBack, resolved_target::Safari{SAFARI_PID});
        const auto suppressed = logs.find(kSuppressed, kRuntime);
        // The clock stands still in this test. If one failure kept its stamp, the next case would
        // be debounced and this count would be 0.
        ASSERT_EQ(suppressed.size(), 1u) << c.name;
        EXPECT_EQ(*suppressed[0].field("pid"), std::to_string(SAFARI_PID)) << c.name;
        EXPECT_EQ(*suppressed[0].field("action"), core::binding::action_label(Action(ActionKind::BrowserBack)));
        if (c.trace) {
            EXPECT_EQ(logs.count(*c.trace, kBrowser), 1u) << c.name;
        }
        EXPECT_FALSE(logs.contains("AX browser navigate succeeded")) << c.name;
        // No shortcut as a fallback, and an immediate retry is not debounced.
        EXPECT_TRUE(injected.empty()) << c.name;
        EXPECT_EQ(debounce.stamp(false), std::nullopt) << c.name;
        EXPECT_TRUE(apps.ax->performed().empty()) << c.name;
        EXPECT_EQ(apps.ax->live_elements(), 0u) << c.name;
    }
    EXPECT_FALSE(logs.contains(kDebounced));
    EXPECT_EQ(apps.applications->live_objects(), 0u);
}

// Nodes are set up directly in the simulation, so the empty call log shows that the generic path
// never asked accessibility anything.
TEST_F(BrowserNav, GenericTargetUsesTheInjectorEvenWithSafariInFront) {
    safari_window(node("AXWindow", {node("AXToolbar", {button("BackButton")})}));
    navigate(ActionKind::BrowserBack, resolved_target::Generic{});
    EXPECT_EQ(injected, std::vector<ActionKind>{ActionKind::BrowserBack});
    EXPECT_TRUE(apps.ax->performed().empty());
    EXPECT_TRUE(apps.ax->calls().calls().empty());
}

TEST_F(BrowserNav, TreeSearch) {
    auto& ax = *apps.ax;
    const auto in_group = button("BackButton");
    EXPECT_EQ(find(node("AXWindow", {node("AXToolbar", {node("AXGroup", {in_group})})})), in_group);

    // The toolbar comes last and holds the second accepted identifier. The containers before it
    // each hide a BackButton, so entering any of them would return the wrong node.
    const auto alternative = button("BackForwardToolbarButton_Back");
    const auto tabbed = button("BackButton");
    const auto split = button("BackButton");
    const auto radio_child = button("BackButton");
    EXPECT_EQ(find(node("AXWindow", {node("AXTabGroup", {tabbed}), node("AXSplitGroup", {split}),
                                     node("AXOpaqueProviderGroup", {button("BackButton")}),
                                     node("AXRadioButton", {radio_child}), node("AXToolbar", {alternative})})),
              alternative);

    // Identifiers match exactly; a button is never searched below; direction sets are separate.
    EXPECT_EQ(find(node("AXWindow", {button("BackButton2"), button("backbutton"), button("Other", {button("BackButton")})})), 0u);
    // Each direction passes its own identifier list, so the forward button is invisible to a back
    // search.
    const auto fwd = button("ForwardButton");
    EXPECT_EQ(find(node("AXWindow", {fwd})), 0u);
    EXPECT_EQ(find(node("AXWindow", {fwd}), true), fwd);

    // A role that cannot be read is searched through; values that are not elements are skipped.
    const auto unreadable = node(std::nullopt);
    const auto under_unreadable = button("BackButton");
    ax.set_attribute(unreadable, "AXChildren", {std::vector<SimAxValue>{{std::string("text")}, {std::int64_t{3}}, {SimAxValue::Node{under_unreadable}}}});
    // Covers both ways a role can be unreadable: the inner node has none at all, and reading the
    // outer one fails with an error.
    const auto role_error = node("AXGroup", {unreadable});
    ax.set_attribute_error(role_error, "AXRole", platform::kAXErrorCannotComplete);
    EXPECT_EQ(find(node("AXWindow", {role_error})), under_unreadable);

    // The start is itself the button: handed back retained.
    const auto root_button = button("BackButton");
    EXPECT_EQ(find(root_button), root_button);

    // Depth 6 reaches five levels below the start, not six.
    const auto five_below = button("BackButton");
    // Wraps the leaf in the given number of groups, which places it that many levels below the
    // start.
    auto chain = [&](SimAxNode leaf, int groups) {
        for (int i = 0; i < groups; ++i) leaf = node("AXGroup", {leaf});
        return leaf;
    };
    // The start itself uses up one unit of depth, so a limit of 6 covers it and five levels below.
    EXPECT_EQ(find(chain(five_below, 5)), five_below);
    EXPECT_EQ(find(chain(button("BackButton"), 6)), 0u);
    // Earlier searches filled the call log. Once it is cleared, the count shows that a depth of 0
    // returns before reading a single attribute, even of the start.
    ax.calls().clear();
    EXPECT_EQ(find(chain(button("BackButton"), 1), false, 0), 0u);
    EXPECT_EQ(ax.calls().count("AXUIElementCopyAttributeValue"), 0u);
}

}  // namespace
}  // namespace quilmet::inject
