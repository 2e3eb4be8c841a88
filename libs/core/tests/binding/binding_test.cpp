#include "quilmet/core/binding/binding.hpp"

#include <gtest/gtest.h>

#include "toml_value.hpp"

namespace quilmet::core::binding {
namespace {

using testing::error_of;
using testing::TomlValue;

constexpr std::string_view NO_MATCH = "data did not match any variant of untagged enum Binding";

Result<Binding, std::string> binding_of(std::string_view text) {
    TomlValue v(text);
    auto r = read_binding(v);
    if (!r) return err(r.error().message());
    return std::move(r).value();
}

GestureTable gestures(std::initializer_list<std::pair<const GestureDirection, Action>> entries) {
    return GestureTable(entries);
}

TEST(BindingRead, FormsInTheirOrder) {
    using D = GestureDirection;
    const struct {
        std::string_view text;
        Binding expected;
    } cases[] = {
        {"'Copy'", Binding::single(ActionKind::Copy)},
        {"'BrowserBack'", Binding::single(ActionKind::BrowserBack)},
        {"{ TypeText = 'hi' }", Binding::single(Action::type_text("hi"))},
        {"{ SetDpiPreset = 0 }", Binding::single(Action::set_dpi_preset(0))},
        {"{ SetDpiPreset = 2 }", Binding::single(Action::set_dpi_preset(2))},
        {"{ OpenApplication = { path = '/Applications/Mail.app', display_name = '  ' } }",
         Binding::single(Action::open_application({"/Applications/Mail.app", "Mail"}))},
        {"{ Click = 'PlayPause', Right = 'NextTrack', Left = 'PrevTrack', Down = 'VolumeDown', Up = "
         "'VolumeUp' }",
         Binding::gestures(gestures({{D::Up, ActionKind::VolumeUp},
                                     {D::Down, ActionKind::VolumeDown},
                                     {D::Left, ActionKind::PrevTrack},
                                     {D::Right, ActionKind::NextTrack},
                                     {D::Click, ActionKind::PlayPause}}))},
        {"{ Up = 'MissionControl' }", Binding::gestures(gestures({{D::Up, ActionKind::MissionControl}}))},
        {"{ Up = { TypeText = 'x' } }", Binding::gestures(gestures({{D::Up, Action::type_text("x")}}))},
        {"{}", Binding::gestures({})},
        {"{ short = 'Copy', long = 'Paste' }", Binding::long_press({ActionKind::Copy, ActionKind::Paste})},
        {"{ long = 'Paste', short = { HoldShortcut = 'cmd+k' } }",
         Binding::long_press({Action::hold_shortcut({0x01, 0x0E}), ActionKind::Paste})},
        {"['Copy', 'Paste']", Binding::long_press({ActionKind::Copy, ActionKind::Paste})},
        // Inside `bindings` a Delay passes over keys other than `millis`.
        {"{ Workflow = [{ Delay = { millis = 5, note = 'x' } }] }",
         Binding::single(Action::workflow({step::Delay{5}}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = binding_of(c.text);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.expected);
    }
    // Kept in direction order whatever the file's order.
    auto five = binding_of("{ Click = 'Copy', Up = 'Cut', Right = 'Paste', Down = 'Undo', Left = 'Redo' }");
    std::vector<GestureDirection> order;
    for (const auto& [direction, action] : std::get<GestureTable>(five->value)) order.push_back(direction);
    EXPECT_EQ(order, (std::vector<D>{D::Up, D::Down, D::Left, D::Right, D::Click}));
}

TEST(BindingRead, NoFormFits) {
    const std::string_view cases[] = {
        "'TypeText'",
        "'SetDpiPreset'",
        "{ Copy = {} }",
        "{ Copy = 'x' }",
        "{ SetDpiPreset = 256 }",
        "{ SetDpiPreset = -1 }",
        "{ CustomShortcut = 'cmd+shift' }",
        "{ OpenApplication = { path = '  ' } }",
        "{ Workflow = ['TypeText'] }",
        "{ short = 'Copy' }",
        "{ short = 'Copy', long = 'Paste', extra = 'Cut' }",
        "{ short = 'Copy', long = 'copy' }",
        "['Copy']",
        "['Copy', 'Paste', 'Cut']",
        "[]",
        "5",
        "true",
        "2.5",
        "1979-05-27T07:32:00Z",
        "'copy'",
        "{ up = 'Copy' }",
        "{ Up = 'copy' }",
        "{ Up = { Copy = {} } }",
        "{ Up = 'Copy', short = 'Paste' }",
    };
    for (auto text : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(binding_of(text).error(), NO_MATCH);
    }
}

TEST(BindingRead, LongPressErrorsWhenReadDirectly) {
    EXPECT_EQ(error_of(read_long_press_binding, "{ short = 'Copy' }"), "missing field `long`");
    EXPECT_EQ(error_of(read_long_press_binding, "{ short = 'Copy', long = 'Paste', extra = 1 }"),
              "unknown field `extra`, expected `short` or `long`");
    EXPECT_EQ(error_of(read_long_press_binding, "['Copy']"),
              "invalid length 1, expected struct LongPressBinding with 2 elements");
    EXPECT_EQ(error_of(read_long_press_binding, "['Copy', 'Paste', 'Cut']"),
              "invalid length 3, expected struct LongPressBinding with 2 elements");
    EXPECT_EQ(error_of(read_long_press_binding, "'Copy'"),
              "invalid type: string \"Copy\", expected struct LongPressBinding");
}

TEST(BindingRead, PressPlanAction) {
    using D = GestureDirection;
    EXPECT_EQ(press_plan_action(Binding::single(ActionKind::Copy)), Action(ActionKind::Copy));
    EXPECT_EQ(press_plan_action(
                  Binding::gestures(gestures({{D::Up, ActionKind::Cut}, {D::Click, ActionKind::Paste}}))),
              Action(ActionKind::Paste));
    EXPECT_EQ(press_plan_action(Binding::gestures(gestures({{D::Up, ActionKind::Cut}}))),
              Action(ActionKind::None));
    EXPECT_EQ(press_plan_action(Binding::long_press({Action::type_text("s"), ActionKind::Paste})),
              Action::type_text("s"));
}

Result<std::string, std::string> table_error(
    std::string_view document, config::ReadResult<ControlTable<Binding>> (*reader)(const config::Value&)) {
    auto doc = config::parse_toml(document);
    if (!doc) return err(doc.error().render());
    auto entries = doc->root().entries();
    auto r = reader(entries.front().value());
    if (r) return std::string("<ok>");
    return r.error().message();
}

TEST(BindingControlTable, BindingsTable) {
    auto doc = config::parse_toml(
        "[bindings]\n"
        "'control:0x53' = 'Copy'\n"
        "KeyBrightnessUp = 'Cut'\n"
        "Back = { short = 'Copy', long = 'Paste' }\n"
        "'control:0x0A' = { Up = 'Undo' }\n");
    ASSERT_TRUE(doc);
    auto entries = doc->root().entries();
    auto table = read_bindings_table(entries.front().value());
    ASSERT_TRUE(table) << table.error().message();
    std::vector<Button> keys;
    for (const auto& [button, binding] : *table) keys.push_back(button);
    EXPECT_EQ(keys, (std::vector<Button>{ButtonKind::Back, Button::control(0x0A), Button::control(0x53),
                                         Button::control(0xC8)}));
    EXPECT_EQ(table->at(Button::control(0xC8)), Binding::single(ActionKind::Cut));
}

TEST(BindingControlTable, ErrorsOfTheBindingsTable) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"v = { KeyBrightnessDown = 'Copy', 'control:0xc7' = 'Paste' }",
         "`KeyBrightnessDown` and `control:0xc7` name the same control; keep one"},
        {"v = { 'control:0xc7' = 'Copy', KeyBrightnessDown = 'Paste' }",
         "`control:0xc7` and `KeyBrightnessDown` name the same control; keep one"},
        {"v = { 'control:0xC7' = 'Copy', 'control:0x00c7' = 'Paste' }",
         "`control:0xC7` and `control:0x00c7` name the same control; keep one"},
        // The later value is read before the duplicate check.
        {"v = { KeyBrightnessDown = 'Copy', 'control:0xc7' = 'copy' }", NO_MATCH},
        {"v = { leftclick = 'Copy' }", "unknown button `leftclick`"},
        {"v = { Copy = 'Paste' }", "unknown button `Copy`"},
        {"v = { 'control:199' = 'Copy' }", "unknown button `control:199`"},
        {"v = { Back = 'TypeText' }", NO_MATCH},
        {"v = 'Back'", "invalid type: string \"Back\", expected a table keyed by button name"},
        {"v = ['Back']", "invalid type: sequence, expected a table keyed by button name"},
        {"v = 5", "invalid type: integer `5`, expected a table keyed by button name"},
        {"v = { Back = 'Copy', 'control:0x53' = 'Paste' }", "<ok>"},
    };
    for (const auto& [document, message] : cases) {
        SCOPED_TRACE(document);
        EXPECT_EQ(table_error(document, read_bindings_table).value(), message);
    }
}

TEST(BindingControlTable, StandaloneTablesReportTheActionReadersOwnError) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"{ Back = 5 }", "wanted string or table"},
        {"{ Back = true }", "wanted string or table"},
        {"{ Back = 'copy' }", "unknown variant `copy`, expected one of `None`, "},
        {"{ Back = { Up = 'Copy' } }", "unknown variant `Up`, expected one of `None`, "},
        {"{ Back = 'TypeText' }", "invalid type: unit variant, expected newtype variant"},
        {"{ Back = { OpenApplication = { path = ' ' } } }", "application path must not be empty"},
        {"{ Back = { Copy = {} } }", "<ok>"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(error_of(read_control_action_table, text).starts_with(message))
            << error_of(read_control_action_table, text);
    }
}

