// The static colour through RgbEffects: discovery, take-over, the cluster writes and the
// restoration of the software control after a failure.

#include "quilmet/device/write/lighting/rgb.hpp"

#include "lighting_fixture.hpp"

namespace quilmet::device::write::test {
namespace {

using core::CoreError;
using core::HidppOperation;
using namespace std::chrono_literals;

// Shown as 8071 in the recorded calls and as 32881, its decimal form, in the error text.
constexpr std::uint16_t kEffects = sim::feature::kRgbEffects;
using Clusters = std::vector<sim::RgbCluster>;

class RgbLighting : public LightingFixture {
protected:
    // flags and byte2 are the control state the device starts with, which a restoration has to
    // write back unchanged. The callback moves from the parameters, so it may run only once.
    void open_effects(Clusters clusters, std::uint8_t flags = 0, std::uint8_t byte2 = 0,
                      std::vector<sim::SettingFaultSwitch> faults = {}) {
        open_keyboard({kEffects}, [&](sim::DeviceSpec& d) {
            d.lighting.rgb.clusters = std::move(clusters);
            d.lighting.rgb.control_flags = flags;
            d.lighting.rgb.control_byte = byte2;
            d.settings.faults = std::move(faults);
        });
    }
    asio::awaitable<WriteResult<void>> paint() { return set_rgb_effect_with_restore(channel, index(), kColour, *guard); }
    // Lists flags and second byte of the control writes the device applied; a rejected one is
    // missing here though it shows up in feature_calls.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> control_writes() { return lighting().rgb.control_writes; }
};

TEST_F(RgbLighting, DiscoveryFindsTheFirstStaticEffectOfEveryCluster) {
    struct Case {
        const char* name;
        Clusters clusters;
        std::vector<std::string> info_calls;  // after the device info
        bool supported;
    };
    // The calls name the cluster and then the effect; FF in the effect's place asks about the
    // cluster itself, and FF FF about the device. The static effect is 0x0001. In the second case
    // cluster 1 has none, so cluster 2 is not asked. In the third, the search stops at effect 2
    // and does not look at 3 to 5.
    const std::vector<Case> cases = {
        {"no clusters", {}, {}, false},
        {"second of three lacks it",
         {{{0x0001}, {}}, {{0x0002, 0x0003}, {}}, {{0x0001}, {}}},
         {"8071.0 00 FF 00", "8071.0 00 00 00", "8071.0 01 FF 00", "8071.0 01 00 00", "8071.0 01 01 00"},
         false},
        {"static at 2 and 5",
         {{{0x0004, 0x0002, 0x0001, 0x0003, 0x0005, 0x0001}, {}}},
         {"8071.0 00 FF 00", "8071.0 00 00 00", "8071.0 00 01 00", "8071.0 00 02 00"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open_effects(c.clusters);
        auto out = run_timed(paint());
        auto calls = feature_calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "8071.0 FF FF 00");
        std::vector<std::string> info(calls.begin() + 1, calls.end());
        std::erase_if(info, [](const std::string& s) { return !s.starts_with("8071.0"); });
        EXPECT_EQ(info, c.info_calls);
        EXPECT_EQ(out.has_value(), c.supported);
        if (!c.supported) {
            EXPECT_EQ(out.error(), CoreError(CoreError::FeatureUnsupported{kEffects}));
            // The clusters are checked before the control is taken, so an unsupported keyboard
            // gets no control change and no colour.
            EXPECT_EQ(count_calls("8071.5"), 0u);
            EXPECT_EQ(count_calls("8071.1"), 0u);
        } else {
            // The 2 is the effect's position in its cluster, not its id 0x0001.
            EXPECT_EQ(lighting().rgb.clusters[0].painted, (sim::ZoneEffect{2, {0x12, 0x34, 0x56}}));
        }
    }
}

TEST_F(RgbLighting, AShortClusterInfoIsAClusterWithoutEffects) {
    open_effects({{{0x0001}, {}}});
    // The truncated answer about cluster 0 counts as a cluster with no effects, so the result is
    // an unsupported feature and no effect is asked for.
    node->add_fault({.key = sim::RequestKey::feature(kSlot, 1, 0, {{0, 0xFF, 0}}), .form = sim::AnswerForm::Short});
    auto out = run_timed(paint());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), CoreError(CoreError::FeatureUnsupported{kEffects}));
    EXPECT_EQ(count_calls("8071.0 00 00"), 0u);
}

TEST_F(RgbLighting, SuccessTakesOverAndWritesEveryClusterWithoutRestoring) {
    open_effects({{{0x0001}, {}}, {{0x0003, 0x0001}, {}}}, 0x04, 0x77);
    ASSERT_TRUE(run_timed(paint()));
    // The take-over sets bit 0 and keeps the rest: flags 0x04 become 0x05 and the second byte
    // stays 0x77. A second entry would be a restoration.
    EXPECT_EQ(control_writes(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0x05, 0x77}}));
    auto calls = feature_calls();
    EXPECT_EQ(calls.at(calls.size() - 3), "8071.5 01 05 77");
    EXPECT_EQ(calls.at(calls.size() - 2), "8071.1 00 00 12 34 56 00 00 00 00 00 00 00 01");
    // Cluster 1 is written with effect 1 because its static effect comes second; cluster 0 above
    // uses effect 0.
    EXPECT_EQ(calls.back(), "8071.1 01 01 12 34 56 00 00 00 00 00 00 00 01");
    EXPECT_FALSE(logs.contains("RGB control restoration incomplete"));
}

