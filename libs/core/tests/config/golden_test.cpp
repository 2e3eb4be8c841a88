// Whole files of each schema road. An older file's expectation is written as the schema-7 file it
// must load as; the warnings it logs are listed here.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quilmet/core/config/resolve.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "tests/config/config_doc.hpp"

namespace quilmet::core::config {
namespace {

using namespace config_testing;
using binding::Action;
using binding::ActionKind;
using binding::Binding;
using binding::ButtonKind;

// A file that cannot be opened is recorded as a failure under its name, and the function goes on
// to return empty text, so the load that follows may report a second failure for the same cause.
std::string fixture(const std::string& name) {
    // Binary mode hands the bytes to the parser as stored, without line-ending translation on
    // Windows.
    std::ifstream in(std::string(QUILMET_CONFIG_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the full load, migrations included. On failure the test is marked and a default result is
// returned, so later checks on it may fail as well; the first message is the one to read.
ParsedConfig load_fixture(const std::string& name) {
    auto r = parse(fixture(name));
    if (!r) {
        ADD_FAILURE() << name << ": " << fmt::format("{}", r.error());
        return {};
    }
    return std::move(r).value();
}

// "message route_key field-or-owner" for each warning of the identity target.
std::vector<std::string> warnings(const testing::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        // Other parts of the load may log too, and those records must not disturb the comparison.
        if (r.target != "quilmet_core::config::identity") continue;
        // Merge warnings name a field, while the warning about a shared route names an owner; a
        // record with neither gives an empty last part. The route key is read without a test, so a
        // warning of this target has to carry one.
        const auto* detail = r.field("field") ? r.field("field") : r.field("owner");
        out.push_back(fmt::format("{} | {} | {}", r.message, *r.field("route_key"), detail ? *detail : ""));
    }
    return out;
}

TEST(GoldenConfigTest, OlderSchemasLoadAsTheirExpectation) {
    struct Case {
        std::string name;
        std::uint32_t source_version;
        std::vector<std::string> warnings;
    };
    // The lists are compared in order, so the two merge warnings must come before the one about
    // the shared route. The other files have to load without any warning of this target.
    const std::vector<Case> cases = {
        {"schema1_bindings", 1, {}},
        {"schema3_gesture_owner", 3, {}},
        {"schema4_duplicate_direct",
         4,
         {"entry differs between merged entries; keeping the canonical one | direct:046d:c08b | bindings",
          "list differs between merged entries; keeping the canonical one | direct:046d:c08b | dpi_presets",
          "route is indexed by multiple devices; keeping the first owner | direct:046d:b034 | "
          "receiver:1a2b3c4d:slot:1"}},
        {"schema6_thumbwheel", 6, {}},
    };
    for (const auto& c : cases) {
        // The capture has to exist before the load it watches. A new one per case keeps the
        // warnings of one file out of the next.
        testing::LogCapture capture;
        const auto loaded = load_fixture(c.name + ".toml");
        // This is the version the file was written in, not the one it was brought up to.
        EXPECT_EQ(loaded.source_version, c.source_version) << c.name;
        // Read before the expected file is loaded, because the capture is still active then and
        // would pick up that load's warnings.
        EXPECT_EQ(warnings(capture), c.warnings) << c.name;
        const auto expected = load_fixture(c.name + ".expected.toml");
        // Guards the expectation itself: a file of an older schema here would be migrated too, and
        // the comparison could then hide a mistake shared by both sides.
        EXPECT_EQ(expected.source_version, 7u);
        // Compares the loaded configs and not their texts, so layout and key order in the files do
        // not matter.
        EXPECT_EQ(loaded.config, expected.config) << c.name;
    }
}

TEST(GoldenConfigTest, FullCurrentFile) {
    testing::LogCapture capture;
    const auto loaded = load_fixture("schema7_full.toml");
    const Config& config = loaded.config;
    EXPECT_EQ(loaded.source_version, 7u);
    EXPECT_EQ(config.selected_device, "serial:4a5b");
    EXPECT_EQ(warnings(capture),
              std::vector<std::string>{"route is indexed by multiple devices; keeping the first "
                                       "owner | direct:046d:b034 | receiver:1a2b3c4d:slot:2"});

    const AppSettings& s = config.app_settings;
    // These four default to true and the four in the next line to false. The file flips them all,
    // so a key that was skipped would show.
    EXPECT_FALSE(s.launch_at_login || s.show_in_menu_bar || s.capture_mouse_events || s.auto_download_assets);
    EXPECT_TRUE(s.check_for_updates && s.auto_install_updates && s.update_prompt_seen && s.smooth_scroll);
    EXPECT_EQ(s.vertical_scroll_sensitivity.value(), 30);
    EXPECT_EQ(s.thumbwheel_sensitivity.value(), 60);
    EXPECT_EQ(s.app_icon, AppIcon::Prism);
    EXPECT_EQ(s.asset_source, AssetSource::Cloudflare);
    EXPECT_EQ(s.language, "de-CH");
    EXPECT_EQ(s.appearance, Appearance::Dark);
    EXPECT_EQ(s.ui_scale, UiScale::Large);
    EXPECT_EQ(s.device_view_mode, DeviceViewMode::Carousel);
    EXPECT_EQ(s.theme_light, "Paper");
    EXPECT_EQ(s.theme_dark, "Nord");
    EXPECT_EQ(s.ui_radius, 12);
    EXPECT_EQ(s.mouse_profile_target, MouseProfileTarget::Focused);
    EXPECT_EQ(config.keyboard.bindings.size(), 2u);

    ASSERT_EQ(config.devices.size(), 3u);
    // A missing entry gives an empty one and a recorded failure, so the size check above is what
    // stops the test early.
    const auto& mouse = entry(config, "serial:4a5b");
    EXPECT_EQ(mouse.custom_name, "Desk mouse");
    EXPECT_EQ(mouse.dpi, 1200);
    EXPECT_EQ(mouse.dpi_presets, (std::vector<std::uint16_t>{800, 1200, 2400}));
    EXPECT_EQ(mouse.scroll_resolution, hid::ScrollResolution::High);
    EXPECT_EQ(mouse.thumbwheel_sensitivity->value(), 40);
    EXPECT_EQ(mouse.fn_lock, true);
    EXPECT_EQ(mouse.smartshift->mode, hid::SmartShiftMode::Ratchet);
    EXPECT_EQ(mouse.lighting->color, (hid::RgbColor{0xff, 0x88, 0x00}));
    ASSERT_TRUE(mouse.identity && mouse.identity->model_info);
    // The current schema clears the serial number and the unit id too, although the entry's own
    // key still holds a serial.
    EXPECT_FALSE(mouse.identity->model_info->serial_number);
    EXPECT_EQ(mouse.identity->model_info->unit_id, (std::array<std::uint8_t, 4>{}));
    EXPECT_EQ(mouse.identity->model_info->model_ids[0], 0xb034);
    EXPECT_TRUE(mouse.identity->capabilities.haptic_feedback);
    // The link carries its own dpi of 1600 next to the entry's 1200; the two are stored side by
    // side and neither replaces the other.
    EXPECT_EQ(mouse.links.at("direct:046d:b034").overrides.dpi, 1600);
    EXPECT_TRUE(mouse.links.at("receiver:1a2b3c4d:slot:1").capabilities);
    EXPECT_EQ(mouse.bindings.size(), 6u);
    EXPECT_EQ(mouse.bindings.at(ButtonKind::Back).form(), Binding::Form::LongPress);
    // A control without a named button is looked up by its number.
    EXPECT_EQ(mouse.bindings.at(binding::Button::control(0x00C3)),
              Binding::single(Action::set_dpi_preset(2)));
    // std::get throws if the binding does not hold a plain action, so this line checks the form as
    // well as the number of steps.
    EXPECT_EQ(std::get<Action>(mouse.bindings.at(ButtonKind::DpiToggle).value).steps().size(), 3u);
    EXPECT_EQ(mouse.disabled_gestures.size(), 1u);
    EXPECT_FALSE(mouse.action_ring.haptics);
    EXPECT_EQ(mouse.action_ring.default_layout.slots.size(), 2u);
    EXPECT_EQ(mouse.action_ring.per_app.size(), 1u);

    // The mouse's per-application bindings, the "exe:" form included.
    auto notes = effective_bindings_for_app(config.devices, "serial:4a5b", "C:\\Windows\\Notepad.exe");
    // The lookup is given a full Windows path, while the application below is given by its bundle
    // identifier.
    EXPECT_EQ(std::get<Action>(notes.at(ButtonKind::Back).value).target().path, "/Applications/Notes.app");
    auto safari = effective_bindings_for_app(config.devices, "serial:4a5b", "com.apple.Safari");
    EXPECT_EQ(safari.at(ButtonKind::Back), Binding::single(ActionKind::BrowserBack));

    // A connected device finds its entry by serial.
    const hid::RouteKey route = hid::RouteKey::Receiver{"1a2b3c4d", 1};
    // The serial is passed in capitals, but the key comes back in the spelling the file uses.
    EXPECT_EQ(resolve_device_config_key(config.devices, route, hid::DeviceIdentityKey::serial("4A5B")),
              "serial:4a5b");

    const auto& light = entry(config, "raw:046d:c900:ff43:0202:serial:litra1");
    // Negative control values survive the load with their sign.
    EXPECT_EQ(light.camera_controls, (CameraControls{{"exposure", -5}, {"zoom", 120}}));
    EXPECT_EQ(light.camera_profiles.size(), 2u);
    EXPECT_EQ(light.light->temperature_kelvin, 4000);
    EXPECT_FALSE(entry(config, "receiver:1a2b3c4d:slot:2").enabled);
}

}  // namespace
}  // namespace quilmet::core::config
