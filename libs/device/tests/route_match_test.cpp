// Which listed HID nodes a Direct or RawHid route names.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quilmet/device/channel/route.hpp"

namespace quilmet::device {
namespace {

using core::hid::DeviceRoute;

// A node whose ids and usage page are fixed, leaving the serial and usage to each case. The fixed
// node id is what the id form of the key is built from.
hid::HidNodeInfo light(std::optional<std::string> serial, std::uint16_t usage = 0x0202) {
    return hid::HidNodeInfo{"RegistryEntryId(9)", "Litra Glow", "Logitech", std::move(serial), 0x046D, 0xC900, 0xFF43,
                            usage};
}

// A RawHid route matches when vendor, product, usage page, usage and identity key all agree, and
// each mismatch row changes one of them. Direct compares vendor and product alone, and the
// receiver routes match no listed node.
TEST(RawHidRouteMatches, Table) {
    struct Case {
        const char* what;
        DeviceRoute route;
        hid::HidNodeInfo node;
        bool matches;
    };
    // The node's key is "serial:" plus the serial with ASCII letters lowered, so "AB-12" gives
    // "serial:ab-12". The route's key is compared as it stands, which is why an upper-case one
    // fails. Bytes outside ASCII are kept, and an empty serial falls back to "id:" plus the node
    // id.
    const Case cases[] = {
        {"serial key", DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:ab-12"}, light("AB-12"), true},
        {"upper-case identity", DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:AB-12"}, light("AB-12"),
         false},
        {"non-ASCII kept", DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:\xC3\x84x"}, light("\xC3\x84X"),
         true},
        {"empty serial: id form", DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "id:RegistryEntryId(9)"},
         light(""), true},
        {"other key", DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "id:RegistryEntryId(9)"}, light("AB"), false},
        {"usage differs", DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:ab"}, light("AB", 0x0602), false},
        {"usage page differs", DeviceRoute::RawHid{0x046D, 0xC900, 0xFF00, 0x0202, "serial:ab"}, light("AB"), false},
        {"product differs", DeviceRoute::RawHid{0x046D, 0xC901, 0xFF43, 0x0202, "serial:ab"}, light("AB"), false},
        {"vendor differs", DeviceRoute::RawHid{0x046E, 0xC900, 0xFF43, 0x0202, "serial:ab"}, light("AB"), false},
        {"direct ignores usage and key", DeviceRoute::Direct{0x046D, 0xC900}, light("AB", 0x0602), true},
        {"direct other product", DeviceRoute::Direct{0x046D, 0xC901}, light("AB"), false},
        {"bolt", DeviceRoute::Bolt{"serial:ab", 1}, light("AB"), false},
        {"unifying", DeviceRoute::Unifying{"serial:ab", 1}, light("AB"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(raw_hid_route_matches(c.route, c.node), c.matches) << c.what;
}

}  // namespace
}  // namespace quilmet::device
