/*
 * Checks how the app_settings part of a schema 7 text is read: the defaults, the limits and
 * messages of single values, and the array form. Two helpers put the schema line in front of the
 * text under test and run a full load; one hands back the load's message, the other the settings
 * themselves. Expectations start from a default-built AppSettings where a whole struct is
 * compared, so the checks of the defaults carry the comparisons that follow them.
 */
#include "quilmet/core/config/app_settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/config/config_doc.hpp"

namespace quilmet::core::config {
namespace {

using namespace config_testing;

// The body lands directly under the table header, so it can hold several keys separated by
// newlines. A case that replaces the table itself has to pass a whole text to outcome instead.
std::string settings_outcome(const std::string& table_body) {
    return outcome("schema_version = 7\n[app_settings]\n" + table_body + "\n");
}

// The caller writes the header or the array assignment, so this helper serves both forms and also
// the text with no settings at all.
AppSettings settings_of(const std::string& text) {
    auto r = parse("schema_version = 7\n" + text + "\n");
    if (!r) {
        // A value-returning function cannot use the ASSERT macros, so the failure is recorded here
        // and default settings are returned. The test still fails, even where the caller then
        // compares with the defaults.
        ADD_FAILURE() << fmt::format("{}", r.error());
        return {};
    }
    return r->config.app_settings;
}

TEST(AppSettingsTest, Defaults) {
    const AppSettings d;
    EXPECT_TRUE(d.launch_at_login);
    EXPECT_FALSE(d.check_for_updates);
    EXPECT_FALSE(d.auto_install_updates);
    EXPECT_FALSE(d.update_prompt_seen);
    EXPECT_TRUE(d.show_in_menu_bar);
    EXPECT_TRUE(d.capture_mouse_events);
    EXPECT_FALSE(d.smooth_scroll);
    EXPECT_EQ(d.vertical_scroll_sensitivity.value(), 14);
    EXPECT_EQ(d.app_icon, AppIcon::Quilmet);
    EXPECT_TRUE(d.auto_download_assets);
    EXPECT_EQ(d.asset_source, AssetSource::Automatic);
    EXPECT_FALSE(d.language);
    EXPECT_EQ(d.thumbwheel_sensitivity.value(), 14);
    EXPECT_EQ(d.appearance, Appearance::System);
    EXPECT_EQ(d.ui_scale, UiScale::Normal);
    // Pins the number behind the name as well: an enumerator added in front of Normal would shift
    // it from 1 and fail here.
    EXPECT_EQ(static_cast<int>(d.ui_scale), 1);
    EXPECT_EQ(d.device_view_mode, DeviceViewMode::Grid);
    EXPECT_FALSE(d.theme_light);
    EXPECT_FALSE(d.theme_dark);
    EXPECT_FALSE(d.ui_radius);
    EXPECT_EQ(d.mouse_profile_target, MouseProfileTarget::Pointer);

    // No table, an empty table and an empty array must all give the same settings as default
    // construction.
    EXPECT_EQ(settings_of(""), d);
    EXPECT_EQ(settings_of("[app_settings]"), d);
    EXPECT_EQ(settings_of("app_settings = []"), d);

    // Comparing the whole struct after changing one field shows that the key was read and that the
    // others kept their defaults.
    AppSettings smooth = d;
    smooth.smooth_scroll = true;
    EXPECT_EQ(settings_of("[app_settings]\nsmooth_scroll = true"), smooth);
}

TEST(AppSettingsTest, ValueRules) {
    const std::string too_small =
        "VerticalScrollSensitivity is too small. The value must be greater or equal to 1. Expected valid "
        "VerticalScrollSensitivity";
    const std::string too_big =
        "VerticalScrollSensitivity is too big. The value must be less or equal to 100. Expected valid "
        "VerticalScrollSensitivity";
    // A sensitivity passes two checks in turn. 256 and -1 do not fit a u8 and fail with the
    // integer message; 0, 101 and 255 do fit and then fail the range of 1 to 100. ui_radius has no
    // narrower range, so 0 and 255 both load. For appearance, the table needs exactly one key, and
    // its value may be an empty table or an empty array.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"vertical_scroll_sensitivity = 1", "<ok>"},
        {"vertical_scroll_sensitivity = 100", "<ok>"},
        {"vertical_scroll_sensitivity = 0", too_small},
        {"vertical_scroll_sensitivity = 101", too_big},
        {"vertical_scroll_sensitivity = 255", too_big},
        {"vertical_scroll_sensitivity = 256", "invalid value: integer `256`, expected u8"},
        {"vertical_scroll_sensitivity = -1", "invalid value: integer `-1`, expected u8"},
        {"vertical_scroll_sensitivity = 14.5", "invalid type: floating point `14.5`, expected u8"},
        {"vertical_scroll_sensitivity = \"14\"", "invalid type: string \"14\", expected u8"},
        {"thumbwheel_sensitivity = 0",
         "ThumbwheelSensitivity is too small. The value must be greater or equal to 1. Expected valid "
         "ThumbwheelSensitivity"},
        {"thumbwheel_sensitivity = 101",
         "ThumbwheelSensitivity is too big. The value must be less or equal to 100. Expected valid "
         "ThumbwheelSensitivity"},
        {"ui_radius = 0", "<ok>"},
        {"ui_radius = 255", "<ok>"},
        {"ui_radius = 256", "invalid value: integer `256`, expected u8"},
        {"launch_at_login = 1", "invalid type: integer `1`, expected a boolean"},
        {"app_icon = \"Prism\"", "unknown variant `Prism`, expected `quilmet` or `prism`"},
        {"ui_scale = \"extra-large\"",
         "unknown variant `extra-large`, expected one of `small`, `normal`, `large`, `extra_large`"},
        {"asset_source = \"Fastly\"",
         "unknown variant `Fastly`, expected one of `automatic`, `quilmet`, `cloudflare`, `fastly`"},
        {"appearance = { dark = {} }", "<ok>"},
        {"appearance = { dark = [] }", "<ok>"},
        {"appearance = {}", "wanted exactly 1 element, found 0 elements"},
        {"appearance = { dark = { x = 1 } }", "expected empty table"},
        {"language = \"\"", "<ok>"},
        {"Launch_At_Login = true",
         "unknown field `Launch_At_Login`, expected one of `launch_at_login`, `check_for_updates`, "
         "`auto_install_updates`, `update_prompt_seen`, `show_in_menu_bar`, `capture_mouse_events`, "
         "`smooth_scroll`, `vertical_scroll_sensitivity`, `app_icon`, `auto_download_assets`, "
         "`asset_source`, "
         "`language`, `thumbwheel_sensitivity`, `appearance`, `ui_scale`, `device_view_mode`, `theme_light`, "
         "`theme_dark`, `ui_radius`, `mouse_profile_target`"},
        // The first failure in the file wins: a bad value before an unknown key.
        {"smooth_scroll = 3\nbogus = true", "invalid type: integer `3`, expected a boolean"},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(settings_outcome(body), expected) << body;

    // Here the value of app_settings is itself a string, which the helper's fixed header could not
    // express.
    EXPECT_EQ(outcome("schema_version = 7\napp_settings = \"x\"\n"),
              "invalid type: string \"x\", expected struct AppSettings");
}

TEST(AppSettingsTest, ValuesAreKept) {
    auto s = settings_of(
        "[app_settings]\nlanguage = \"\"\nui_radius = 0\nappearance = { dark = {} }\nui_scale = "
        "\"extra_large\"\n"
        "vertical_scroll_sensitivity = 100\nthumbwheel_sensitivity = 1\ntheme_dark = \"Nord\"\n"
        "mouse_profile_target = \"focused\"\napp_icon = \"prism\"");
    // An empty string counts as a given language, unlike the default, where no language is set.
    EXPECT_EQ(s.language, "");
    // Likewise 0 is a stored radius and must not be taken for a missing one.
    EXPECT_EQ(s.ui_radius, 0);
    EXPECT_EQ(s.appearance, Appearance::Dark);
    EXPECT_EQ(s.ui_scale, UiScale::ExtraLarge);
    EXPECT_EQ(s.vertical_scroll_sensitivity.value(), 100);
    EXPECT_EQ(s.thumbwheel_sensitivity.value(), 1);
    EXPECT_EQ(s.theme_dark, "Nord");
    EXPECT_FALSE(s.theme_light);
    EXPECT_EQ(s.mouse_profile_target, MouseProfileTarget::Focused);
    EXPECT_EQ(s.app_icon, AppIcon::Prism);
}

TEST(AppSettingsTest, PositionalForm) {
    // One element reaches just the first key, launch_at_login, and the remaining fields keep their
    // defaults.
    AppSettings only_first;
    only_first.launch_at_login = false;
    EXPECT_EQ(settings_of("app_settings = [false]"), only_first);

    // Elements follow the keys in order and are checked as those keys' values; extra ones are ignored.
    auto s = settings_of(
        "app_settings = [true, true, false, false, true, true, true, 50, \"prism\", false, \"fastly\", "
        "\"de\", 7, "
        "\"light\", \"small\", \"list\", \"a\", \"b\", 9, \"focused\", \"ignored\"]");
    // The array has 21 elements for 20 keys: 50 is the eighth and so the vertical sensitivity, 9
    // is the nineteenth and so ui_radius, and the last string has no key. A key added in the
    // middle would shift the elements after it, so this array would have to change too.
    EXPECT_TRUE(s.check_for_updates);
    EXPECT_EQ(s.vertical_scroll_sensitivity.value(), 50);
    EXPECT_EQ(s.asset_source, AssetSource::Fastly);
    EXPECT_EQ(s.language, "de");
    EXPECT_EQ(s.thumbwheel_sensitivity.value(), 7);
    EXPECT_EQ(s.device_view_mode, DeviceViewMode::List);
    EXPECT_EQ(s.ui_radius, 9);
    EXPECT_EQ(s.mouse_profile_target, MouseProfileTarget::Focused);

    // The eighth element is 0, which gives the same range message as the keyed form.
    EXPECT_EQ(
        outcome("schema_version = 7\napp_settings = [true, true, true, true, true, true, true, 0]\n"),
        "VerticalScrollSensitivity is too small. The value must be greater or equal to 1. Expected valid "
        "VerticalScrollSensitivity");
}

}  // namespace
}  // namespace quilmet::core::config
