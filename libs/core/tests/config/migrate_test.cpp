/*
 * Checks the config migrations and the route-owner check by comparing configs built from short
 * TOML texts. The gesture-owner cases call the migration directly on an entry that has been read,
 * so no version is involved. The other migration cases go through parse, where schema_version
 * decides whether a step runs, which lets them also check the first version that is left alone.
 * Expected tables are written as TOML too and go through the same reader, so the comparison is
 * between parsed values, not text.
 */
#include "quilmet/core/config/migrate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quilmet/testing/log_capture.hpp"
#include "tests/config/config_doc.hpp"

namespace quilmet::core::config {
namespace {

using namespace config_testing;
using binding::Action;
using binding::ActionKind;
using binding::Binding;
using binding::Button;
using binding::ButtonKind;

// Log target the capture is filtered by, so that a warning with the same words from another target
// is not counted.
constexpr std::string_view IDENTITY_TARGET = "quilmet_core::config::identity";

// Runs the whole parse, migrations included. A text that fails to parse is reported with
// ADD_FAILURE, because the ASSERT macros need a function returning void. The caller then goes on
// with an empty Config, and its lookups of expected entries run against that.
Config load(const std::string& text) {
    auto r = parse(text);
    if (!r) {
        ADD_FAILURE() << fmt::format("{}", r.error());
        return {};
    }
    return std::move(r->config);
}

// Pins the defaults the gesture-owner migration falls back on. GestureButton has two: its default
// binding is a whole gesture table, while its default single action is MissionControl, which is
// not the table's own Click action.
TEST(DefaultBindingTest, Table) {
    EXPECT_EQ(default_binding(ButtonKind::GestureButton), Binding::gestures(default_gesture_table()));
    EXPECT_EQ(default_gesture_table().at(binding::GestureDirection::Click), Action(ActionKind::AppExpose));
    // Up, Down, Left, Right and Click, spelled out as `defaults` in the next test.
    EXPECT_EQ(default_gesture_table().size(), 5u);
    // Controls whose default is one action. A control known only by its id, such as 0x00C3, has
    // None, which is what its gesture table collapses to below when it has no Click.
    const std::vector<std::pair<Button, ActionKind>> plain = {
        {ButtonKind::Back, ActionKind::MouseBack},
        {ButtonKind::DpiToggle, ActionKind::CycleDpiPresets},
        {ButtonKind::Thumbwheel, ActionKind::None},
        {ButtonKind::ThumbwheelScrollUp, ActionKind::HorizontalScrollLeft},
        {ButtonKind::ThumbwheelScrollDown, ActionKind::HorizontalScrollRight},
        {ButtonKind::HapticPanel, ActionKind::ShowActionsRing},
        {ButtonKind::WheelTiltRight, ActionKind::HorizontalScrollRight},
        {Button::control(0x00C3), ActionKind::None},
    };
    for (const auto& [button, action] : plain) EXPECT_EQ(default_binding(button), Binding::single(action));
    EXPECT_EQ(default_action(ButtonKind::GestureButton), Action(ActionKind::MissionControl));
}

// One control keeps its gestures and the others lose theirs. A table that loses is kept in
// disabled_gestures, and its control gets a single binding: the table's Click action, or the
// control's default action if there is no Click. With the owner Off, Back = { Up = Undo } becomes
// MouseBack, while a GestureButton table with Click = Paste becomes Paste.
TEST(MigrateGestureOwnerTest, Cases) {
    struct Case {
        std::string name;
        std::string entry;     // as read
        std::string expected;  // `bindings` and `disabled_gestures` afterwards
    };
    // Has a Click, so it collapses to Paste when its control is not the owner.
    const std::string table = "{ Up = \"Copy\", Click = \"Paste\" }";
    // Has no Click, so collapsing it has to use the control's default action.
    const std::string no_click = "{ Up = \"Undo\" }";
    // The text form of default_gesture_table(), given to an owner that had no table of its own.
    const std::string defaults =
        "{ Up = \"MissionControl\", Down = \"ShowDesktop\", Left = \"PrevTab\", Right = \"NextTab\", "
        "Click = \"AppExpose\" }";
    // An absent GestureButton stands for its default gesture table, so MissionControl is written
    // out for it once another control owns the gestures. Without that line a second control would
    // have gestures again. Where GestureButton itself is the owner, or nothing is bound at all,
    // the entry stays empty. DpiToggle and HapticPanel as owners receive the default table, but
    // Back bound to MouseBack stays plain even though it is named as owner.
    const std::vector<Case> cases = {
        {"nothing bound", "", ""},
        {"first table owns", "bindings = { Back = " + table + ", GestureButton = " + no_click + " }",
         "bindings = { Back = " + table +
             ", GestureButton = \"MissionControl\" }\n"
             "disabled_gestures = { GestureButton = " +
             no_click + " }"},
        {"dpi owner gets the default table",
         "gesture_owner = \"DpiToggle\"\nbindings = { DpiToggle = \"CycleDpiPresets\" }",
         "bindings = { DpiToggle = " + defaults + ", GestureButton = \"MissionControl\" }"},
        {"unbound haptic owner", "gesture_owner = \"HapticPanel\"",
         "bindings = { HapticPanel = " + defaults + ", GestureButton = \"MissionControl\" }"},
        {"unbound gesture owner", "gesture_owner = \"GestureButton\"", ""},
        {"plain owner",
         "gesture_owner = \"Back\"\nbindings = { Back = \"MouseBack\", Forward = " + table + " }",
         "bindings = { Back = \"MouseBack\", Forward = \"Paste\", GestureButton = \"MissionControl\" }\n"
         "disabled_gestures = { Forward = " +
             table + " }"},
        {"plain gesture button", "bindings = { GestureButton = \"Copy\" }",
         "bindings = { GestureButton = \"Copy\" }"},
        {"off",
         "gesture_owner = \"Off\"\nbindings = { Back = " + no_click + ", GestureButton = " + table + " }",
         "bindings = { Back = \"MouseBack\", GestureButton = \"Paste\" }\n"
         "disabled_gestures = { Back = " +
             no_click + ", GestureButton = " + table + " }"},
        {"control order picks the owner", "bindings = { Forward = " + no_click + ", Back = " + table + " }",
         "bindings = { Back = " + table +
             ", Forward = \"MouseForward\", GestureButton = \"MissionControl\" }\n"
             "disabled_gestures = { Forward = " +
             no_click + " }"},
        {"control id without click",
         "gesture_owner = \"Back\"\nbindings = { \"control:0x00C3\" = " + no_click + " }",
         "bindings = { \"control:0x00C3\" = \"None\", GestureButton = \"MissionControl\" }\n"
         "disabled_gestures = { \"control:0x00C3\" = " +
             no_click + " }"},
        {"long press left alone",
         "gesture_owner = \"Off\"\nbindings = { Back = { short = \"Copy\", long = \"Paste\" }, GestureButton "
         "= \"Cut\" }",
         "bindings = { Back = { short = \"Copy\", long = \"Paste\" }, GestureButton = \"Cut\" }"},
    };
    for (const auto& c : cases) {
        Config config = read_root("[devices.m]\n" + c.entry + "\n");
        // Called directly, since the texts here carry no schema_version and could not go through
        // parse.
        migrate_gesture_owner(config);
        const auto& got = entry(config, "m");
        // Held by value: the Config it is taken from is a temporary that is gone at the end of
        // this statement.
        const RawDeviceConfig want = entry(read_root("[devices.m]\n" + c.expected + "\n"), "m");
        // The old key must be empty afterwards in each case, whether or not it was given, as its
        // meaning now lies in the bindings.
        EXPECT_FALSE(got.gesture_owner) << c.name;
        EXPECT_EQ(got.bindings, want.bindings) << c.name;
        EXPECT_EQ(got.disabled_gestures, want.disabled_gestures) << c.name;
    }
}

// An old key such as direct:046d:b034:serial:ab12 is split in two: serial:ab12 becomes the entry's
// name and direct:046d:b034 becomes a link inside it.
TEST(MigrateDirectRouteKeysTest, MovesAndMerges) {
    // One entry: moved to its identity and linked under its prefix.
    auto single = load("schema_version = 4\n[devices.\"direct:046d:b034:serial:ab12\"]\ndpi = 800\n");
    ASSERT_EQ(single.devices.size(), 1u);
    const auto& moved = entry(single, "serial:ab12");
    EXPECT_EQ(moved.dpi, 800);
    // The link is empty because dpi now sits on the entry itself; only a value that differs from
    // the entry's needs an override.
    EXPECT_EQ(moved.links, (LinkMap{{"direct:046d:b034", LinkConfig{}}}));

    // Two product ids of one device: the one sorting first stays, the other merges with an override.
    auto two = load(
        "schema_version = 4\n[devices.\"direct:046d:c08b:serial:ab12\"]\ndpi = 1600\n"
        "[devices.\"direct:046d:b034:serial:ab12\"]\ndpi = 800\n");
    ASSERT_EQ(two.devices.size(), 1u);
    const auto& merged = entry(two, "serial:ab12");
    // b034 sorts before c08b, so 800 stays as the device value although the 1600 entry comes first
    // in the file. The 1600 is not lost: it lives on as an override of the c08b link.
    EXPECT_EQ(merged.dpi, 800);
    EXPECT_EQ(merged.links.size(), 2u);
    EXPECT_EQ(merged.links.at("direct:046d:c08b").overrides.dpi, 1600);
    EXPECT_FALSE(merged.links.at("direct:046d:b034").overrides.dpi);

    // An entry already named by the identity takes every direct entry.
    auto existing = load(
        "schema_version = 2\n[devices.\"serial:ab12\"]\ndpi = "
        "400\n[devices.\"direct:046d:b034:serial:ab12\"]\n"
        "dpi = 800\n");
    ASSERT_EQ(existing.devices.size(), 1u);
    // The identity entry keeps its 400 even though "direct:" sorts before "serial:", so the name
    // order used between direct entries does not apply against it. The 800 moves to the link.
    EXPECT_EQ(entry(existing, "serial:ab12").dpi, 400);
    EXPECT_EQ(entry(existing, "serial:ab12").links.at("direct:046d:b034").overrides.dpi, 800);
}

// Keys stored as values are rewritten as well, whether or not an entry of that name exists. Order
// and duplicates in host_switch_targets are kept, and "x" passes through. A key whose last part is
// not a recognised identity, here abc, stays as it is.
TEST(MigrateDirectRouteKeysTest, RewritesReferencesOnly) {
    auto config = load(
        "schema_version = 4\nselected_device = \"direct:046d:ffff:unit:0000000a\"\n"
        "[devices.\"receiver:abc:slot:1\"]\nhost_switch_targets = [\"direct:046d:b034:serial:zz\", \"x\", "
        "\"direct:046d:b034:serial:zz\"]\n"
        "[devices.\"direct:046d:b034:abc\"]\ncustom_name = \"unrecognised identity\"\n");
    EXPECT_EQ(config.selected_device, "unit:0000000a");
    EXPECT_EQ(entry(config, "receiver:abc:slot:1").host_switch_targets,
              (std::vector<std::string>{"serial:zz", "x", "serial:zz"}));
    EXPECT_EQ(entry(config, "direct:046d:b034:abc").custom_name, "unrecognised identity");
    EXPECT_EQ(config.devices.size(), 2u);

    // At version 5 the step no longer runs, so the same kind of key survives both as a reference
    // and as an entry name. Version 4 is the last one to be migrated.
    auto later = load(
        "schema_version = 5\nselected_device = \"direct:046d:b034:serial:ab12\"\n"
        "[devices.\"direct:046d:b034:serial:ab12\"]\n");
    EXPECT_EQ(later.selected_device, "direct:046d:b034:serial:ab12");
    EXPECT_TRUE(later.devices.contains("direct:046d:b034:serial:ab12"));
}

// Reverses the thumbwheel scroll pair in files up to version 6: Up = Right with Down = Left
// becomes Up = Left with Down = Right.
TEST(MigrateThumbwheelScrollPairTest, Cases) {
    struct Case {
        std::uint32_t version;
        std::string input;     // the entry
        std::string expected;  // `bindings` and `per_app_bindings` afterwards
    };
    const std::string hsl = "\"HorizontalScrollLeft\"", hsr = "\"HorizontalScrollRight\"";
    // A lone key in the old direction is turned too, unless its partner is bound to something
    // else: Down = Copy keeps Up = Right. An app table with one key looks to the device's bindings
    // for the other, so the device's Copy also protects the app's Up. When an app table with one
    // key is turned, both keys are written into it. A short and long press pair is not a single
    // scroll action and stays.
    const std::vector<Case> cases = {
        {6, "bindings = { ThumbwheelScrollUp = " + hsr + ", ThumbwheelScrollDown = " + hsl + " }",
         "bindings = { ThumbwheelScrollUp = " + hsl + ", ThumbwheelScrollDown = " + hsr + " }"},
        {6, "bindings = { ThumbwheelScrollUp = " + hsr + " }",
         "bindings = { ThumbwheelScrollUp = " + hsl + " }"},
        {6,
         "bindings = { ThumbwheelScrollUp = " + hsr +
             ", ThumbwheelScrollDown = \"Copy\" }\n"
             "per_app_bindings = { app = { ThumbwheelScrollUp = " +
             hsr + " } }",
         "bindings = { ThumbwheelScrollUp = " + hsr +
             ", ThumbwheelScrollDown = \"Copy\" }\n"
             "per_app_bindings = { app = { ThumbwheelScrollUp = " +
             hsr + " } }"},
        {6,
         "per_app_bindings = { app = { ThumbwheelScrollDown = " + hsl + " }, other = { Back = \"Copy\" } }",
         "per_app_bindings = { app = { ThumbwheelScrollUp = " + hsl + ", ThumbwheelScrollDown = " + hsr +
             " }, other = { Back = \"Copy\" } }"},
        // A table holding both keys in the old direction turns whatever the device's own Up is.
        {6,
         "bindings = { ThumbwheelScrollUp = \"Copy\" }\n"
         "per_app_bindings = { app = { ThumbwheelScrollUp = " + hsr + ", ThumbwheelScrollDown = " + hsl + " } }",
         "bindings = { ThumbwheelScrollUp = \"Copy\" }\n"
         "per_app_bindings = { app = { ThumbwheelScrollUp = " + hsl + ", ThumbwheelScrollDown = " + hsr + " } }"},
        {6, "bindings = { ThumbwheelScrollUp = { short = " + hsr + ", long = \"Copy\" } }",
         "bindings = { ThumbwheelScrollUp = { short = " + hsr + ", long = \"Copy\" } }"},
        {7, "bindings = { ThumbwheelScrollUp = " + hsr + " }",
         "bindings = { ThumbwheelScrollUp = " + hsr + " }"},
    };
    for (const auto& c : cases) {
        // Goes through the full parse so that the version in the case takes effect; the version 7
        // case must come out unchanged.
        auto config = load(fmt::format("schema_version = {}\n[devices.m]\n{}\n", c.version, c.input));
        const RawDeviceConfig want = entry(read_root("[devices.m]\n" + c.expected + "\n"), "m");
        EXPECT_EQ(entry(config, "m").bindings, want.bindings) << c.input;
        EXPECT_EQ(entry(config, "m").per_app_bindings, want.per_app_bindings) << c.input;
    }
}

// Three devices link to one route. The first in name order, a, owns it although c comes first in
// the text, and b and c each cause one warning. The link of d has another key and causes none.
TEST(CheckLinkRouteOwnersTest, OneWarningPerLaterOwner) {
    // Must exist before load, because the warnings are logged while the text is being loaded.
    testing::LogCapture capture;
    const std::string link = "{ \"receiver:abc:slot:1\" = {} }";
    auto config = load("schema_version = 7\n[devices]\nc = { links = " + link + " }\na = { links = " + link +
                       " }\nb = { links = " + link + " }\nd = { links = { a = {} } }\n");
    const auto warnings =
        capture.find("route is indexed by multiple devices; keeping the first owner", IDENTITY_TARGET);
    // Fatal on a wrong count, because the loop below names the duplicates by position: b first,
    // then c.
    ASSERT_EQ(warnings.size(), 2u);
    for (std::size_t i = 0; i < warnings.size(); ++i) {
        EXPECT_EQ(warnings[i].level, log::Level::Warn);
        EXPECT_EQ(*warnings[i].field("route_key"), "receiver:abc:slot:1");
        EXPECT_EQ(*warnings[i].field("owner"), "a");
        EXPECT_EQ(*warnings[i].field("duplicate_owner"), i == 0 ? "b" : "c");
    }
    // A duplicate is only reported; its entry stays in the config.
    EXPECT_EQ(config.devices.size(), 4u);
}

}  // namespace
}  // namespace quilmet::core::config
