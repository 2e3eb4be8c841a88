// The wheel-mode rule over the configuration's devices table, and the link key it looks up.

#include "quilmet/agent-core/orchestrator/wheel_mode.hpp"

#include <gtest/gtest.h>

namespace quilmet::agent_core::orchestrator {
namespace {

using core::hid::ScrollResolution;
using device::write::WheelModeChange;
using device::write::WheelResolution;

// Capabilities left out of the arguments keep their defaults, so two cases that differ in their
// result differ in one of these two flags or in the configuration.
core::config::Capabilities caps(bool hires, bool inversion) {
    core::config::Capabilities c;
    c.hires_wheel = hires;
    c.scroll_inversion = inversion;
    return c;
}

// The slot goes into both the route and the entry, and the link key is built from it: slot 2 of
// "ab12cd" is looked up as "receiver:ab12cd:slot:2". The config key "mouse" has to match the name
// the case loop stores the configuration under.
DeviceEntry bolt_mouse(std::optional<core::config::Capabilities> capabilities, std::uint8_t slot = 2) {
    DeviceEntry e;
    e.config_key = "mouse";
    e.route = core::hid::DeviceRoute::Bolt{"ab12cd", slot};
    e.slot = slot;
    e.capabilities = capabilities;
    return e;
}

TEST(WheelModeRule, FollowsTheDecisionTable) {
    using Change = std::optional<WheelModeChange>;
    const Change none;
    // A device that can invert gets an explicit false when nothing is configured, which is a
    // different result from no change.
    const WheelModeChange::Inversion inv_false{false};

    core::config::RawDeviceConfig low;
    low.scroll_resolution = ScrollResolution::Low;
    core::config::RawDeviceConfig inverted_low = low;
    inverted_low.invert_scroll = true;
    core::config::RawDeviceConfig plain;

    // Slot 2's link asks for high; slot 3 is another link of the same entry.
    core::config::RawDeviceConfig linked = low;
    core::config::LinkConfig high_link;
    high_link.overrides.scroll_resolution = ScrollResolution::High;
    linked.links["receiver:ab12cd:slot:2"] = high_link;
    // Starting from the low configuration means the entry's Low has to survive a link that
    // overrides nothing but the inversion.
    core::config::RawDeviceConfig invert_only_link = low;
    core::config::LinkConfig invert_link;
    invert_link.overrides.invert_scroll = true;
    invert_only_link.links["receiver:ab12cd:slot:2"] = invert_link;

    struct Case {
        const char* name;
        std::optional<core::config::RawDeviceConfig> config;  // none: no devices entry
        DeviceEntry entry;
        Change expected;
    };
    // The two capabilities filter independently. For example, the inverted low configuration gives
    // ResolutionAndInversion{Low, true} with both flags, Inversion{true} without hires, and no
    // change when the capabilities are unknown.
    const std::vector<Case> cases = {
        {"no capabilities", inverted_low, bolt_mouse(std::nullopt), none},
        {"no entry, inversion", std::nullopt, bolt_mouse(caps(true, true)), WheelModeChange{inv_false}},
        {"no entry, no inversion", std::nullopt, bolt_mouse(caps(true, false)), none},
        {"both capabilities, nothing set", plain, bolt_mouse(caps(true, true)), WheelModeChange{inv_false}},
        {"hires only, nothing set", plain, bolt_mouse(caps(true, false)), none},
        {"hires only, low", low, bolt_mouse(caps(true, false)),
         WheelModeChange{WheelModeChange::Resolution{WheelResolution::Low}}},
        {"both, inverted low", inverted_low, bolt_mouse(caps(true, true)),
         WheelModeChange{WheelModeChange::ResolutionAndInversion{WheelResolution::Low, true}}},
        {"inversion without hires ignores the resolution", inverted_low, bolt_mouse(caps(false, true)),
         WheelModeChange{WheelModeChange::Inversion{true}}},
        {"the link's high wins on its link", linked, bolt_mouse(caps(true, false), 2),
         WheelModeChange{WheelModeChange::Resolution{WheelResolution::High}}},
        {"another link keeps the entry's low", linked, bolt_mouse(caps(true, false), 3),
         WheelModeChange{WheelModeChange::Resolution{WheelResolution::Low}}},
        {"a link setting only the inversion leaves the resolution", invert_only_link, bolt_mouse(caps(true, true), 2),
         WheelModeChange{WheelModeChange::ResolutionAndInversion{WheelResolution::Low, true}}},
    };
    for (const auto& c : cases) {
        core::config::DeviceEntries devices;
        // Without this assignment the table stays empty, so looking up the entry's config key
        // finds nothing.
        if (c.config) devices["mouse"] = *c.config;
        EXPECT_EQ(wheel_mode_change_for_device(devices, c.entry), c.expected) << c.name;
    }
}

// The serial is filled in on purpose: the expected key holds just the route's two ids, written as
// four lowercase hex digits each, so 0x046D and 0xB35B become "direct:046d:b35b".
TEST(WheelModeRule, ADirectDeviceIsLookedUpWithoutItsIdentity) {
    DeviceEntry entry;
    entry.config_key = "keyboard";
    entry.route = core::hid::DeviceRoute::Direct{0x046D, 0xB35B};
    entry.serial = "SER123";
    entry.capabilities = caps(true, false);
    EXPECT_EQ(link_key_for_entry(entry), "direct:046d:b35b");

    core::config::RawDeviceConfig config;
    config.scroll_resolution = ScrollResolution::Low;
    core::config::LinkConfig link;
    // The entry says Low and its link says High, so a High result proves that the link was found
    // under the key checked above.
    link.overrides.scroll_resolution = ScrollResolution::High;
    config.links["direct:046d:b35b"] = link;
    core::config::DeviceEntries devices{{"keyboard", config}};
    EXPECT_EQ(wheel_mode_change_for_device(devices, entry),
              (WheelModeChange{WheelModeChange::Resolution{WheelResolution::High}}));

    // The slot is 4 instead of the helper's default 2, which shows that the number in the key
    // follows the route.
    EXPECT_EQ(link_key_for_entry(bolt_mouse(std::nullopt, 4)), "receiver:ab12cd:slot:4");
}

}  // namespace
}  // namespace quilmet::agent_core::orchestrator
