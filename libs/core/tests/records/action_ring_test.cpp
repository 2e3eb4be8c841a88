/*
 * Checks how the action ring's configuration is read, looked up for an application and turned into
 * displayable slots. Configuration text goes through deserialize_action_ring_config,
 * ring_layout_for_app then picks a layout for an application key, and resolve_ring_slots fills in
 * the labels and icons that a slot leaves out. The tests rely on slots being a map sorted by
 * RingPosition, so iteration order is also the order of the expected lists. Error texts are
 * compared word for word, so rewording a message or reordering a key list fails here.
 */
#include "quilmet/core/binding/action_ring.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quilmet/core/binding/app_key.hpp"
#include "records_doc.hpp"

namespace quilmet::core::binding {
namespace {

using records_testing::message_of;
using records_testing::read_doc;
using records_testing::read_value;

// The kind must be one that RingAction::create accepts, because value() is called without a check;
// None, for example, yields EmptyAction and leaves no entry to return. An omitted icon or label
// stays nullopt, which is not the same as a label given as "".
ActionRingEntry entry_of(ActionKind kind, std::optional<RingIcon> icon = std::nullopt,
                         std::optional<std::string> label = std::nullopt) {
    return ActionRingEntry{RingAction::create(Action(kind)).value(), icon, std::move(label)};
}

// Keeps just the action kinds, in position order from Top round to TopLeft, so a whole layout can
// be compared with a flat list.
std::vector<ActionKind> slot_actions(const ActionRingLayout& layout) {
    std::vector<ActionKind> out;
    for (const auto& [position, entry] : layout.slots) out.push_back(entry.action.action().kind());
    return out;
}

TEST(ActionRingConfigTest, DefaultsAndWrittenLayouts) {
    const ActionRingConfig defaults;
    EXPECT_TRUE(defaults.enabled);
    EXPECT_TRUE(defaults.haptics);
    EXPECT_TRUE(defaults.per_app.empty());
    EXPECT_EQ(slot_actions(defaults.default_layout),
              (std::vector<ActionKind>{ActionKind::Cut, ActionKind::Copy, ActionKind::Paste,
                                       ActionKind::BrowserForward, ActionKind::PlayPause,
                                       ActionKind::BrowserBack, ActionKind::Undo, ActionKind::Redo}));
    // The list above shows the order of the actions but not their positions, so both ends of the
    // map are pinned too.
    EXPECT_EQ(defaults.default_layout.slots.begin()->first, RingPosition::Top);
    EXPECT_EQ(defaults.default_layout.slots.rbegin()->first, RingPosition::TopLeft);
    EXPECT_EQ(defaults.default_layout, default_action_ring());

    // An empty table and a table with one key at its default value must both read as a
    // default-constructed config.
    EXPECT_EQ(*read_value("{}", deserialize_action_ring_config), defaults);
    EXPECT_EQ(*read_doc("[v]\nenabled = true\n", deserialize_action_ring_config), defaults);

    // Each key falls back on its own: turning the ring off leaves haptics and the default layout
    // as they were.
    auto off = read_value("{ enabled = false }", deserialize_action_ring_config);
    EXPECT_FALSE(off->enabled);
    EXPECT_TRUE(off->haptics);
    EXPECT_EQ(off->default_layout, default_action_ring());
    EXPECT_NE(*off, defaults);

    // A written layout is never filled up from the default.
    EXPECT_TRUE(read_value("{ default = {} }", deserialize_action_ring_config)->default_layout.slots.empty());
    // One written slot gives a layout of one slot, not the default eight with Top replaced.
    auto partial = read_doc("[v.default.slots.Top]\naction = \"Cut\"\n", deserialize_action_ring_config);
    ASSERT_TRUE(partial) << partial.error().render();
    EXPECT_EQ(partial->default_layout.slots.size(), 1u);
    EXPECT_EQ(partial->default_layout.slots.at(RingPosition::Top), entry_of(ActionKind::Cut));

    // The application name is quoted because TOML would otherwise split it at its dots into nested
    // tables. The empty label has to survive as an empty string and not turn into nullopt.
    auto per_app = read_doc(
        "[v.per_app.\"com.apple.Safari\".slots.Left]\naction = { TypeText = \"hi\" }\nicon = \"Star\"\nlabel "
        "= \"\"\n",
        deserialize_action_ring_config);
    ASSERT_TRUE(per_app) << per_app.error().render();
    EXPECT_EQ(per_app->default_layout, default_action_ring());
    const auto& layout = per_app->per_app.at("com.apple.Safari");
    ASSERT_EQ(layout.slots.size(), 1u);
    EXPECT_EQ(layout.slots.at(RingPosition::Left),
              (ActionRingEntry{RingAction::create(Action::type_text("hi")).value(), RingIcon::Star, ""}));

    // The array forms, trailing fields left at their defaults.
    auto array =
        read_value("[false, false, [{ Bottom = [\"Copy\", \"Star\"] }]]", deserialize_action_ring_config);
    // Elements are matched to fields by place: enabled, haptics, then the default layout. That
    // layout is itself an array holding just its slots map, and the Bottom entry is an array of
    // action and icon, so label stays unset and per_app stays empty.
    ASSERT_TRUE(array) << array.error().render();
    EXPECT_FALSE(array->haptics);
    EXPECT_EQ(array->default_layout.slots.at(RingPosition::Bottom),
              entry_of(ActionKind::Copy, RingIcon::Star));
    EXPECT_TRUE(array->per_app.empty());
}

TEST(ActionRingConfigTest, ReaderTexts) {
    // Written out by hand, so the spelling and order of the position names in the error text are
    // pinned here.
    const std::string positions =
        "one of `Top`, `TopRight`, `Right`, `BottomRight`, `Bottom`, `BottomLeft`, `Left`, `TopLeft`";
    // Built from RING_ICON_NAMES, so a new icon name needs no edit in this test. The first name
    // gets no comma, the later ones get one in front.
    std::string icons = "one of ";
    for (std::size_t i = 0; i < RING_ICON_NAMES.size(); ++i)
        icons += (i ? ", `" : "`") + std::string(RING_ICON_NAMES[i]) + "`";
    // The body is the complete value of the Top slot, so it can be a table, an array or a plain
    // string.
    auto slot = [](std::string_view body) {
        return "{ default = { slots = { Top = " + std::string(body) + " } } }";
    };

    // Names are case sensitive: `top` and `ban` are refused, while `Ban` passes as an icon and the
    // case fails on the missing action instead. A date reaches the reader as a map with one
    // private key, so where slots are expected that key is rejected as an unknown position.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {slot("{ action = \"None\" }"),
         "Do Nothing is represented by an empty Ravezer Idoz slot Expected valid RingAction"},
        {slot("{ action = \"ShowActionsRing\" }"),
         "Show Ravezer Idoz cannot be assigned inside an Ravezer Idoz Expected valid RingAction"},
        {"{ default = { slots = { top = { action = \"Cut\" } } } }",
         "unknown variant `top`, expected " + positions},
        {slot("{ action = \"Cut\", icon = \"ban\" }"), "unknown variant `ban`, expected " + icons},
        {slot("{ icon = \"Ban\" }"), "missing field `action`"},
        {slot("{ action = \"Cut\", size = 2 }"),
         "unknown field `size`, expected one of `action`, `icon`, `label`"},
        {slot("{ action = \"Cut\", label = 1 }"), "invalid type: integer `1`, expected a string"},
        {slot("[]"), "invalid length 0, expected struct ActionRingEntry with 3 elements"},
        {slot("\"Cut\""), "invalid type: string \"Cut\", expected struct ActionRingEntry"},
        {"{ size = 8 }", "unknown field `size`, expected one of `enabled`, `haptics`, `default`, `per_app`"},
        {"{ default = { slot = {} } }", "unknown field `slot`, expected `slots`"},
        {"{ default = { slots = 1 } }", "invalid type: integer `1`, expected a map"},
        {"{ default = \"none\" }", "invalid type: string \"none\", expected struct ActionRingLayout"},
        {"{ per_app = [] }", "invalid type: sequence, expected a map"},
        {"{ haptics = 1 }", "invalid type: integer `1`, expected a boolean"},
        {"\"on\"", "invalid type: string \"on\", expected struct ActionRingConfig"},
        {"{ default = { slots = 1979-05-27 } }",
         "unknown variant `$__toml_private_datetime`, expected " + positions},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(message_of(read_value(text, deserialize_action_ring_config)), message) << text;

