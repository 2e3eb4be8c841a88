/*
 * Checks how a connected device is matched to its config entry and which bindings then apply. The
 * key tests choose an entry name from a route key and an optional identity, and with both at hand
 * the choice depends on which entry holds real settings, the distinction the first test pins down.
 * The binding test takes an entry name and lays the table of the app in front over the device's
 * own bindings.
 */
#include "quilmet/core/config/resolve.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/config/config_doc.hpp"

namespace quilmet::core::config {
namespace {

using namespace config_testing;
using binding::ActionKind;
using binding::Binding;
using binding::ButtonKind;
using hid::DeviceIdentityKey;
using hid::RouteKey;

// Its stable text is receiver:abc:slot:1, the name used in the entries and links below.
const RouteKey RECEIVER = RouteKey::Receiver{"abc", 1};
// Given in capitals, yet the expected entry name is serial:ab12: the identity is lower-cased when
// it becomes a key.
const DeviceIdentityKey SERIAL = DeviceIdentityKey::serial("AB12");

// Identity and links describe the device and do not count as settings. A field that has a default
// counts only when it differs from it, so enabled = true is nothing and enabled = false is a
// setting. An optional field counts as soon as it is present, even as fn_lock = false or an empty
// custom_name.
TEST(DeviceConfigHasSettingsTest, ComparesWithAbsentValues) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},
        {"identity = { display_name = \"MX\", kind = \"mouse\", capabilities = { buttons = true, pointer = "
         "true, "
         "lighting = false, scroll_inversion = false } }\nlinks = { \"direct:046d:b034\" = {} }",
         false},
        {"action_ring = { enabled = true }", false},
        {"action_ring = {}", false},
        {"enabled = true\ninvert_scroll = false\nbindings = {}\ndpi_presets = []", false},
        {"action_ring = { enabled = false }", true},
        {"enabled = false", true},
        {"invert_scroll = true", true},
        {"camera_controls = {}", true},
        {"fn_lock = false", true},
        {"dpi_presets = [800]", true},
        {"custom_name = \"\"", true},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(device_config_has_settings(entry(read_root("[devices.m]\n" + body + "\n"), "m")), expected)
            << body;
    RawDeviceConfig owner;
    owner.gesture_owner = GestureOwner::off();
    EXPECT_TRUE(device_config_has_settings(owner));
}

