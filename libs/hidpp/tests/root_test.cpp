// Root lookup and ping, the FeatureSet entry read (repeatable) and the ReprogControls calls
// against a simulated direct device.

#include <gtest/gtest.h>

#include "exchange_fixture.hpp"
#include "quilmet/hidpp/reprog_controls.hpp"
#include "quilmet/hidpp/root.hpp"

namespace quilmet::hidpp::test {
namespace {

using namespace std::chrono_literals;
using quilmet::testing::LogCapture;

constexpr std::uint8_t kDev = 0xFF;
constexpr std::uint8_t kFeatureSetIndex = 1;
constexpr std::uint8_t kReprogIndex = 2;

sim::DeviceSpec mouse() {
    sim::DeviceSpec spec;
    spec.features = {{sim::feature::kFeatureSet, 0, 1},
                     {sim::feature::kReprogControls5, 0, 4},
                     {sim::feature::kDeviceInformation, 0, 2},
                     {0x1E00, 0x80, 0},  // a hidden feature: type bit 7
                     {sim::feature::kAdjustableDpi, 0, 2}};
    spec.controls = {{0x0050, 0x0038, 0x00, 1, 1, 0, 0}, {0x0051, 0x0039, 0, 2, 1, 0, 0},
                     {0x0052, 0x003A, 0, 3, 2, 0, 0},    {0x0053, 0x003C, 0, 4, 2, 0, 0},
                     {0x0056, 0x003E, 0, 5, 2, 0, 0},    {0x00C3, 0x0038, 0x31, 3, 1, 0, 0x04}};
    return spec;
}

class RootTest : public ExchangeFixture {
protected:
    void SetUp() override { open_direct(mouse()); }
    FeatureHandle root() { return FeatureHandle(channel, kDev, 0); }
    FeatureHandle feature_set() { return FeatureHandle(channel, kDev, kFeatureSetIndex); }
    FeatureHandle reprog() { return FeatureHandle(channel, kDev, kReprogIndex); }
};

TEST_F(RootTest, LookupTable) {
    struct Case {
        std::uint16_t id;
        std::optional<FeatureLookup> expected;
    };
    const std::vector<Case> cases = {
        {0x2201, FeatureLookup{5, 0x00, 2}},
        {0x1E00, FeatureLookup{4, 0x80, 0}},  // the type byte is passed through
        {0x1234, std::nullopt},               // not listed
        {0x0000, std::nullopt},               // the Root itself sits at index 0
    };
    for (const auto& c : cases) {
        auto found = run(root_get_feature(root(), c.id));
        ASSERT_TRUE(found) << c.id;
        EXPECT_EQ(*found, c.expected) << c.id;
    }
    EXPECT_EQ(written()[0], "10 FF 00 01 22 01 00");

    // A long reply is read from its first three bytes.
    node->add_fault({.key = sim::RequestKey::feature(kDev, 0, 0), .times = 1, .form = sim::AnswerForm::Long});
    EXPECT_EQ(*run(root_get_feature(root(), 0x2201)), (FeatureLookup{5, 0x00, 2}));

    // An error frame is an error, not an absent feature.
    node->add_fault({.key = sim::RequestKey::feature(kDev, 0, 0), .times = 1, .error_code = 2});
    auto refused = run(root_get_feature(root(), 0x2201));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), FeatureError(FeatureError::Feature{FeatureErrorCode::InvalidArgument}));
}

TEST_F(RootTest, PingReturnsTheEchoedByteUnchecked) {
    auto echoed = run(ping_protocol_version(root(), 0x5A));
    ASSERT_TRUE(echoed);
    EXPECT_EQ(*echoed, 0x5A);
    EXPECT_EQ(written()[0], "10 FF 00 11 00 00 5A");

    node->add_fault({.key = sim::RequestKey::feature(kDev, 0, 1), .times = 1, .corrupt = sim::Corruption::FlipParams});
    EXPECT_EQ(*run(ping_protocol_version(root(), 0x5A)), 0xA5);
}

TEST_F(RootTest, FeatureTableEntryAndItsShortForm) {
    auto entry = run(get_feature_id_at(feature_set(), 3));
    ASSERT_TRUE(entry);
    EXPECT_EQ(*entry, (FeatureTableEntry{0x0003, 0, 2}));
    EXPECT_EQ(written()[0], "10 FF 01 11 03 00 00");

    node->add_fault({.key = sim::RequestKey::feature(kDev, kFeatureSetIndex, 1), .times = 1,
                     .form = sim::AnswerForm::Short});
    EXPECT_EQ(*run(get_feature_id_at(feature_set(), 5)), (FeatureTableEntry{0x2201, 0, 0}));
}

