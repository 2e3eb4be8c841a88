// The feature table's rows and the DPI list decoders.

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "quilmet/hidpp/feature_ops.hpp"
#include "quilmet/hidpp/feature_table.hpp"

namespace quilmet::hidpp {
namespace {

TEST(FeatureTable, RowsAreTheKnownFeaturesInIdOrder) {
    const auto& rows = feature_table_rows();
    ASSERT_EQ(rows.size(), kFeatureTableRows);
    std::set<std::pair<std::uint16_t, int>> versioned;
    std::size_t with_handle = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) {
            // Strictly rising ids also rule out duplicates, which a map keyed by id could not
            // hold.
            EXPECT_LT(rows[i - 1].id, rows[i].id) << rows[i].name;
        }
        ASSERT_LE(rows[i].constructors.size(), 1u);
        // A row without a constructor names a feature that has no handle type. The others are
        // counted, so a handle type and its row have to be added together.
        if (rows[i].constructors.empty()) continue;
        ++with_handle;
        const auto& ctor = rows[i].constructors.front();
        if (ctor.minimum_version > 0) versioned.emplace(rows[i].id, ctor.minimum_version);
        EXPECT_NE(ctor.construct, nullptr) << rows[i].name;
    }
    EXPECT_EQ(with_handle, kFeatureHandleTypeCount);
    const std::set<std::pair<std::uint16_t, int>> expected{{0x1815, 2}, {0x1982, 3}, {0x4531, 1}, {0x8040, 1},
                                                           {0x8090, 1}, {0x8300, 1}, {0x8310, 2}};
    EXPECT_EQ(versioned, expected);
    EXPECT_EQ(init_feature_table().size(), kFeatureTableRows);
}

TEST(FeatureTable, Lookup) {
    EXPECT_EQ(lookup_feature(0x1234), nullptr);
    const auto* reprog4 = lookup_feature(0x1B03);
    ASSERT_NE(reprog4, nullptr);
    EXPECT_EQ(reprog4->name, "ReprogControls4");
    EXPECT_TRUE(reprog4->constructors.empty());
    // Ids 0x1B00 to 0x1B03 are listed by name only, while 0x1B04 has a handle. An id with no row
    // gives nullptr, so these dereferences rely on the rows being there.
    for (std::uint16_t id : {0x1B00, 0x1B01, 0x1B02}) EXPECT_TRUE(lookup_feature(id)->constructors.empty());
    EXPECT_EQ(lookup_feature(0x1B04)->constructors.size(), 1u);
    EXPECT_EQ(lookup_feature(0x1D4B)->name, "WirelessDeviceStatus");
    EXPECT_EQ(lookup_feature(0x8320)->name, "HeadsetOut");
}

TEST(FeatureTable, ConcurrentFirstUsersSeeOneTable) {
    // Addresses are compared, not contents: whichever thread comes first, the four callers must
    // get the same map. Each thread fills its own slot, read only after the joins.
    const FeatureMap* seen[4] = {};
    std::vector<std::thread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = &init_feature_table(); });
    for (auto& t : threads) t.join();
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
}

std::vector<std::uint8_t> bytes14(std::vector<std::uint8_t> b) {
    // The zero fill ends a list shorter than the full length; the seven-value case below uses the
    // whole length and has no terminator.
    b.resize(kDpiListBytes, 0);
    return b;
}

TEST(DpiList, Decodes) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint16_t> dpi;
    };
    // Entries are big-endian pairs, so 0x0320 is 800. One with the top three bits set is a marker
    // whose other 13 bits are the step: 0xE12C is 300, so 100 to 800 gives 100, 400, 700 and then
    // 800, the upper end being kept even off the step. The 1600, 800, 1600 case comes out sorted
    // and without the duplicate.
    const std::vector<Case> cases{
        {{0x03, 0x20, 0x06, 0x40}, {800, 1600}},
        {{0x00, 0xC8, 0xE0, 0x64, 0x03, 0x20}, {200, 300, 400, 500, 600, 700, 800}},
        {{0x00, 0x64, 0xE1, 0x2C, 0x03, 0x20}, {100, 400, 700, 800}},
        {{0x06, 0x40, 0x03, 0x20, 0x06, 0x40}, {800, 1600}},
        {{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7}, {1, 2, 3, 4, 5, 6, 7}},
        {{0x03, 0x20, 0xE0, 0x64, 0x03, 0x20}, {800}},
    };
    for (const auto& c : cases) {
        auto got = decode_dpi_list(bytes14(c.bytes));
        ASSERT_TRUE(got) << fmt::format("{:02x}", fmt::join(c.bytes, " "));
        EXPECT_EQ(*got, c.dpi);
    }
}

