// The lighting model: raw colour reports stage keys until the commit, reports for another
// feature or function change nothing, and the presence pages carry each zone id on its page.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hidpp_test_support.hpp"

namespace quilmet::platform::sim::hidpp {
namespace {

using test::hex;
using test::long_report;
using test::NodeFixture;

DeviceSpec keyboard() {
    DeviceSpec d;
    d.features = {{feature::kPerKeyLighting2, 0, 0}, {feature::kPerKeyLighting, 0, 0}};
    d.lighting.per_key.present = {1, 112, 254, 300};
    return d;
}

Bytes colour_report(std::uint8_t feature_index, std::uint8_t function_byte, std::uint8_t key) {
    Bytes r{kRawLightingReportId, 0xFF, feature_index, function_byte, 0x00, 0x01, 0x00, 0x0E, key, 0x10, 0x20, 0x30};
    r.resize(kRawLightingReportSize, 0);
    return r;
}

TEST(LightingModel, RawColourReportsShowOnlyAfterTheCommit) {
    NodeFixture f;
    SimNode node(keyboard(), f.clock);
    node.write(colour_report(2, 0x3A, 7));
    node.write(colour_report(1, 0x3A, 8));  // not the 0x8080 index
    node.write(colour_report(2, 0x5A, 9));  // not function 3
    RawPerKeyState raw;
    ASSERT_TRUE(node.with_device(0xFF, [&](DeviceModel& m) { raw = m.spec().lighting.raw; }));
    EXPECT_EQ(raw.colour_reports, 1u);
    EXPECT_TRUE(raw.shown.empty());
    EXPECT_EQ(NodeFixture::exchange(node, long_report("FF 02 5A")).size(), 1u);  // the commit is answered
    ASSERT_TRUE(node.with_device(0xFF, [&](DeviceModel& m) { raw = m.spec().lighting.raw; }));
    EXPECT_EQ(raw.shown, (std::map<std::uint8_t, Rgb>{{7, Rgb{0x10, 0x20, 0x30}}}));
    EXPECT_EQ(raw.commits, 1u);
}

TEST(LightingModel, PresencePagesCarryEachIdOnItsPage) {
    NodeFixture f;
    SimNode node(keyboard(), f.clock);
    auto page = [&](std::uint8_t p) { return NodeFixture::exchange(node, hex(fmt::format("10 FF 01 0A 00 {:02X} 00", p))); };
    EXPECT_EQ(page(0), std::vector<std::string>{"11 FF 01 0A 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00"});
    EXPECT_EQ(page(1), std::vector<std::string>{"11 FF 01 0A 00 01 01 00 00 00 00 00 00 00 00 00 00 00 00 00"});
    // 254 is bit 6 of byte 3; 300 is bit 4 of byte 9.
    EXPECT_EQ(page(2), std::vector<std::string>{"11 FF 01 0A 00 02 00 00 00 40 00 00 00 00 00 10 00 00 00 00"});
}

}  // namespace
}  // namespace quilmet::platform::sim::hidpp