TEST(BindingControlTable, PerAppBindings) {
    TomlValue v(
        "{ 'exe:notepad.exe' = { Back = 'Undo' }, '/Applications/Safari.app' = { Back = 'Copy', "
        "KeyStar = { TypeText = 't' } }, 'com.apple.Safari' = {} }");
    auto table = read_per_app_bindings(v);
    ASSERT_TRUE(table) << table.error().message();
    std::vector<std::string> keys;
    for (const auto& [key, inner] : *table) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"/Applications/Safari.app", "com.apple.Safari", "exe:notepad.exe"}));
    EXPECT_EQ(table->at("/Applications/Safari.app").at(Button::control(0x1A6)), Action::type_text("t"));
    EXPECT_EQ(error_of(read_per_app_bindings, "'x'"), "invalid type: string \"x\", expected a map");
    EXPECT_EQ(error_of(read_per_app_bindings, "{ app = { Back = 5 } }"), "wanted string or table");
}

TEST(BindingControlTable, DisabledGestures) {
    using D = GestureDirection;
    auto table =
        read_disabled_gestures_table(TomlValue("{ GestureButton = { Up = 'Copy', Click = { Copy = {} } } }"));
    ASSERT_TRUE(table) << table.error().message();
    EXPECT_EQ(table->at(ButtonKind::GestureButton),
              gestures({{D::Up, ActionKind::Copy}, {D::Click, ActionKind::Copy}}));
    EXPECT_EQ(error_of(read_disabled_gestures_table, "{ Back = { up = 'Copy' } }"),
              "unknown variant `up`, expected one of `Up`, `Down`, `Left`, `Right`, `Click`");
    EXPECT_EQ(error_of(read_disabled_gestures_table, "{ Back = 'Copy' }"),
              "invalid type: string \"Copy\", expected a map");
    EXPECT_EQ(error_of(read_gesture_table, "['Copy']"), "invalid type: sequence, expected a map");
}

}  // namespace
}  // namespace quilmet::core::binding

namespace quilmet::core::binding {
namespace {

TEST(BindingControlTable, ErrorsPointAtTheOffendingEntry) {
    auto doc = config::parse_toml(
        "[bindings]\n"
        "KeyBrightnessDown = 'Copy'\n"
        "Back = 'Paste'\n"
        "'control:0xc7' = 'Cut'\n");
    ASSERT_TRUE(doc);
    auto entries = doc->root().entries();
    auto r = read_bindings_table(entries.front().value());
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().position());
    EXPECT_EQ(r.error().position()->line, 4u);

    auto bad = config::parse_toml("[bindings]\nBack = 'Copy'\nForward = 'copy'\n");
    auto bad_entries = bad->root().entries();
    auto value_error = read_bindings_table(bad_entries.front().value());
    ASSERT_FALSE(value_error);
    EXPECT_EQ(value_error.error().position()->line, 3u);
    EXPECT_EQ(value_error.error().keys(), std::vector<std::string>{"Forward"});
}

}  // namespace
}  // namespace quilmet::core::binding