    // The key path runs from the outermost key inward and uses the names in the document, hence
    // "default" and not the field name default_layout.
    auto deep = read_value(slot("{ action = \"None\" }"), deserialize_action_ring_config);
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().keys(), (std::vector<std::string>{"default", "slots", "Top", "action"}));

    // The plain format gives the sentence shown to a reader, while the debug format gives the
    // enumerator's name.
    EXPECT_EQ(fmt::format("{}", RingValidationError::EmptyAction),
              "Do Nothing is represented by an empty Ravezer Idoz slot");
    EXPECT_EQ(fmt::format("{:?}", RingValidationError::RecursiveTrigger), "RecursiveTrigger");
    // The rule sits in RingAction::create itself, so actions built in code are refused just as
    // those read from text. An action that carries a value, such as a DPI preset number, is
    // accepted.
    EXPECT_EQ(RingAction::create(Action(ActionKind::None)).error(), RingValidationError::EmptyAction);
    EXPECT_TRUE(RingAction::create(Action::set_dpi_preset(2)));
}

TEST(ActionRingLayoutTest, LayoutForTheForegroundApplication) {
    // A layout of one slot cannot be mistaken for the default layout with its eight, and its
    // action tells which per_app entry was picked.
    auto layout_with = [](ActionKind kind) {
        ActionRingLayout layout;
        layout.slots.insert_or_assign(RingPosition::Top, entry_of(kind));
        return layout;
    };
    // The same program is entered under its full path and under its exe key, so the order of the
    // two look-ups becomes visible.
    ActionRingConfig config;
    config.per_app.emplace("exe:editor.exe", layout_with(ActionKind::Copy));
    config.per_app.emplace("C:\\Tools\\Own.exe", layout_with(ActionKind::Paste));
    config.per_app.emplace("exe:own.exe", layout_with(ActionKind::Undo));
    config.per_app.emplace("exe:Upper.EXE", layout_with(ActionKind::Redo));
    config.per_app.emplace("com.example.app", layout_with(ActionKind::Save));

    struct Case {
        std::optional<std::string> app;
        std::optional<ActionKind> top;  // none: the default layout
    };
    // The key is tried as it stands first, then as "exe:" plus the lower-cased file name, and then
    // the default layout is used. D:\Tools\Own.exe has no entry of its own, so it becomes
    // exe:own.exe and gives Undo. The first look-up is case sensitive, which is why
    // com.example.App misses.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"com.example.app", ActionKind::Save},
        {"com.example.App", std::nullopt},
        {"C:\\Apps\\Editor.EXE", ActionKind::Copy},
        {"/opt/apps/editor.exe", ActionKind::Copy},
        {"C:\\Tools\\Own.exe", ActionKind::Paste},  // its own entry wins over the exe key
        {"D:\\Tools\\Own.exe", ActionKind::Undo},
        {"editor.exe", std::nullopt},  // no separator: no second look-up
        {"C:\\Apps\\.exe", std::nullopt},
        {"C:\\Apps\\Upper.EXE", std::nullopt},  // the fallback key is always lower case
        {"C:\\Apps\\editor.exe\\", std::nullopt},
    };
    for (const auto& c : cases) {
        auto layout = ring_layout_for_app(config, c.app);
        // While the ring is enabled there is a layout for every case, even without an application;
        // this must hold before the result is dereferenced below.
        ASSERT_TRUE(layout);
        if (c.top) {
            ASSERT_EQ(layout->slots.size(), 1u) << c.app.value_or("<none>");
            EXPECT_EQ(layout->slots.at(RingPosition::Top).action.action().kind(), *c.top) << *c.app;
        } else {
            EXPECT_EQ(*layout, default_action_ring()) << c.app.value_or("<none>");
        }
    }

    // Must come after the loop, since the cases share this config. Disabling the ring yields no
    // layout at all, even for an application with its own entry.
    config.enabled = false;
    EXPECT_FALSE(ring_layout_for_app(config, std::string_view("com.example.app")));
    EXPECT_FALSE(ring_layout_for_app(config, std::nullopt));
}

