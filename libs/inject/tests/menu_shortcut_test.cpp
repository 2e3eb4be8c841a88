/*
 * Checks the search for a menu item by its keyboard shortcut, and the neighbouring lookup,
 * formatting and trace helpers. Menu trees are built as simulated Accessibility nodes, registered
 * as an application, and walked depth first until an enabled item with the same key and modifiers
 * turns up. A numeric budget limits how deep the walk goes. Attributes that are missing or of the
 * wrong type must not stop the search. Another test covers a registry that maps menu items to
 * their localized shortcuts and is shared between callers, so it is cleared before and after use.
 */
#include "quilmet/inject/menu_shortcut.hpp"

#include <gtest/gtest.h>

#include "inject_apps_fixture.hpp"

namespace quilmet::inject {
namespace {

using platform::sim::SimAxNode;
using platform::sim::SimAxValue;

// The fields are command, shift, option and control, in that order, so this is Command alone.
constexpr Modifiers CMD{true, false, false, false};

// Builds a menu tree in the Accessibility stand-in.
class MenuWalk : public test::AppsFixture {
protected:
    SimAxNode node(const std::string& role, std::vector<SimAxNode> children = {}) {
        return ax_node(role, std::move(children));
    }
    // Leaving out modifiers omits the attribute altogether, which differs from storing 0, although
    // the search reads both as plain Command.
    SimAxNode item(const std::string& cmd_char, std::optional<std::int64_t> modifiers, bool enabled,
                   std::vector<SimAxNode> children = {}) {
        const auto n = node("AXMenuItem", std::move(children));
        apps.ax->set_attribute(n, "AXMenuItemCmdChar", {cmd_char});
        if (modifiers) apps.ax->set_attribute(n, "AXMenuItemCmdModifiers", {*modifiers});
        apps.ax->set_attribute(n, "AXEnabled", {enabled});
        return n;
    }
    // Runs one search from the application element and returns the matching node, with 0 standing
    // for no match. It also checks element ownership on each call: references taken while walking
    // must be released by the time the search returns.
    SimAxNode find(SimAxNode root, const MenuShortcut& shortcut, std::uint8_t depth = 6) {
        auto& ax = *apps.ax;
        ax.set_application(1, root);
        AxElementRef start(&ax, ax.create_application(1));
        auto found = find_menu_item_for_shortcut(ax, start.get(), shortcut, MenuAttributeNames{}, depth);
        const auto result = found ? ax.node_of(found.get()) : 0;
        EXPECT_EQ(ax.live_elements(), found ? 2u : 1u);  // only the start and the answer are held
        return result;
    }
};

TEST_F(MenuWalk, FindsTheFirstEnabledMatchDepthFirst) {
    const auto shifted = item("[", 1, true);     // ⇧⌘[
    const auto disabled_below = item("[", 0, true);
    // The item matches "[" with Command but is disabled, so it is passed over. Its submenu must
    // still be searched, where disabled_below is the enabled match.
    const auto disabled = item("[", 0, false, {node("AXMenu", {disabled_below})});
    const auto no_modifiers = item("]", std::nullopt, true);
    const auto upper = item("K", 0, true);
    // In this mask 1 is Shift, 2 Option, 4 Control, and 8 means that Command is not part of the
    // shortcut. The value 14 is thus Control and Option without Command.
    const auto control_option = item("x", 8 | 4 | 2, true);  // no Command, control and option
    const auto bar = node("AXMenuBar", {node("AXMenuBarItem", {node("AXMenu", {shifted})}),
                                        node("AXMenuBarItem", {node("AXMenu", {disabled, no_modifiers, upper,
                                                                                control_option})})});
    EXPECT_EQ(find(bar, {"[", CMD}), disabled_below);
    EXPECT_EQ(find(bar, {"[", {true, true, false, false}}), shifted);
    EXPECT_EQ(find(bar, {"]", CMD}), no_modifiers);
    // The item shows "K" while the shortcut asks for "k", so the comparison ignores case; Shift
    // comes from the mask and not from the letter.
    EXPECT_EQ(find(bar, {"k", CMD}), upper);
    EXPECT_EQ(find(bar, {"x", {false, false, true, true}}), control_option);
    EXPECT_EQ(find(bar, {"x", CMD}), 0u);
    // A stored 0 means Command, so asking for "[" with no modifiers at all must not match it.
    EXPECT_EQ(find(bar, {"[", {false, false, false, false}}), 0u);
}

TEST_F(MenuWalk, OddValuesAreNoMatchAtThatElement) {
    auto& ax = *apps.ax;
    const auto wrong_type = item("[", 0, true);
    ax.set_attribute(wrong_type, "AXMenuItemCmdModifiers", {std::string("0")});  // not a number: Command alone
    const auto not_boolean = item("]", 0, true);
    // The number 1 is not accepted as true. This item comes before target in the walk, so treating
    // it as enabled would change the answer to the "]" search.
    ax.set_attribute(not_boolean, "AXEnabled", {std::int64_t{1}});
    const auto role_error = node("AXGroup", {item("]", 0, true)});
    ax.set_attribute_error(role_error, "AXRole", platform::kAXErrorCannotComplete);
    const auto target = ax.add_node();  // under the group whose role cannot be read
    // Replaces the child list made above, leaving target as the one real element. The string in
    // front of it must be skipped without giving up on the rest of the list.
    ax.set_attribute(role_error, "AXChildren", {std::vector<SimAxValue>{{std::string("not an element")}, {SimAxValue::Node{target}}}});
    ax.set_attribute(target, "AXRole", {std::string("AXMenuItem")});
    ax.set_attribute(target, "AXMenuItemCmdChar", {std::string("]")});
    ax.set_attribute(target, "AXEnabled", {true});
    const auto bad_children = node("AXMenu");
    ax.set_attribute(bad_children, "AXChildren", {std::string("x")});
    // The node with the unusable child list stands first, so the walk has to treat it as childless
    // and carry on with its siblings.
    const auto bar = node("AXMenuBar", {bad_children, wrong_type, not_boolean, role_error});
    EXPECT_EQ(find(bar, {"[", CMD}), wrong_type);
    EXPECT_EQ(find(bar, {"]", CMD}), target);
}

TEST_F(MenuWalk, BudgetBoundsTheDepth) {
    // Counting the bar as the first level, second_level lies on the sixth and third_level on the
    // eighth. The default budget of 6 reaches the former and stops before the latter.
    const auto second_level = item("1", 0, true);
    const auto third_level = item("2", 0, true);
    const auto bar = node(
        "AXMenuBar",
        {node("AXMenuBarItem",
              {node("AXMenu", {node("AXMenuItem", {node("AXMenu", {second_level, node("AXMenuItem", {node("AXMenu", {third_level})})})})})})});
    EXPECT_EQ(find(bar, {"1", CMD}), second_level);
    EXPECT_EQ(find(bar, {"2", CMD}), 0u);
    // Cleared so that the count below belongs to the zero-budget search alone, which must end
    // before it reads a single attribute.
    apps.ax->calls().clear();
    EXPECT_EQ(find(bar, {"1", CMD}, 0), 0u);
    EXPECT_EQ(apps.ax->calls().count("AXUIElementCopyAttributeValue"), 0u);
}

TEST_F(MenuWalk, LocalizedFormFromTheRegistry) {
    auto& registry = menu_item_registry();
    registry.clear();
    EXPECT_EQ(menu_shortcut_of_item(0x01, 47), std::nullopt);
    // The extra low bit 1 is not one of the modifiers and must vanish from the result, which holds
    // just command and option.
    const auto first = apps.applications->make_menu_item("\xC3\x9C", platform::NSEventModifierFlagCommand |
                                                                          platform::NSEventModifierFlagOption | 1);
    const auto second = apps.applications->make_menu_item("[", platform::NSEventModifierFlagCommand);
    // The last two entries share the pair 0x01 and 47, and the earlier one wins: the result is the
    // shortcut of first. The entry with 48 shows that both numbers have to agree.
    registry = {{0x01, 48, second}, {0x01, 47, first}, {0x01, 47, second}};
    EXPECT_EQ(menu_shortcut_of_item(0x01, 47), (MenuShortcut{"\xC3\xBC", {true, false, true, false}}));  // Ü -> ü
    EXPECT_EQ(menu_shortcut_of_item(0x03, 47), std::nullopt);
    registry.clear();
}

TEST(MenuShortcutText, DebugFormAndTraceEvents) {
    // Mixed values make a swapped pair of fields visible in the text; only command and control are
    // true.
    const MenuShortcut s{"[", {true, false, false, true}};
    EXPECT_EQ(fmt::format("{:?}", s),
              R"(MenuShortcut { key: "[", modifiers: Modifiers { command: true, shift: false, option: false, control: true } })");
    core::DebugSpec spec;
    spec.debug = true;
    EXPECT_EQ(core::debug_value(std::optional<MenuShortcut>(s), spec), "Some(" + fmt::format("{:?}", s) + ")");
    EXPECT_EQ(core::debug_value(std::optional<MenuShortcut>(), spec), "None");

    testing::LogCapture logs;
    trace_browser_nav_succeeded(true);
    trace_browser_nav_press_failed(false);
    trace_browser_nav_button_not_found(false);
    constexpr std::string_view target = "quilmet_inject::inject::macos::browser";
    // at(0) throws if the record is missing, so a lost trace event fails the test instead of
    // reading past an empty result.
    EXPECT_EQ(*logs.find("AX browser navigate succeeded", target).at(0).field("forward"), "true");
    EXPECT_EQ(*logs.find("AX browser navigate: AXPress failed", target).at(0).field("forward"), "false");
    EXPECT_EQ(*logs.find("AX browser navigate: button not found", target).at(0).field("forward"), "false");
}

}  // namespace
}  // namespace quilmet::inject
