/*
 * Pins down how a binding Action is turned into a SystemCommand and which commands depend on the
 * focused window's side of things, as is_focus_bound reports it. The first test walks the action
 * kinds and reduces each mapped command to a small pair through shape(), so one table can cover
 * the whole mapping. The second looks at what that pair leaves out: that commands point into the
 * Action instead of copying its payload. The remaining tests call is_focus_bound on hand-built
 * commands and run the fixed shortcut texts through the parser.
 */
#include "quilmet/inject/system_command.hpp"

#include <gtest/gtest.h>

namespace quilmet::inject {
namespace {

using core::binding::Action;
using core::binding::ActionKind;

// The variant index and the sub-code (or -1) of a command.
std::pair<std::size_t, int> shape(const SystemCommand& c) {
    // A variant holds one alternative at a time, so at most one of the checks below changes this
    // value and their order does not matter. An alternative without a sub-code keeps -1, which
    // sets it apart from code 0.
    int sub = -1;
    if (auto* m = std::get_if<command::MouseButton>(&c)) sub = m->button;
    if (auto* b = std::get_if<command::BuiltinShortcut>(&c)) sub = b->index;
    if (auto* s = std::get_if<command::SystemAction>(&c)) sub = s->code;
    if (auto* k = std::get_if<command::MediaKey>(&c)) sub = k->code;
    // Folds both axes into one number: {0, 1} gives 1 and {-1, 0} gives -10. This tells single
    // steps apart, but larger ones can collide, as {1, 0} and {0, 10} both give 10.
    if (auto* s = std::get_if<command::Scroll>(&c)) sub = s->dx * 10 + s->dy;
    if (auto* s = std::get_if<command::Script>(&c)) sub = static_cast<int>(s->script.index());
    return {c.index(), sub};
}

TEST(SystemCommand, EveryActionMapsByItsIndex) {
    // Positions of the alternatives inside SystemCommand, written out by hand; reordering the
    // variant means changing them here too.
    constexpr std::size_t None = 0, Mouse = 1, Builtin = 2, Custom = 3, Hold = 4, Scroll = 5, Media = 6, System = 7,
                          Script = 8, Text = 9, Device = 10;
    // Row i is the expectation for the ActionKind with value i, so row 22 is {System, 0} and row
    // 45 is {System, 9}, apart from the other system codes. A row left out at the end would become
    // {0, 0}, which fails even for None, since its sub-code is -1.
    const std::array<std::pair<std::size_t, int>, core::binding::ACTION_COUNT> expected = {{
        {None, -1},    {Mouse, 0},     {Mouse, 1},     {Mouse, 2},     {Mouse, 3},     {Mouse, 4},
        {Builtin, 0},  {Builtin, 1},   {Builtin, 2},   {Builtin, 3},   {Builtin, 4},   {Builtin, 5},
        {Builtin, 6},  {Builtin, 7},   {Builtin, 8},   {Builtin, 9},   {Builtin, 10},  {Builtin, 11},
        {Builtin, 12}, {Builtin, 13},  {Builtin, 14},  {Builtin, 15},  {System, 0},    {System, 1},
        {System, 2},   {System, 3},    {System, 4},    {System, 5},    {System, 6},    {System, 7},
        {System, 8},   {Media, 0},     {Media, 1},     {Media, 2},     {Media, 3},     {Media, 4},
        {Media, 5},    {Device, -1},   {Device, -1},   {Device, -1},   {Scroll, 1},    {Scroll, -1},
        {Scroll, -10}, {Scroll, 10},   {Custom, -1},   {System, 9},    {Text, -1},     {Script, 0},
        {Script, 1},   {Script, 2},    {Device, -1},   {Device, -1},   {Hold, -1},
    }};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Built from the kind alone, so this loop checks the choice of command and sub-code, not
        // the payload.
        const Action action(static_cast<ActionKind>(i));
        EXPECT_EQ(shape(map_action_to_system_command(action)), expected[i]) << core::binding::ACTION_NAMES[i];
    }
}

// Compares addresses, not contents: equal text in a copy would fail. The actions are named locals
// because a command that borrows is valid only while its Action lives.
TEST(SystemCommand, PayloadsAreBorrowedFromTheAction) {
    const auto custom = Action::custom_shortcut({0x01, 14});
    EXPECT_EQ(std::get<command::CustomShortcut>(map_action_to_system_command(custom)).chord, &custom.chord());
    const auto hold = Action::hold_shortcut({0x02, 4});
    EXPECT_EQ(std::get<command::HoldShortcut>(map_action_to_system_command(hold)).chord, &hold.chord());
    const auto text = Action::type_text("hello");
    EXPECT_EQ(std::get<command::TypeText>(map_action_to_system_command(text)).text.data(), text.text().data());
    const auto script = Action::run_apple_script("beep");
    auto s = std::get<command::Script>(map_action_to_system_command(script));
    EXPECT_EQ(std::get<command::AppleScript>(s.script).script.data(), script.text().data());
    const auto shell = Action::run_shell_command("true");
    s = std::get<command::Script>(map_action_to_system_command(shell));
    EXPECT_EQ(std::get<command::ShellCommand>(s.script).command.data(), shell.text().data());
    // One step keeps the list non-empty; two empty lists could both give a null data pointer and
    // match without proving anything.
    const auto flow = Action::workflow({core::binding::step::Delay{5}});
    s = std::get<command::Script>(map_action_to_system_command(flow));
    EXPECT_EQ(std::get<command::Workflow>(s.script).steps.data(), flow.steps().data());
    // The Action here is a temporary, which is fine because only the alternative is looked at,
    // within the same expression.
    EXPECT_TRUE(std::holds_alternative<command::DeviceAction>(map_action_to_system_command(Action::set_dpi_preset(3))));
}

TEST(SystemCommand, FocusBound) {
    const core::binding::KeyChord chord{};
    const std::pair<SystemCommand, bool> table[] = {
        {command::None{}, false},
        {command::MouseButton{0}, false},
        {command::BuiltinShortcut{8}, true},
        {command::CustomShortcut{&chord}, true},
        {command::HoldShortcut{&chord}, true},
        {command::Scroll{0, 1}, false},
        {command::MediaKey{0}, false},
        {command::Script{command::AppleScript{"x"}}, true},
        {command::Script{command::ShellCommand{"x"}}, true},
        {command::Script{command::Workflow{}}, true},
        {command::TypeText{"x"}, true},
        {command::DeviceAction{}, false},
    };
    for (const auto& [c, bound] : table) EXPECT_EQ(is_focus_bound(c), bound) << c.index();
    for (std::uint8_t code = 0; code < 10; ++code) {
        // Of the ten codes tried, just code 1 is focus-bound. The cast to int makes a failure
        // print a number, as a std::uint8_t would be streamed as a character.
        EXPECT_EQ(is_focus_bound(command::SystemAction{code}), code == 1) << int(code);
    }
}

TEST(SystemCommand, FixedShortcutTextsParse) {
    // Checks that each text is accepted, not which chord it yields.
    for (auto text : BUILTIN_SHORTCUT_TEXTS) EXPECT_TRUE(core::binding::parse_key_shortcut(text)) << text;
    EXPECT_TRUE(core::binding::parse_key_shortcut(LOCK_SCREEN_SHORTCUT));
}

}  // namespace
}  // namespace quilmet::inject