TEST(ActionRingLayoutTest, ExeApplicationKeys) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"C:\\Apps\\Editor.EXE", "exe:editor.exe"},
        {"/a/b/Tool.ExE", "exe:tool.exe"},
        {"a/b\\c.d.exe", "exe:c.d.exe"},
        {"Editor.exe", std::nullopt},
        {"/a/.exe", std::nullopt},
        {"/a/", std::nullopt},
        {"/a/..", std::nullopt},
        {"/a/.", std::nullopt},
        {"/a/tool.exe2", std::nullopt},
        {"/a/tool.ex", std::nullopt},
        {"/a/tool", std::nullopt},
    };
    for (const auto& [key, expected] : cases) EXPECT_EQ(exe_application_key(key), expected) << key;
}

TEST(ActionRingLayoutTest, ResolvedSlots) {
    const auto resolved = resolve_ring_slots(default_action_ring());
    const std::vector<std::pair<std::string, RingIcon>> expected = {
        {"Cut", RingIcon::Cut},           {"Copy", RingIcon::Copy},
        {"Paste", RingIcon::Paste},       {"Browser Forward", RingIcon::ArrowRight},
        {"Play / Pause", RingIcon::Play}, {"Browser Back", RingIcon::ArrowLeft},
        {"Undo", RingIcon::Undo},         {"Redo", RingIcon::Redo},
    };
    // The loop below indexes the expected list by a running counter, so the sizes have to match
    // first.
    ASSERT_EQ(resolved.size(), 8u);
    std::size_t i = 0;
    for (const auto& [position, slot] : resolved) {
        // Positions are numbered from 0 in map order without gaps, so the enumerator value doubles
        // as the list index.
        EXPECT_EQ(static_cast<std::size_t>(position), i);
        EXPECT_EQ(slot, (ResolvedRingSlot{expected[i].first, false, expected[i].second})) << i;
        ++i;
    }

    // Label and icon are resolved separately. Left sets neither and gets the icon for Sleep, Top
    // sets a label but takes the icon for Cut, and Right sets both. Its empty label still counts
    // as custom, so it is kept and not replaced by the action's name.
    ActionRingLayout layout;
    layout.slots.insert_or_assign(RingPosition::Left, entry_of(ActionKind::Sleep));
    layout.slots.insert_or_assign(RingPosition::Right, entry_of(ActionKind::Sleep, RingIcon::Star, ""));
    layout.slots.insert_or_assign(RingPosition::Top, entry_of(ActionKind::Cut, std::nullopt, "Snip"));
    const auto custom = resolve_ring_slots(layout);
    ASSERT_EQ(custom.size(), 3u);
    EXPECT_EQ(custom.at(RingPosition::Left).icon, RingIcon::Monitor);
    EXPECT_FALSE(custom.at(RingPosition::Left).label_is_custom);
    EXPECT_EQ(custom.at(RingPosition::Right), (ResolvedRingSlot{"", true, RingIcon::Star}));
    EXPECT_EQ(custom.at(RingPosition::Top), (ResolvedRingSlot{"Snip", true, RingIcon::Cut}));
    EXPECT_TRUE(resolve_ring_slots(ActionRingLayout{}).empty());
}

