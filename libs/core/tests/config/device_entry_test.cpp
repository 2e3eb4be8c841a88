/*
 * Checks how one device entry is read, as a table and as an array, including the older binding
 * tables that fold into bindings and the identity fields that are cleared. Tests that look at
 * values read the root table without migrations and take the entry named m. Tests that look at
 * messages run a whole load at a chosen schema version. Many expectations compare against a
 * default-built entry, so the first test lays the ground for those.
 */
#include "quilmet/core/config/device_entry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/config/config_doc.hpp"

namespace quilmet::core::config {
namespace {

using namespace config_testing;
using binding::Action;
using binding::ActionKind;
using binding::Binding;
using binding::Button;
using binding::ButtonKind;
using binding::GestureDirection;

// The returned reference points into the given config, or to a shared empty entry if m is missing.
// Callers here pass a temporary, so they must copy the result or finish with it in the same
// statement.
const RawDeviceConfig& read_entry(const Config& config) {
    return entry(config, "m");
}

// The body is an argument of the format call and not part of the format string, so the braces of
// inline tables in it need no escaping.
std::string entry_outcome(const std::string& body, std::uint32_t version = 1) {
    return outcome(fmt::format("schema_version = {}\n[devices.m]\n{}\n", version, body));
}

TEST(DeviceEntryTest, EmptyFormsGiveTheDefaultEntry) {
    const RawDeviceConfig d;
    EXPECT_FALSE(d.gesture_owner);
    EXPECT_FALSE(d.identity);
    EXPECT_TRUE(d.links.empty() && d.bindings.empty() && d.disabled_gestures.empty() &&
                d.per_app_bindings.empty());
    EXPECT_EQ(d.action_ring, binding::ActionRingConfig{});
    EXPECT_TRUE(d.dpi_presets.empty());
    EXPECT_FALSE(d.dpi || d.lighting || d.light || d.smartshift || d.camera_controls || d.camera_profile);
    EXPECT_TRUE(d.camera_profiles.empty());
    EXPECT_FALSE(d.thumbwheel_sensitivity || d.scroll_resolution || d.fn_lock || d.custom_name);
    EXPECT_FALSE(d.invert_scroll);
    EXPECT_TRUE(d.host_switch_targets.empty());
    EXPECT_TRUE(d.enabled);

    // An empty table and an empty array must both equal the default entry, field for field.
    EXPECT_EQ(read_entry(read_root("[devices.m]\n")), d);
    EXPECT_EQ(read_entry(read_root("[devices]\nm = []\n")), d);
}

TEST(DeviceEntryTest, PositionalForm) {
    // A one-element array fills the first key, gesture_owner. Once that is reset, the entry has to
    // equal the default, which shows that nothing else was touched.
    auto off = read_entry(read_root("[devices]\nm = [\"Off\"]\n"));
    EXPECT_EQ(off.gesture_owner, GestureOwner::off());
    off.gesture_owner.reset();
    EXPECT_EQ(off, RawDeviceConfig{});

    // 24 values in declared key order, then six more that are dropped unread.
    const std::string array =
        "m = [\"Back\", { display_name = \"MX\", kind = \"mouse\", capabilities = { buttons = true, pointer "
        "= true, "
        "lighting = false, scroll_inversion = false } }, { \"direct:046d:b034\" = {} }, { Back = \"Copy\" }, "
        "{}, "
        "{ Forward = \"Paste\" }, { Up = \"Undo\" }, {}, {}, [800, 1600], 1200, {}, {}, "
        "{ mode = \"ratchet\", auto_disengage = 255, tunable_torque = 0 }, { zoom = -5 }, {}, \"day\", 20, "
        "true, "
        "\"high\", [\"receiver:abc:slot:2\"], false, false, \"Mine\", 1, \"x\", {}, [], 3.5, true]\n";
    // Elements count through the keys in order: "Back" is the first, gesture_owner, 1200 is the
    // eleventh, dpi, and "Mine" is the twenty-fourth, custom_name. The extras that follow have
    // mixed types, so reading one of them as a field would be likely to show as an error.
    const auto e = read_entry(read_root("[devices]\n" + array));
    EXPECT_EQ(e.gesture_owner, GestureOwner::owner(ButtonKind::Back));
    ASSERT_TRUE(e.identity);
    EXPECT_EQ(e.identity->display_name, "MX");
    EXPECT_TRUE(e.links.contains("direct:046d:b034"));
    EXPECT_EQ(e.bindings.at(ButtonKind::Back), Binding::single(ActionKind::Copy));
    // Forward came from the sixth element, button_bindings, and the gesture below from the
    // seventh, gesture_bindings. The array form therefore folds the older tables into bindings
    // just as the keyed form does.
    EXPECT_EQ(e.bindings.at(ButtonKind::Forward), Binding::single(ActionKind::Paste));
    EXPECT_EQ(e.bindings.at(ButtonKind::GestureButton),
              Binding::gestures({{GestureDirection::Up, ActionKind::Undo}}));
    EXPECT_EQ(e.dpi_presets, (std::vector<std::uint16_t>{800, 1600}));
    EXPECT_EQ(e.dpi, 1200);
    // The elements for lighting and light are empty tables, yet both fields count as set.
    EXPECT_TRUE(e.lighting && e.light && e.smartshift);
    EXPECT_EQ(e.camera_controls, (CameraControls{{"zoom", -5}}));
    EXPECT_EQ(e.camera_profile, "day");
    EXPECT_EQ(e.thumbwheel_sensitivity->value(), 20);
    EXPECT_TRUE(e.invert_scroll);
    EXPECT_EQ(e.scroll_resolution, hid::ScrollResolution::High);
    EXPECT_EQ(e.host_switch_targets, std::vector<std::string>{"receiver:abc:slot:2"});
    // Compared with false instead of tested for truth, because an unset value would pass a plain
    // falsity check too.
    EXPECT_EQ(e.fn_lock, false);
    EXPECT_FALSE(e.enabled);
    EXPECT_EQ(e.custom_name, "Mine");

    // No unknown-key or duplicate-key test applies to the array; each element is still checked.
    EXPECT_EQ(outcome("schema_version = 3\n[devices]\nm = [\"Off\", 5]\n"),
              "invalid type: integer `5`, expected struct DeviceIdentity");
}

TEST(DeviceEntryTest, GestureOwner) {
    // The word is matched with its case: "Off" turns the owner off, while "off" is unknown and
    // leaves the field unset. A control is written as a hexadecimal number after its prefix.
    const std::vector<std::pair<std::string, std::optional<GestureOwner>>> cases = {
        {"\"Off\"", GestureOwner::off()},
        {"\"Back\"", GestureOwner::owner(ButtonKind::Back)},
        {"\"control:0x00C3\"", GestureOwner::owner(Button::control(0x00C3))},
        {"\"Nonsense\"", std::nullopt},
        {"\"off\"", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(read_entry(read_root("[devices.m]\ngesture_owner = " + text + "\n")).gesture_owner,
                  expected)
            << text;
    // Only an unknown string is tolerated; a value of another type still fails the load.
    EXPECT_EQ(entry_outcome("gesture_owner = 3"), "invalid type: integer `3`, expected a string");
    // An unrecognised owner still loads.
    EXPECT_EQ(entry_outcome("gesture_owner = \"Nonsense\"", 3), "<ok>");
}

TEST(DeviceEntryTest, KeysAndValues) {
    // Camera values must fit an i32, whose limits are -2147483648 and 2147483647, so both numbers
    // here lie one step outside. The unknown-key case also fixes the order in which the keys are
    // listed, which is the order the array form relies on.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Enabled = true",
         "unknown field `Enabled`, expected one of `gesture_owner`, `identity`, `links`, "
         "`bindings`, `disabled_gestures`, `button_bindings`, `gesture_bindings`, "
         "`per_app_bindings`, `action_ring`, `dpi_presets`, `dpi`, `lighting`, `light`, "
         "`smartshift`, `camera_controls`, `camera_profiles`, `camera_profile`, "
         "`thumbwheel_sensitivity`, `invert_scroll`, `scroll_resolution`, "
         "`host_switch_targets`, `fn_lock`, `enabled`, `custom_name`"},
        {"camera_controls = { zoom = 2147483648 }", "invalid value: integer `2147483648`, expected i32"},
        {"camera_controls = { zoom = -2147483649 }", "invalid value: integer `-2147483649`, expected i32"},
        {"camera_controls = { zoom = 1.5 }", "invalid type: floating point `1.5`, expected i32"},
        {"camera_controls = []", "invalid type: sequence, expected a map"},
        {"camera_profiles = { day = { zoom = \"x\" } }", "invalid type: string \"x\", expected i32"},
        {"camera_profiles = 1", "invalid type: integer `1`, expected a map"},
        {"camera_profile = 1", "invalid type: integer `1`, expected a string"},
        {"host_switch_targets = \"receiver:abc:slot:1\"",
         "invalid type: string \"receiver:abc:slot:1\", expected a sequence"},
        {"host_switch_targets = [1]", "invalid type: integer `1`, expected a string"},
        {"invert_scroll = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
        {"fn_lock = 0", "invalid type: integer `0`, expected a boolean"},
        {"custom_name = true", "invalid type: boolean `true`, expected a string"},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(entry_outcome(body), expected) << body;

    const auto e =
        read_entry(read_root("[devices.m]\ncamera_controls = { zoom = -5, \"Focus\" = 2147483647 "
                             "}\ncamera_profiles = { day = {} }\n"
                             "fn_lock = false\nhost_switch_targets = [\"a\", \"a\"]\n"));
    // The largest i32 is accepted and the capital letter of the key is kept.
    EXPECT_EQ(e.camera_controls, (CameraControls{{"Focus", 2147483647}, {"zoom", -5}}));
    // A profile without controls is still a profile and is not dropped.
    EXPECT_EQ(e.camera_profiles, (std::map<std::string, CameraControls>{{"day", {}}}));
    EXPECT_EQ(e.fn_lock, false);
    // Repeated targets stay in the list; reading does not remove duplicates.
    EXPECT_EQ(e.host_switch_targets, (std::vector<std::string>{"a", "a"}));
    // An empty table gives a set but empty value, unlike the default entry, where the field is
    // unset.
    EXPECT_EQ(read_entry(read_root("[devices.m]\ncamera_controls = {}\n")).camera_controls, CameraControls{});
}

TEST(DeviceEntryTest, SchemaOneTablesFoldIntoBindings) {
    // gesture_bindings becomes the gesture button's table unless bindings already binds it.
    auto folded = read_entry(read_root("[devices.m]\ngesture_bindings = { Up = \"MissionControl\" }\n"));
    // A lone Up direction is enough to create the gesture button's binding.
    EXPECT_EQ(folded.bindings,
              (binding::ControlTable<Binding>{
                  {ButtonKind::GestureButton,
                   Binding::gestures({{GestureDirection::Up, ActionKind::MissionControl}})}}));
    auto kept = read_entry(read_root(
        "[devices.m]\nbindings = { GestureButton = \"Copy\" }\ngesture_bindings = { Up = \"Undo\" }\n"));
    // The binding in bindings wins whole: Copy stays and the Up gesture is not mixed into it.
    EXPECT_EQ(
        kept.bindings,
        (binding::ControlTable<Binding>{{ButtonKind::GestureButton, Binding::single(ActionKind::Copy)}}));

    // button_bindings never binds the gesture button and never replaces a binding.
    auto plain = read_entry(read_root(
        "[devices.m]\nbutton_bindings = { Back = \"Copy\", GestureButton = \"Paste\", Forward = \"Cut\" }\n"
        "bindings = { Back = \"Undo\" }\n"));
    // Back keeps Undo although button_bindings stands earlier in the text, so precedence does not
    // follow the order of writing. Paste is dropped with its GestureButton key, and Forward, bound
    // nowhere else, takes Cut.
    EXPECT_EQ(plain.bindings,
              (binding::ControlTable<Binding>{{ButtonKind::Back, Binding::single(ActionKind::Undo)},
                                              {ButtonKind::Forward, Binding::single(ActionKind::Cut)}}));
}

// No migration runs in this path, so the clearing belongs to the reading of the entry itself. It
// holds for a current file as much as for an old one.
TEST(DeviceEntryTest, IdentitySerialAndUnitIdAreCleared) {
    const auto e = read_entry(read_root(
        "[devices.m.identity]\ndisplay_name = \"MX\"\ncodename = \"mx\"\nkind = \"mouse\"\n"
        "capabilities = { buttons = true, pointer = true, lighting = false, scroll_inversion = true }\n"
        "[devices.m.identity.model_info]\nentity_count = 2\nserial_number = \"AB12\"\nunit_id = [1, 2, 3, "
        "4]\n"
        "transports = { usb = true, equad = false, btle = true, bluetooth = false }\nmodel_ids = [1, 2, 3]\n"
        "extended_model_id = 9\n"));
    // Stops the test before the reference below is taken from an empty model_info.
    ASSERT_TRUE(e.identity && e.identity->model_info);
    const auto& info = *e.identity->model_info;
    EXPECT_FALSE(info.serial_number);
    // The text gave 1, 2, 3, 4, and the field comes back as zeros, while the model ids next to it
    // are kept.
    EXPECT_EQ(info.unit_id, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(info.entity_count, 2);
    EXPECT_EQ(info.model_ids, (std::array<std::uint16_t, 3>{1, 2, 3}));
    EXPECT_EQ(info.extended_model_id, 9);
    EXPECT_TRUE(info.transports.btle);
    EXPECT_EQ(e.identity->codename, "mx");
    EXPECT_TRUE(e.identity->capabilities.scroll_inversion);
}

}  // namespace
}  // namespace quilmet::core::config
