/*
 * Checks how HID nodes turn into standalone light records, first with fabricated node lists and
 * then through a backend on a simulated environment. Each node is matched on vendor, product, page
 * and usage, and a match gets a key from its serial or, failing that, from its registry id. The
 * key tests come first because the detection tests compare those same keys as identities. The last
 * test also closes the I/O gate, to show that a failed listing comes back as an error and not as
 * an empty list.
 */
#include "quilmet/device/inventory/standalone.hpp"

#include <gtest/gtest.h>

#include "quilmet/device/channel/route.hpp"
#include "quilmet/hid/transport.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::device {
namespace {

using core::config::LightValueUnit;

// Name and manufacturer are fixed, and the id shows only in the registry string, which is what the
// fallback key is built from.
hid::HidNodeInfo node(std::uint64_t id, std::uint16_t vid, std::uint16_t pid, std::uint16_t page, std::uint16_t usage,
                      std::optional<std::string> serial = std::nullopt) {
    return hid::HidNodeInfo{fmt::format("RegistryEntryId({})", id), "Litra Glow", "Logitech", std::move(serial),
                            vid, pid, page, usage};
}

TEST(StandaloneDeviceKey, SerialLowerCasedInAsciiOnlyElseTheNodeKey) {
    struct Case {
        std::optional<std::string> serial;
        const char* key;
    };
    // C3 84 is a capital letter with an umlaut in UTF-8. Unicode lower-casing would turn it into
    // C3 A4, so the unchanged bytes prove that only ASCII is folded. An empty serial counts as
    // none; otherwise all such lights would share one key.
    const Case cases[] = {
        {"2210FE01-AB", "serial:2210fe01-ab"},
        {"\xC3\x84Z\xC3\xA9", "serial:\xC3\x84z\xC3\xA9"},  // only A-Z change
        {"", "id:RegistryEntryId(77)"},
        {std::nullopt, "id:RegistryEntryId(77)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(standalone_device_key(node(77, 0x046D, 0xC900, 0xFF43, 0x0202, c.serial)), c.key);
    }
}

TEST(DetectLitraLights, OnlyTheLightInterfaceOfTheTwoProducts) {
    struct Case {
        const char* what;
        std::uint16_t vid, pid, page, usage;
        std::optional<std::string> model;
    };
    // Each rejected row differs from the C900 row in exactly one field, so a failing row names the
    // check that broke.
    const Case cases[] = {
        {"Litra C900", 0x046D, 0xC900, 0xFF43, 0x0202, "8c900"},
        {"Litra C901", 0x046D, 0xC901, 0xFF43, 0x0202, "8c901"},
        {"the light's other interface", 0x046D, 0xC900, 0xFF43, 0x0602, std::nullopt},
        {"the light's other page", 0x046D, 0xC900, 0xFF00, 0x0202, std::nullopt},
        {"another vendor", 0x1234, 0xC900, 0xFF43, 0x0202, std::nullopt},
        {"a HID++ device", 0x046D, 0xB034, 0xFF43, 0x0202, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto lights = detect_litra_lights({node(1, c.vid, c.pid, c.page, c.usage)});
        ASSERT_EQ(lights.size(), c.model ? 1U : 0U);
        if (c.model) {
            EXPECT_EQ(lights[0].registry_model_id, c.model);
        }
    }
}

TEST(DetectLitraLights, TheRecordOfALightAndTwoLightsInListOrder) {
    // The middle node is no light, so getting nodes 5 and 7 back shows that filtering keeps the
    // list order.
    auto lights = detect_litra_lights({node(5, 0x046D, 0xC901, 0xFF43, 0x0202, "AbC9"),
                                       node(6, 0x046D, 0xB034, 0xFF43, 0x0202),
                                       node(7, 0x046D, 0xC900, 0xFF43, 0x0202, "")});
    ASSERT_EQ(lights.size(), 2U);

    core::hid::StandaloneDevice expected;
    expected.node = {0x046D, 0xC901, 0xFF43, 0x0202, "serial:abc9"};
    expected.name = "Litra Glow";
    expected.manufacturer = "Logitech";
    expected.serial_number = "AbC9";  // as the node reports it
    expected.unit_id = {0, 0, 0, 0};
    expected.kind = core::config::DeviceKind::Light;
    expected.online = true;
    expected.capabilities = std::nullopt;
    core::config::LightCapabilities caps;
    caps.power = true;
    caps.brightness = core::config::validate_light_value_range({20, 250, 1, LightValueUnit::Lumens}).value();
    caps.temperature = core::config::validate_light_value_range({2700, 6500, 100, LightValueUnit::Kelvin}).value();
    expected.light_capabilities = caps;
    expected.driver_id = "litra";
    expected.registry_model_id = "8c901";
    EXPECT_EQ(lights[0], expected);

    EXPECT_EQ(lights[1].node.identity, "id:RegistryEntryId(7)");
    // The empty serial is ignored for the identity but still reported as an empty string, not as
    // nullopt.
    EXPECT_EQ(lights[1].serial_number, std::optional<std::string>(""));
    EXPECT_EQ(lights[1].registry_model_id, std::optional<std::string>("8c900"));

    // Equal keys are not merged.
    auto twins = detect_litra_lights({node(8, 0x046D, 0xC900, 0xFF43, 0x0202, "X"),
                                      node(9, 0x046D, 0xC900, 0xFF43, 0x0202, "x")});
    // "X" and "x" both fold to serial:x, so an identity does not have to be unique within one
    // result.
    ASSERT_EQ(twins.size(), 2U);
    EXPECT_EQ(twins[0].node.identity, twins[1].node.identity);
    EXPECT_TRUE(detect_litra_lights({}).empty());
}

TEST(DetectStandaloneDevices, FromTheBackendsNodeListOrItsError) {
    platform::sim::SimHidEnvironment env;
    auto gate = runtime::make_device_io_gate();
    auto backend = std::make_shared<hid::HidBackend>(korvane::HidManager::create(env.hid, env.queue), gate.second);
    // This node must be filtered out; the single result below depends on it.
    env.hid->attach(platform::sim::NodeSpec{40, platform::sim::hid_properties(0x046D, 0xC52B, 0xFF00, 0x0002)});
    const auto light = env.hid->attach(
        platform::sim::NodeSpec{41, platform::sim::hid_properties(0x046D, 0xC900, 0xFF43, 0x0202, "Litra Glow")});
    env.hid->set_property(light, "SerialNumber", std::string("2210FE01"));

    auto found = quilmet::testing::run_awaitable(detect_standalone_devices(backend));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1U);
    EXPECT_EQ((*found)[0].node.identity, "serial:2210fe01");
    EXPECT_EQ((*found)[0].name, "Litra Glow");

    // The same backend has just listed its nodes, so the failure that follows can only come from
    // the gate.
    runtime::set_device_io_suspended(gate.first, true);
    auto suspended = quilmet::testing::run_awaitable(detect_standalone_devices(backend));
    ASSERT_FALSE(suspended);
    EXPECT_EQ(suspended.error(), hid::NodeIoError::backend(std::string(hid::kIoSuspendedText)));
}

}  // namespace
}  // namespace quilmet::device