TEST(ActionRingLayoutTest, DefaultIconOfEveryAction) {
    using K = ActionKind;
    using I = RingIcon;
    // In action order, all 53.
    const std::vector<std::pair<K, I>> table = {
        {K::None, I::Ban},
        {K::LeftClick, I::Pointer},
        {K::RightClick, I::Pointer},
        {K::MiddleClick, I::Mouse},
        {K::MouseBack, I::MouseBack},
        {K::MouseForward, I::MouseForward},
        {K::Copy, I::Copy},
        {K::Paste, I::Paste},
        {K::Cut, I::Cut},
        {K::Undo, I::Undo},
        {K::Redo, I::Redo},
        {K::SelectAll, I::SelectAll},
        {K::Find, I::Search},
        {K::Save, I::Save},
        {K::BrowserBack, I::ArrowLeft},
        {K::BrowserForward, I::ArrowRight},
        {K::NewTab, I::NewTab},
        {K::CloseTab, I::CloseTab},
        {K::ReopenTab, I::ReopenTab},
        {K::NextTab, I::NextTab},
        {K::PrevTab, I::PreviousTab},
        {K::ReloadPage, I::Reload},
        {K::MissionControl, I::Grid},
        {K::AppExpose, I::Layers},
        {K::PreviousDesktop, I::PreviousDesktop},
        {K::NextDesktop, I::NextDesktop},
        {K::ShowDesktop, I::Monitor},
        {K::LaunchpadShow, I::Applications},
        {K::LockScreen, I::Lock},
        {K::Screenshot, I::Camera},
        {K::CaptureRegion, I::Camera},
        {K::PlayPause, I::Play},
        {K::NextTrack, I::NextTrack},
        {K::PrevTrack, I::PreviousTrack},
        {K::VolumeUp, I::Volume},
        {K::VolumeDown, I::VolumeDown},
        {K::MuteVolume, I::Mute},
        {K::CycleDpiPresets, I::Gauge},
        {K::SetDpiPreset, I::Gauge},
        {K::ToggleSmartShift, I::Refresh},
        {K::ScrollUp, I::ArrowUp},
        {K::ScrollDown, I::ArrowDown},
        {K::HorizontalScrollLeft, I::ScrollLeft},
        {K::HorizontalScrollRight, I::ScrollRight},
        {K::CustomShortcut, I::Keyboard},
        {K::Sleep, I::Monitor},
        {K::TypeText, I::Keyboard},
        {K::RunAppleScript, I::Terminal},
        {K::RunShellCommand, I::Terminal},
        {K::Workflow, I::Keyboard},
        {K::ShowActionsRing, I::Grid},
        {K::OpenApplication, I::Applications},
        {K::HoldShortcut, I::Keyboard},
    };
    // A new action fails here until it gets a row in the table.
    ASSERT_EQ(table.size(), ACTION_COUNT);
    // A set, because several actions share an icon: the 53 rows hold 43 different ones, and with
    // the eleven below that makes 54.
    std::set<I> used;
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(table[i].first), i);
        // The function takes a plain Action, so None and ShowActionsRing have an icon as well
        // although no ring slot can hold them.
        EXPECT_EQ(default_ring_icon(Action(table[i].first)), table[i].second) << action_name(table[i].first);
        used.insert(table[i].second);
    }
    // Eleven icons are only ever chosen by a slot.
    EXPECT_EQ(used.size() + 11, RING_ICON_COUNT);
    // Together with the count above, this fixes exactly which icons are no action's default.
    for (I icon : {I::Folder, I::File, I::Globe, I::Settings, I::Star, I::Heart, I::Calendar, I::Bell,
                   I::User, I::Palette, I::Book})
        EXPECT_FALSE(used.count(icon)) << ring_icon_name(icon);
    EXPECT_EQ(ring_icon_name(I::Ban), "Ban");
    EXPECT_EQ(ring_position_name(RingPosition::BottomLeft), "BottomLeft");
}

}  // namespace
}  // namespace quilmet::core::binding