TEST_F(RgbLighting, AFailedWriteRestoresTheControlStateAsRead) {
    const CoreError hw = CoreError::HidppFeature{HidppOperation::Lighting, kEffects, core::FeatureErrorCode::HwError};
    const CoreError busy = CoreError::HidppFeature{HidppOperation::Lighting, kEffects, core::FeatureErrorCode::Busy};
    struct Case {
        const char* name;
        std::vector<sim::SettingFaultSwitch> faults;
        std::vector<std::pair<std::uint8_t, std::uint8_t>> writes;  // applied by the device
        CoreError error;
        bool warned;
    };
    // A restoration is tried even if the take-over was rejected. If it works, the first error is
    // returned; if it fails too, its own error (Busy) is returned and the warning is logged.
    const std::vector<Case> cases = {
        {"cluster write fails", {{kEffects, 1, sim::SettingFault::HardwareError, 1}}, {{0x05, 0x33}, {0x04, 0x33}}, hw, false},
        {"take-over rejected, restored", {{kEffects, 5, sim::SettingFault::HardwareError, 1, 1}}, {{0x04, 0x33}}, hw, false},
        {"take-over and restore rejected",
         {{kEffects, 5, sim::SettingFault::HardwareError, 1, 1}, {kEffects, 5, sim::SettingFault::Busy, 1, 0}},
         {},
         busy,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A warning from an earlier case must not count for the next; after the loop the log holds
        // the last case's alone.
        logs.clear();
        open_effects({{{0x0001}, {}}}, 0x04, 0x33, c.faults);
        auto out = run_timed(paint());
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), c.error);
        EXPECT_EQ(control_writes(), c.writes);
        EXPECT_EQ(feature_calls().back(), "8071.5 01 04 33");  // the restoration, with the saved bytes
        EXPECT_EQ(logs.contains("RGB control restoration incomplete", "quilmet_device::write::lighting::rgb"), c.warned);
    }
    const auto warn = logs.find("RGB control restoration incomplete").at(0);
    EXPECT_EQ(warn.level, log::Level::Warn);
    EXPECT_EQ(*warn.field("index"), "2");
    EXPECT_EQ(*warn.field("error"), "HidppFeature { operation: Lighting, feature_hex: 32881, kind: HwError }");
    EXPECT_EQ(*warn.field("restore_error"), "HidppFeature { operation: Lighting, feature_hex: 32881, kind: Busy }");
}

TEST_F(RgbLighting, ADeadlineBetweenClustersStopsTheWritingAndTheControlIsRestored) {
    open_effects({{{0x0001}, {}}, {{0x0001}, {}}}, 0x04, 0x00);
    guard->deadline = clock.now() + 5ms;  // passes during the pause after the first cluster
    auto out = run_timed(paint(), 1ms);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), CoreError(CoreError::RequestTimedOut{HidppOperation::Lighting}));
    EXPECT_EQ(count_calls("8071.1"), 1u);
    // The restoration goes out although the deadline has passed, which puts the saved flags 0x04
    // back.
    EXPECT_EQ(control_writes(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0x05, 0x00}, {0x04, 0x00}}));
}

TEST_F(RgbLighting, ARouteThatGoesDuringWritingGetsNoRestoration) {
    open_effects({{{0x0001}, {}}, {{0x0001}, {}}}, 0x04, 0x00);
    // Spawned instead of run to the end, because the route has to vanish during the pause.
    auto done = quilmet::testing::spawn(ctx, paint());
    settle();  // in the pause after the first cluster
    ASSERT_FALSE(done.ready());
    ASSERT_EQ(count_calls("8071.1"), 1u);
    table.remove_channel_routes("node");
    // Ends the pause; the writer then finds its route gone, and neither the second cluster nor the
    // old control state reaches the device.
    clock.advance(kLightingWritePause);
    settle();
    ASSERT_TRUE(done.ready());
    auto out = done.get();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), CoreError(CoreError::DeviceNotFound{}));
    EXPECT_EQ(control_writes(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0x05, 0x00}}));
    EXPECT_EQ(*logs.find("RGB control restoration incomplete").at(0).field("restore_error"), "DeviceNotFound");
}

TEST_F(RgbLighting, AnEffectRequestThatTimesOutIsTheStepsTimeOut) {
    open_effects({{{0x0001}, {}}});
    // Far enough away that the dropped answer's own time-out comes first and not the deadline.
    guard->deadline = clock.now() + 60s;
    node->add_fault({.key = sim::RequestKey::feature(kSlot, 1, 0, {{0xFF, 0xFF, 0}}), .drop = true});
    auto out = run_timed(paint(), 500ms);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), CoreError(CoreError::RequestTimedOut{HidppOperation::Lighting}));
}

}  // namespace
}  // namespace quilmet::device::write::test