TEST(DpiList, Failures) {
    const std::vector<std::vector<std::uint8_t>> cases{
        {0xE0, 0x64, 0x03, 0x20},                                 // first entry a step marker
        {0x00, 0x64, 0xE0, 0x00, 0x03, 0x20},                     // step 0
        {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0xE0, 0x10},         // marker at offset 12
        {0x03, 0x20, 0xE0, 0x64, 0x01, 0x00},                     // upper end below the last value
        {},                                                       // empty
    };
    for (const auto& c : cases) EXPECT_FALSE(decode_dpi_list(bytes14(c))) << fmt::format("{:02x}", fmt::join(c, " "));
}

TEST(DpiList, RangeNearTheTopOfSixteenBitsEnds) {
    // 0xC000 + 8191 steps: a 16-bit sum would wrap past 0xFFFF and never reach hi.
    auto got = decode_dpi_list(bytes14({0xC0, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->front(), 0xC000);
    EXPECT_EQ(got->back(), 0xFFFF);
    // 0xC000 has only its top two bits set, so it is a value. The first 0xFFFF is a marker with
    // step 0x1FFF; the second stands where the upper end belongs and is read as a value. After
    // 0xFFFE the next sum is 0x11FFD, past the end, so 0xFFFF closes the list.
    EXPECT_EQ(*got, (std::vector<std::uint16_t>{0xC000, 0xDFFF, 0xFFFE, 0xFFFF}));
}

TEST(ExtendedDpiCaps, Decodes) {
    using S = DpiListEntry::Single;
    using R = DpiListEntry::Range;
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::vector<DpiListEntry> entries;
    };
    // Ranges stay as low, high and step instead of being expanded. An upper end can also start the
    // next range, as 4000 does in the third case; in the fourth it is followed by plain values and
    // is not repeated as a Single.
    const std::vector<Case> cases{
        {{0x03, 0x20, 0x00, 0x00}, {{S{800}}}},
        {{0x00, 0x64, 0xE0, 0x32, 0x1F, 0x40, 0x00, 0x00}, {{R{100, 8000, 50}}}},
        {{0x00, 0x64, 0xE0, 0x32, 0x0F, 0xA0, 0xE0, 0x64, 0x1F, 0x40, 0x00, 0x00},
         {{R{100, 4000, 50}}, {R{4000, 8000, 100}}}},
        {{0x00, 0x64, 0xE0, 0x32, 0x0F, 0xA0, 0x13, 0x88, 0x17, 0x70, 0x00, 0x00},
         {{R{100, 4000, 50}}, {S{5000}}, {S{6000}}}},
        {{0x01, 0x90, 0x03, 0x20, 0x00, 0x00}, {{S{400}}, {S{800}}}},
        {{0x00, 0x64, 0xE0, 0x32, 0x0F, 0xA0, 0x13, 0x88, 0x00, 0x00}, {{R{100, 4000, 50}}, {S{5000}}}},
    };
    for (const auto& c : cases) {
        auto got = decode_extended_dpi_caps(c.bytes);
        ASSERT_TRUE(got) << fmt::format("{:02x}", fmt::join(c.bytes, " "));
        EXPECT_EQ(*got, c.entries) << fmt::format("{:02x}", fmt::join(c.bytes, " "));
    }
}

TEST(ExtendedDpiCaps, Failures) {
    // The bytes go in without padding, so a missing end stays missing: the first case splits into
    // 0x0100, 0x0001 and a lone 0x20.
    const std::vector<std::vector<std::uint8_t>> cases{
        {0x01, 0x00, 0x00, 0x01, 0x20},                    // a zero pair only at an odd offset
        {0x00, 0x00, 0x03, 0x20},                          // empty list
        {0x00, 0x64, 0xE0, 0x32, 0x00, 0x00},              // step marker right before the end
        {0x00, 0x64, 0xE0, 0x32, 0xE0, 0x32, 0x00, 0x00},  // two markers in a row
        {0x03, 0x20, 0xE0, 0x32, 0x01, 0x00, 0x00, 0x00},  // upper end below the lower end
        {0xE0, 0x32, 0x03, 0x20, 0x00, 0x00},              // first entry a marker
        {0x00, 0x64, 0xE0, 0x00, 0x03, 0x20, 0x00, 0x00},  // step 0
    };
    for (const auto& c : cases)
        EXPECT_FALSE(decode_extended_dpi_caps(c)) << fmt::format("{:02x}", fmt::join(c, " "));
}

}  // namespace
}  // namespace quilmet::hidpp
