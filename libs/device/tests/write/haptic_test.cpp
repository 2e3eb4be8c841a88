// Haptic playback and the firmware haptics switch against a simulated mouse.

#include "quilmet/device/write/haptic.hpp"

#include "write_fixture.hpp"

namespace quilmet::device::write::test {
namespace {

using core::CoreError;
using Calls = std::vector<std::string>;

// Runs the haptic writers against a simulated mouse and compares both the result and the exact
// feature calls. The helper seeds the firmware's enabled flag and level, which
// ensure_firmware_haptics reads before it decides whether to write, while play_haptic sends its
// waveform without reading them. Each reopened mouse starts with an empty call list, so an
// expected list covers one operation.
sim::DeviceSpec mouse(sim::HapticState haptics) {
    sim::DeviceSpec d;
    d.features = {{sim::feature::kHiResWheel, 0, 0}, {sim::feature::kHapticFeedback, 0, 0}};
    d.settings.haptics = std::move(haptics);
    return d;
}

class HapticWrite : public WriteFixture {};

TEST_F(HapticWrite, FirmwareHapticsAreSwitchedOnOnlyWhenOffOrSilent) {
    struct Case {
        std::uint8_t enabled;
        std::uint8_t level;
        std::string want;  // "true", "false" or the error's display text
        Calls feature_calls;
    };
    // A usable level survives switching on: 60 goes back out as 3C. Level 0 is replaced by 25 (19
    // in hex), even when the flag was already 1. Level 101 and flag 2 are refused after the read,
    // so nothing is written over a state that was not understood.
    const std::vector<Case> cases = {
        {1, 60, "false", {"19B0.1 00 00 00"}},
        {0, 60, "true", {"19B0.1 00 00 00", "19B0.2 01 3C 00"}},
        {1, 0, "true", {"19B0.1 00 00 00", "19B0.2 01 19 00"}},
        {0, 0, "true", {"19B0.1 00 00 00", "19B0.2 01 19 00"}},
        {1, 101, "HID++ unsupported response during PlayHaptic for feature 0x19b0", {"19B0.1 00 00 00"}},
        {2, 60, "HID++ unsupported response during PlayHaptic for feature 0x19b0", {"19B0.1 00 00 00"}},
    };
    for (const auto& c : cases) {
        open_direct(mouse({c.enabled, c.level, 0, {}}));
        auto out = run(ensure_firmware_haptics(target()));
        EXPECT_EQ(out ? fmt::format("{}", *out) : text(out.error()), c.want) << unsigned{c.enabled} << "/" << unsigned{c.level};
        EXPECT_EQ(feature_calls(), c.feature_calls);
    }
}

TEST_F(HapticWrite, PlaysTheWaveformAndNamesPlayHapticOnFailure) {
    open_direct(mouse({}));
    ASSERT_TRUE(run(play_haptic(target(), 7)));
    EXPECT_EQ(feature_calls(), (Calls{"19B0.4 07 00 00"}));
    with_model([](sim::DeviceModel& m) { EXPECT_EQ(m.spec().settings.haptics.played, sim::Bytes{7}); });

    add_fault(sim::feature::kHapticFeedback, 1, sim::SettingFault::Busy);
    auto read = run(ensure_firmware_haptics(target()));
    ASSERT_FALSE(read);
    EXPECT_EQ(text(read.error()), "HID++ feature error during PlayHaptic for feature 0x19b0: Busy");

    auto bare = mouse({});
    // The haptic feature is last in the list that mouse() builds, so pop_back removes it and
    // leaves the wheel.
    bare.features.pop_back();
    open_direct(std::move(bare));
    auto absent = run(play_haptic(target(), 7));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error(), CoreError(CoreError::FeatureUnsupported{0x19B0}));
    EXPECT_TRUE(feature_calls().empty());
}

}  // namespace
}  // namespace quilmet::device::write::test
