/*
 * Checks how actions are read from TOML text, compared and labelled. Most reading tests go through
 * read_in, which parses a snippet and reads it in one of two contexts. Both contexts accept the
 * same payloads, but they differ on the table form of words without payload and on unknown keys in
 * a delay. The wording of errors for malformed values is checked for the standalone reader, while
 * the bindings context need only refuse them.
 */
#include "quilmet/core/binding/action.hpp"

#include <gtest/gtest.h>

#include "toml_value.hpp"

namespace quilmet::core::binding {
namespace {

using testing::error_of;
using testing::TomlValue;

// Reduces an error to its message so that tests can compare plain strings. The parsed TomlValue is
// destroyed on return, so the tests look at the Action after its document is gone.
Result<Action, std::string> read_in(ActionContext context, std::string_view text) {
    TomlValue v(text);
    auto r = read_action(v, context);
    if (!r) return err(r.error().message());
    return std::move(r).value();
}

TEST(BindingAction, EveryWordReadsToItsOrdinal) {
    // Fixes the number of words; adding an action means changing this count and the one in the
    // label test.
    ASSERT_EQ(ACTION_NAMES.size(), 53u);
    for (std::size_t i = 0; i < ACTION_NAMES.size(); ++i) {
        // The index is cast to the enumeration, so ACTION_NAMES must be in enumerator order. A
        // swapped pair of names would show up in the comparisons below.
        const auto kind = static_cast<ActionKind>(i);
        SCOPED_TRACE(ACTION_NAMES[i]);
        EXPECT_EQ(action_variant_from_name(ACTION_NAMES[i]).value(), i);
        const std::string bare = fmt::format("\"{}\"", ACTION_NAMES[i]);
        // Doubled braces are how fmt prints a single one: for Copy this gives { Copy = {} }.
        const std::string unit_table = fmt::format("{{ {} = {{}} }}", ACTION_NAMES[i]);
        for (auto context : {ActionContext::Standalone, ActionContext::InBindings}) {
            auto r = read_in(context, bare);
            // A bare word has no place for a value, so an action that needs one is refused in both
            // contexts with the same message.
            if (action_has_payload(kind)) {
                EXPECT_EQ(r.error(), "invalid type: unit variant, expected newtype variant");
            } else {
                EXPECT_EQ(r.value(), Action(kind));
            }
        }
        if (!action_has_payload(kind)) {
            // The word's table form is the reader's own enumeration rule; `bindings` takes words bare.
            EXPECT_EQ(read_in(ActionContext::Standalone, unit_table).value(), Action(kind));
            // An empty array counts as "no payload", just like the empty table.
            EXPECT_EQ(
                read_in(ActionContext::Standalone, fmt::format("{{ {} = [] }}", ACTION_NAMES[i])).value(),
                Action(kind));
            EXPECT_FALSE(read_in(ActionContext::InBindings, unit_table));
        }
    }
}

// Reads each payload form in both contexts and expects equal actions. Typed text keeps its outer
// spaces and may be empty, while an application path is trimmed. If no name is given, it comes
// from the path: Safari.app gives "Safari". The array form supplies path and name by position.
TEST(BindingAction, PayloadsInBothContexts) {
    // Shortcuts are pairs of modifiers and key. Cmd+C has modifier value 1 and cmd+shift+k has 3,
    // so Shift adds 2; Esc alone has 0. The spellings "Cmd" and "cmd" are both accepted.
    const std::vector<WorkflowStep> steps = {step::PressKey{{0x01, 0x06}}, step::Delay{250},
                                             step::TypeText{"hi"}};
    const struct {
        // Single quotes inside are TOML literal strings, which saves escaping in the C++ text.
        std::string_view text;
        Action expected;
    } cases[] = {
        {"{ SetDpiPreset = 0 }", Action::set_dpi_preset(0)},
        {"{ SetDpiPreset = 255 }", Action::set_dpi_preset(255)},
        {"{ CustomShortcut = 'cmd+shift+k' }", Action::custom_shortcut({0x03, 0x0E})},
        {"{ HoldShortcut = 'Esc' }", Action::hold_shortcut({0x00, 0x29})},
        {"{ TypeText = '  spaced  ' }", Action::type_text("  spaced  ")},
        {"{ TypeText = '' }", Action::type_text("")},
        {"{ RunAppleScript = 'beep' }", Action::run_apple_script("beep")},
        {"{ RunShellCommand = 'open -a Mail' }", Action::run_shell_command("open -a Mail")},
        {"{ Workflow = [] }", Action::workflow({})},
        {"{ Workflow = [{ PressKey = 'Cmd+C' }, { Delay = { millis = 250 } }, { TypeText = 'hi' }] }",
         Action::workflow(steps)},
        {"{ OpenApplication = { path = ' /Applications/Safari.app ' } }",
         Action::open_application({"/Applications/Safari.app", "Safari"})},
        {"{ OpenApplication = ['/Applications/Mail.app', 'Post'] }",
         Action::open_application({"/Applications/Mail.app", "Post"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_in(ActionContext::Standalone, c.text).value(), c.expected);
        // The same text must not change its meaning when it stands inside bindings.
        EXPECT_EQ(read_in(ActionContext::InBindings, c.text).value(), c.expected);
    }
}

// Covers values of the wrong type, tables without exactly one key, numbers just outside u8 (256
// and -1), and payloads that their own parser rejects.
TEST(BindingAction, StandaloneErrorsKeepTheReaderWording) {
    const struct {
        std::string_view text;
        // Only the start of the message, because the unknown-variant error goes on to list the
        // remaining names.
        std::string_view message;
    } cases[] = {
        {"5", "wanted string or table"},
        {"true", "wanted string or table"},
        {"['Copy']", "wanted string or table"},
        {"{}", "wanted exactly 1 element, found 0 elements"},
        {"{ Copy = {}, Paste = {} }", "wanted exactly 1 element, more than 1 element"},
        {"{ SetDpiPreset = 256 }", "invalid value: integer `256`, expected u8"},
        {"{ SetDpiPreset = -1 }", "invalid value: integer `-1`, expected u8"},
        {"{ SetDpiPreset = '2' }", "invalid type: string \"2\", expected u8"},
        {"{ CustomShortcut = 'cmd+shift' }", "keyboard shortcut must contain a key"},
        {"{ HoldShortcut = '' }", "keyboard shortcut must not be empty"},
        {"{ TypeText = 5 }", "invalid type: integer `5`, expected a string"},
        {"{ Workflow = 'x' }", "invalid type: string \"x\", expected a sequence"},
        {"{ Workflow = ['TypeText'] }", "invalid type: unit variant, expected newtype variant"},
        {"{ OpenApplication = { path = '   ' } }", "application path must not be empty"},
        {"{ OpenApplication = 'Safari' }",
         "invalid type: string \"Safari\", expected struct ApplicationTargetWire"},
        {"{ Up = 'Copy' }", "unknown variant `Up`, expected one of `None`, `LeftClick`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto message = error_of(read_standalone_action, c.text);
        EXPECT_TRUE(message.starts_with(c.message)) << message;
        // The bindings context must refuse the same text, but its wording is left open here.
        EXPECT_FALSE(read_in(ActionContext::InBindings, c.text));
    }
}

TEST(BindingAction, UnknownWordListsAllNamesInOrder) {
    // Lower-case "copy" is no known word: names are matched with their exact case.
    const auto message = error_of(read_standalone_action, "'copy'");
    EXPECT_TRUE(message.starts_with("unknown variant `copy`, expected one of `None`, `LeftClick`, "))
        << message;
    // The list closes with the last three names, so an action appended to the table changes this
    // line too.
    EXPECT_TRUE(message.ends_with("`ShowActionsRing`, `OpenApplication`, `HoldShortcut`")) << message;
}

// The same text is an error in one context and valid in the other. Standalone, the unknown key
// `pause` is refused by name; inside bindings it is skipped and the delay of 5 is kept.
TEST(BindingAction, DelayExtraKeysRefusedStandaloneSkippedInBindings) {
    constexpr std::string_view text = "{ Workflow = [{ Delay = { millis = 5, pause = 1 } }] }";
    EXPECT_EQ(error_of(read_standalone_action, text), "unknown field `pause`, expected `millis`");
    EXPECT_EQ(read_in(ActionContext::InBindings, text).value(), Action::workflow({step::Delay{5}}));
}

TEST(BindingAction, EqualityComparesKindAndPayload) {
    EXPECT_TRUE(action_eq(Action(ActionKind::Copy), Action(ActionKind::Copy)));
    EXPECT_FALSE(action_eq(Action(ActionKind::Copy), Action(ActionKind::Paste)));
    EXPECT_FALSE(action_eq(Action::set_dpi_preset(1), Action::set_dpi_preset(2)));
    // Both hold the payload {1, 4}, so only the kind tells them apart; comparing payloads alone
    // would call them equal.
    EXPECT_FALSE(action_eq(Action::custom_shortcut({1, 4}), Action::hold_shortcut({1, 4})));
    EXPECT_FALSE(action_eq(Action::type_text("a"), Action::run_shell_command("a")));
    EXPECT_FALSE(action_eq(Action::workflow({step::Delay{1}}), Action::workflow({step::Delay{2}})));
    // Steps follow the same rule: equal text in steps of different types is not equal.
    EXPECT_FALSE(
        action_eq(Action::workflow({step::TypeText{"a"}}), Action::workflow({step::RunAppleScript{"a"}})));
    // The name counts as well as the path.
    EXPECT_FALSE(action_eq(Action::open_application({"/a", "A"}), Action::open_application({"/a", "B"})));
    EXPECT_TRUE(action_eq(Action::open_application({"/a", "A"}), Action::open_application({"/a", "A"})));
}

TEST(BindingActionLabel, EveryAction) {
    // Actions without payload are given as a bare ActionKind, which converts to Action. Presets
    // are stored from 0 but shown from 1, so 255 must print as 256 and not wrap round to 0. Typed
    // text appears unescaped, quotes and newline included, whereas scripts and commands keep their
    // content out of the label. An empty application name leaves "Open " and does not fall back to
    // the path.
    const std::vector<std::pair<Action, std::string_view>> cases = {
        {ActionKind::None, "Do Nothing"},
        {ActionKind::LeftClick, "Left Click"},
        {ActionKind::RightClick, "Right Click"},
        {ActionKind::MiddleClick, "Middle Click"},
        {ActionKind::MouseBack, "Back (Button 4)"},
        {ActionKind::MouseForward, "Forward (Button 5)"},
        {ActionKind::Copy, "Copy"},
        {ActionKind::Paste, "Paste"},
        {ActionKind::Cut, "Cut"},
        {ActionKind::Undo, "Undo"},
        {ActionKind::Redo, "Redo"},
        {ActionKind::SelectAll, "Select All"},
        {ActionKind::Find, "Find"},
        {ActionKind::Save, "Save"},
        {ActionKind::BrowserBack, "Browser Back"},
        {ActionKind::BrowserForward, "Browser Forward"},
        {ActionKind::NewTab, "New Tab"},
        {ActionKind::CloseTab, "Close Tab"},
        {ActionKind::ReopenTab, "Reopen Tab"},
        {ActionKind::NextTab, "Next Tab"},
        {ActionKind::PrevTab, "Previous Tab"},
        {ActionKind::ReloadPage, "Reload Page"},
        {ActionKind::MissionControl, "Mission Control"},
        {ActionKind::AppExpose, "App Expos\xC3\xA9"},
        {ActionKind::PreviousDesktop, "Previous Desktop"},
        {ActionKind::NextDesktop, "Next Desktop"},
        {ActionKind::ShowDesktop, "Show Desktop"},
        {ActionKind::LaunchpadShow, "Launchpad"},
        {ActionKind::LockScreen, "Lock Screen"},
        {ActionKind::Screenshot, "Screenshot"},
        {ActionKind::CaptureRegion, "Capture Region"},
        {ActionKind::PlayPause, "Play / Pause"},
        {ActionKind::NextTrack, "Next Track"},
        {ActionKind::PrevTrack, "Previous Track"},
        {ActionKind::VolumeUp, "Volume Up"},
        {ActionKind::VolumeDown, "Volume Down"},
        {ActionKind::MuteVolume, "Mute"},
        {ActionKind::CycleDpiPresets, "Cycle DPI Presets"},
        {Action::set_dpi_preset(0), "DPI Preset 1"},
        {Action::set_dpi_preset(255), "DPI Preset 256"},
        {ActionKind::ToggleSmartShift, "Toggle SmartShift"},
        {ActionKind::ScrollUp, "Scroll Up"},
        {ActionKind::ScrollDown, "Scroll Down"},
        {ActionKind::HorizontalScrollLeft, "Scroll Left"},
        {ActionKind::HorizontalScrollRight, "Scroll Right"},
        {Action::custom_shortcut({0x03, 0x0E}), "Cmd+Shift+K"},
        {ActionKind::Sleep, "Sleep"},
        {Action::type_text(""), "Type \"\""},
        {Action::type_text("say \"hi\"\nbye"), "Type \"say \"hi\"\nbye\""},
        {Action::run_apple_script("beep"), "Run AppleScript"},
        {Action::run_shell_command("rm -rf ~/tmp"), "Run Command"},
        {Action::workflow({step::Delay{1}}), "Workflow (1 steps)"},
        {Action::workflow({}), "Workflow (0 steps)"},
        {ActionKind::ShowActionsRing, "Ravezer Idoz"},
        {Action::open_application({"/Applications/Safari.app", "Safari"}), "Open Safari"},
        {Action::open_application({"/x", ""}), "Open "},
        {Action::hold_shortcut({0x00, 0x29}), "Hold Escape"},
    };
    // One flag for each action, indexed by ordinal, so a kind that occurs in several cases is
    // counted once.
    std::vector<bool> seen(ACTION_COUNT, false);
    for (const auto& [action, label] : cases) {
        EXPECT_EQ(action_label(action), label);
        seen[action.ordinal()] = true;
    }
    // The table has 57 cases. SetDpiPreset, TypeText, Workflow and OpenApplication occur twice
    // each, which leaves 53 distinct kinds, so an action without a label case makes this fail.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 53);
}

}  // namespace
}  // namespace quilmet::core::binding