// The identity entry is the normal choice. The route's entry wins only when it holds settings and
// the identity entry has none, so settings saved under the route stay in use. If both hold
// settings, or neither does, the identity is taken.
TEST(ResolveDeviceConfigKeyTest, WithIdentity) {
    // Only a link, which does not count as a setting.
    const std::string bare = "links = { \"receiver:abc:slot:1\" = {} }";
    const std::string set = "dpi = 800";
    struct Case {
        std::string devices;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", "serial:ab12"},
        {"[devices.\"serial:ab12\"]\n" + bare + "\n[devices.\"receiver:abc:slot:1\"]\n" + set,
         "receiver:abc:slot:1"},
        {"[devices.\"serial:ab12\"]\n" + set + "\n[devices.\"receiver:abc:slot:1\"]\n" + set, "serial:ab12"},
        {"[devices.\"serial:ab12\"]\n" + bare + "\n[devices.\"receiver:abc:slot:1\"]\n" + bare,
         "serial:ab12"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_device_config_key(read_root(c.devices + "\n").devices, RECEIVER, SERIAL),
                  c.expected)
            << c.devices;

    // A key that is not stable leaves only the identity, even when an entry holds settings under the key.
    const RouteKey unstable = RouteKey::Raw{0x046d, 0xc900, 0xff43, 0x0202, "/dev/hidraw0"};
    // The four unit bytes are written as eight hex digits, so 0, 0, 0, 5 gives unit:00000005.
    EXPECT_EQ(resolve_device_config_key(
                  read_root("[devices.\"raw:046d:c900:ff43:0202:/dev/hidraw0\"]\ndpi = 1\n").devices,
                  unstable, DeviceIdentityKey::unit({0, 0, 0, 5})),
              "unit:00000005");
}

// With no identity to go by, the links are searched for the route, and the key's own text is the
// fallback.
TEST(ResolveDeviceConfigKeyTest, WithoutIdentity) {
    const RouteKey direct = RouteKey::Direct{0x046d, 0xb034, DeviceIdentityKey::unit({0, 0, 0, 0})};
    // serial:zz is written first, but the search goes in name order, so serial:aa is found first.
    const auto devices = read_root(
                             "[devices.\"serial:zz\"]\nlinks = { \"direct:046d:b034\" = {} }\n"
                             "[devices.\"serial:aa\"]\nlinks = { \"direct:046d:b034\" = {} }\n"
                             "[devices.mine]\nlinks = { \"receiver:abc:slot:1\" = {} }\n")
                             .devices;
    // The first entry in name order whose links hold "direct:{vid}:{pid}", whatever the identity.
    EXPECT_EQ(resolve_device_config_key(devices, direct, std::nullopt), "serial:aa");
    EXPECT_EQ(resolve_device_config_key(devices, direct, DeviceIdentityKey::serial("")), "serial:aa");
    // A matching entry whose name is no route-key text gives the key's own stable text.
    EXPECT_EQ(resolve_device_config_key(devices, RECEIVER, std::nullopt), "receiver:abc:slot:1");
    // No match: the stable text, or nothing for a key that is not stable.
    EXPECT_EQ(resolve_device_config_key(devices, RouteKey::Receiver{"abc", 2}, std::nullopt),
              "receiver:abc:slot:2");
    EXPECT_EQ(resolve_device_config_key({}, direct, std::nullopt), std::nullopt);
}

// An app table is laid over the device's own: a button in both takes the app's binding, and a
// button in only one is kept. For com.x, Back stays Undo, Forward is added, and the whole gesture
// table of GestureButton gives way to the single Copy.
TEST(EffectiveBindingsForAppTest, Lookups) {
    const auto devices =
        read_root(
            "[devices.m]\nbindings = { GestureButton = { Up = \"Copy\" }, Back = \"Undo\" }\n"
            "[devices.m.per_app_bindings]\n\"com.x\" = { GestureButton = \"Copy\", Forward = \"Cut\" }\n"
            "\"exe:notepad.exe\" = { Back = \"Paste\" }\n\"C:\\\\Apps\\\\Empty.EXE\" = {}\n"
            "\"exe:empty.exe\" = { Back = \"Paste\" }\n")
            .devices;
    using Table = binding::ControlTable<Binding>;
    const Table own = {
        {ButtonKind::Back, Binding::single(ActionKind::Undo)},
        {ButtonKind::GestureButton, Binding::gestures({{binding::GestureDirection::Up, ActionKind::Copy}})}};
    // What exe:notepad.exe yields: Back is replaced and the gesture table is carried over from the
    // device.
    const Table pasted = {{ButtonKind::Back, Binding::single(ActionKind::Paste)},
                          {ButtonKind::GestureButton, own.at(ButtonKind::GestureButton)}};
    struct Case {
        std::optional<std::string_view> app;
        Table expected;
    };
    // The full app name is tried first. If no table has that name, the part after the last slash
    // or backslash is lower-cased and looked up with "exe:" in front, so C:\Windows\NOTEPAD.EXE
    // finds exe:notepad.exe. Empty.EXE has an empty table under its full path, so exe:empty.exe is
    // not consulted and the device's own bindings remain.
    const std::vector<Case> cases = {
        {std::nullopt, own},
        {"com.unknown", own},
        {"com.x",
         {{ButtonKind::Back, Binding::single(ActionKind::Undo)},
          {ButtonKind::Forward, Binding::single(ActionKind::Cut)},
          {ButtonKind::GestureButton, Binding::single(ActionKind::Copy)}}},
        {"C:\\Windows\\NOTEPAD.EXE", pasted},
        {"/opt/wine/Notepad.exe", pasted},
        {"NOTEPAD.EXE", own},          // no separator: only the full key
        {"C:\\Windows\\.exe", own},    // the file name is only the extension
        {"C:\\Apps\\Empty.EXE", own},  // an empty table under the full key ends the lookup
    };
    for (const auto& c : cases)
        EXPECT_EQ(effective_bindings_for_app(devices, "m", c.app), c.expected) << c.app.value_or("<none>");
    // A device without an entry gives an empty table; default bindings are not filled in here.
    EXPECT_TRUE(effective_bindings_for_app(devices, "other", "com.x").empty());
}

}  // namespace
}  // namespace quilmet::core::config