TEST_F(RootTest, ReAskingAnEntryAfterATimeoutDoesNotWaitOtherEntriesDo) {
    LogCapture logs;
    node->add_fault({.key = sim::RequestKey::feature(kDev, kFeatureSetIndex, 1, {{3, 0, 0}}), .times = 1,
                     .drop = true});
    auto first = run_to_timeout(get_feature_id_at(feature_set(), 3), 0);
    ASSERT_FALSE(first);

    // The same read goes out at once and takes its answer.
    auto again = run(get_feature_id_at(feature_set(), 3));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->feature_id, 0x0003);
    EXPECT_EQ(written().size(), 2u);
    EXPECT_FALSE(logs.contains("hidpp request parked — replies with its header are still outstanding"));

    // The answer to the re-ask was taken as the first read's late reply, so the header is held
    // for the re-ask's own answer, which never comes: another index waits for the window.
    auto other = spawn(get_feature_id_at(feature_set(), 4));
    poll();
    EXPECT_EQ(written().size(), 2u);
    EXPECT_TRUE(logs.contains("hidpp request parked — replies with its header are still outstanding"));
    advance(kLateReplyWindow);
    run_until([&] { return other->has_value(); });
    ASSERT_TRUE(**other);
    EXPECT_EQ((**other)->feature_id, 0x1E00);
}

TEST_F(RootTest, ReprogControlsCountAndInfo) {
    auto count = run(get_reprog_control_count(reprog()));
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 6);

    auto info = run(get_reprog_control_info(reprog(), 5));
    ASSERT_TRUE(info);
    EXPECT_EQ(written().back(), "11 FF 02 11 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(*info, (ReprogControlInfo{.cid = 0x00C3, .task_id = 0x0038, .flags = 0x0431, .position = 3,
                                        .group = 1, .group_mask = 0}));
    EXPECT_EQ(info->flag_byte(), 0x31);
    EXPECT_EQ(info->additional_flag_byte(), 0x04);

    node->add_fault({.key = sim::RequestKey::feature(kDev, kReprogIndex, 1), .times = 1,
                     .form = sim::AnswerForm::Short});
    auto short_info = run(get_reprog_control_info(reprog(), 5));
    ASSERT_TRUE(short_info);
    EXPECT_EQ(*short_info, (ReprogControlInfo{.cid = 0x00C3, .task_id = 0x0000}));

    auto out_of_range = run(get_reprog_control_info(reprog(), 6));
    EXPECT_EQ(out_of_range.error(), FeatureError(FeatureError::Feature{FeatureErrorCode::InvalidArgument}));
}

TEST_F(RootTest, AReprogControlsArcCallsThroughItsOwnHandle) {
    auto arc = new_reprog_controls_arc(channel, kDev, kReprogIndex);
    ASSERT_NE(arc.handle, nullptr);
    EXPECT_EQ(arc.feature_index, kReprogIndex);
    EXPECT_EQ(arc.handle->feature_index(), kReprogIndex);
    EXPECT_TRUE(written().empty());  // no I/O

    auto count = run(get_reprog_control_count(*arc.handle));
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 6);
    EXPECT_EQ(written().back().substr(0, 8), "10 FF 02");
}

// Two sessions of one device share its handle and so its one listener; another feature index or
// device gets its own, and once every holder let go the handle and its listener are gone.
TEST_F(RootTest, ReprogControlsSessionsShareTheDevicesHandle) {
    const auto listeners_before = channel->listeners()->size();
    {
        auto first = new_reprog_controls_arc(channel, kDev, kReprogIndex);
        auto second = new_reprog_controls_arc(channel, kDev, kReprogIndex);
        EXPECT_EQ(first.handle, second.handle);
        EXPECT_EQ(get_reprog_controls_handle(channel, kDev, kReprogIndex), first.handle);
        EXPECT_EQ(channel->listeners()->size(), listeners_before + 1);
        auto other_index = new_reprog_controls_arc(channel, kDev, kReprogIndex + 1);
        auto other_device = new_reprog_controls_arc(channel, 1, kReprogIndex);
        EXPECT_NE(other_index.handle, first.handle);
        EXPECT_NE(other_device.handle, first.handle);
        EXPECT_EQ(channel->listeners()->size(), listeners_before + 3);
    }
    EXPECT_EQ(channel->listeners()->size(), listeners_before);
}

}  // namespace
}  // namespace quilmet::hidpp::test
