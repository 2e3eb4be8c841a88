// The wheel mode write against a simulated mouse: the mode it works out, what it sends, and the
// checks on the set's answer and the read-back.

#include "quilmet/device/write/hires_wheel.hpp"

#include "write_fixture.hpp"

namespace quilmet::device::write::test {
namespace {

using core::CoreError;
using Calls = std::vector<std::string>;
using Change = WheelModeChange;
// Checks write_wheel_mode from the mode a simulated mouse starts in to the mode it reports
// afterwards. The writer asks for the capabilities when inversion is involved, reads the current
// mode, and sends a set followed by a read-back if the desired mode differs. The tests compare the
// calls, the returned mode and the log event, then use faults on the set and the read to show that
// either answer can fail the write.
constexpr auto kHigh = WheelResolution::High;

sim::DeviceSpec mouse(std::uint8_t mode, bool can_invert = true) {
    sim::DeviceSpec d;
    d.features = {{sim::feature::kHiResWheel, 0, 0}};
    // Bit 3 of the second capability byte (0x08) is what allows inversion; the tests vary nothing
    // else in the capabilities.
    d.hires_wheel = {0x00, static_cast<std::uint8_t>(can_invert ? 0x08 : 0x00), 0x00, 0x00};
    d.settings.wheel_mode = mode;
    return d;
}

TEST(WheelModeForms, BytesAndDebugForms) {
    // ORing in 0xF8 sets the five bits above the mode, which must not survive the round trip: 0xFD
    // comes back as 0x05.
    for (unsigned b = 0; b < 8; ++b) EXPECT_EQ(ScrollWheelMode::from_byte(static_cast<std::uint8_t>(b | 0xF8)).to_byte(), b);
    EXPECT_EQ(fmt::format("{:?}", ScrollWheelMode::from_byte(0x05)),
              "ScrollWheelMode { resolution: Low, inverted: true, target: Diverted }");
    EXPECT_EQ(fmt::format("{:?}", Change(Change::Resolution{WheelResolution::Low})), "Resolution(Low)");
    EXPECT_EQ(fmt::format("{:?}", Change(Change::Inversion{true})), "Inversion(true)");
    const Change both = Change::ResolutionAndInversion{kHigh, false};
    EXPECT_EQ(fmt::format("{:?}", both), "ResolutionAndInversion { resolution: High, inverted: false }");
    EXPECT_EQ(fmt::format("{:#?}", both), "ResolutionAndInversion {\n    resolution: High,\n    inverted: false,\n}");
}

class WheelModeWrite : public WriteFixture {};

TEST_F(WheelModeWrite, WritesTheDesiredModeOnlyWhenItDiffers) {
    struct Case {
        const char* name;
        std::uint8_t current;
        Change change;
        Calls feature_calls;
        std::uint8_t result;
    };
    // Bit 0 is diverted, bit 1 high resolution and bit 2 inverted. A change that sets the
    // resolution or turns inversion on also clears bit 0, so 0x03 becomes 0x02 and 0x01 becomes
    // 0x04. Turning inversion off clears bit 2 alone, so 0x05 becomes 0x01 and stays diverted.
    const std::vector<Case> cases = {
        {"High on High native", 0x02, Change::Resolution{kHigh}, {"2121.1 00 00 00"}, 0x02},
        {"High on High diverted", 0x03, Change::Resolution{kHigh}, {"2121.1 00 00 00", "2121.2 02 00 00", "2121.1 00 00 00"}, 0x02},
        {"inverted on Low diverted", 0x01, Change::Inversion{true},
         {"2121.0 00 00 00", "2121.1 00 00 00", "2121.2 04 00 00", "2121.1 00 00 00"}, 0x04},
        {"not inverted keeps the target", 0x05, Change::Inversion{false},
         {"2121.0 00 00 00", "2121.1 00 00 00", "2121.2 01 00 00", "2121.1 00 00 00"}, 0x01},
        {"both on Low diverted", 0x01, Change::ResolutionAndInversion{kHigh, true},
         {"2121.0 00 00 00", "2121.1 00 00 00", "2121.2 06 00 00", "2121.1 00 00 00"}, 0x06},
        {"both on Low native", 0x00, Change::ResolutionAndInversion{kHigh, true},
         {"2121.0 00 00 00", "2121.1 00 00 00", "2121.2 06 00 00", "2121.1 00 00 00"}, 0x06},
    };
    for (const auto& c : cases) {
        open_direct(mouse(c.current));
        logs.clear();
        auto out = run(write_wheel_mode(target(), c.change));
        ASSERT_TRUE(out) << c.name << ": " << text(out.error());
        EXPECT_EQ(out->to_byte(), c.result) << c.name;
        EXPECT_EQ(feature_calls(), c.feature_calls) << c.name;
        // One call means a skipped write here because the one skipping row is a resolution change.
        // Inversion rows ask for the capabilities before the read, so a skipped one would make two
        // calls and need another test.
        const bool skipped = c.feature_calls.size() == 1;
        auto events = logs.find(skipped ? "wheel mode already set; skipping" : "wheel mode written and verified",
                                "quilmet_device::write::hires_wheel");
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(*events[0].field(skipped ? "desired" : "read_back"), fmt::format("{:?}", *out));
    }
}

TEST_F(WheelModeWrite, ADeviceThatCannotInvertIsUnsupportedBeforeItsModeIsRead) {
    open_direct(mouse(0x00, /*can_invert=*/false));
    // The mouse is already not inverted, yet the request is refused: the capability is checked
    // before the modes are compared.
    auto out = run(write_wheel_mode(target(), Change::Inversion{false}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), CoreError(CoreError::FeatureUnsupported{0x2121}));
    EXPECT_EQ(feature_calls(), (Calls{"2121.0 00 00 00"}));
}

TEST_F(WheelModeWrite, TheSetAnswerAndTheReadBackMustShowTheDesiredMode) {
    const auto set_key = sim::RequestKey::feature(0xFF, 1, 2);
    const auto read_key = sim::RequestKey::feature(0xFF, 1, 1);
    struct Case {
        const char* name;
        std::vector<sim::Fault> faults;
        std::string want;  // the result's mode byte, or the error's display text
        std::size_t feature_calls;
    };
    const std::string unsupported = "HID++ unsupported response during WriteWheelMode for feature 0x2121";
    // The desired mode is 0x02. An answer of 0xFA passes because its low three bits are 2, while
    // 0x06 adds inversion and ends the write after two calls, before the read-back.
    const std::vector<Case> cases = {
        {"bits 3 to 7 of the answer are ignored", {{.key = set_key, .page = 0xFA}}, "02", 3},
        {"an answer with another mode", {{.key = set_key, .page = 0x06}}, unsupported, 2},
        // The first read passes untouched; the read-back differs in the target alone.
        {"a read-back that is still diverted", {{.key = read_key, .times = 1}, {.key = read_key, .page = 0x03}}, unsupported, 3},
    };
    for (const auto& c : cases) {
        // Starting diverted makes the desired 0x02 differ from the current 0x03; from 0x02 the
        // write would be skipped and the set fault never reached.
        open_direct(mouse(0x03));
        for (const auto& f : c.faults) node->add_fault(f);
        auto out = run(write_wheel_mode(target(), Change::Resolution{kHigh}));
        EXPECT_EQ(out ? fmt::format("{:02X}", out->to_byte()) : text(out.error()), c.want) << c.name;
        EXPECT_EQ(feature_calls().size(), c.feature_calls) << c.name;
    }
    open_direct(mouse(0x03));
    add_fault(sim::feature::kHiResWheel, 2, sim::SettingFault::Busy);
    auto busy = run(write_wheel_mode(target(), Change::Resolution{kHigh}));
    ASSERT_FALSE(busy);
    EXPECT_EQ(text(busy.error()), "HID++ feature error during WriteWheelMode for feature 0x2121: Busy");
}

}  // namespace
}  // namespace quilmet::device::write::test
