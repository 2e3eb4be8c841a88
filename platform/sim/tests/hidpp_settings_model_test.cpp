// The settings model: writes change the next read, refused arguments change nothing, and the
// per-function faults answer with or without having applied the write.

#include <gtest/gtest.h>

#include "hidpp_test_support.hpp"
#include "quilmet/platform/sim/hidpp/device_set.hpp"

namespace quilmet::platform::sim::hidpp {
namespace {

using test::hex;
using test::NodeFixture;
using test::show;

DeviceSpec device() {
    DeviceSpec d;
    // Feature indices follow this order from 1, so kAdjustableDpi is 1 and kExtendedAdjustableDpi
    // is 9. The requests below use these numbers; inserting an entry shifts those after it.
    d.features = {{feature::kAdjustableDpi, 0, 0},       {feature::kSmartShiftWheelEnhanced, 0, 0},
                  {feature::kHiResWheel, 0, 0},          {feature::kHapticFeedback, 0, 0},
                  {feature::kHostsInfo, 0, 2},           {feature::kFnInversionForMultiHostDevices, 0, 0},
                  {feature::kFnInversionWithDefaultState, 0, 0}, {feature::kSmartShiftWheel, 0, 0},
                  {feature::kExtendedAdjustableDpi, 0, 0}};
    // The 0xE000 entry is a step between its neighbours: 400 to 12000 in steps of 100.
    d.dpi_list = {400, 0xE000 | 100, 12000};
    d.extended_dpi.caps = {200, 0xE000 | 50, 8000};
    d.hires_wheel = {0x00, 0x08, 0x00, 0x00};
    // Three hosts, with host 1 current; that is the host 0xFF stands for in the Fn rows.
    d.settings.hosts = {3, 1};
    return d;
}

// The answer's header bytes after the device index and its parameters, short or long; an error
// frame reads "ERR <code>" whatever its form.
std::string answer(SimNode& node, const Bytes& request) {
    auto out = NodeFixture::exchange(node, request);
    // A wrong number of replies becomes text, so the caller's comparison fails with the count
    // instead of indexing an empty vector.
    if (out.size() != 1) return fmt::format("{} answers", out.size());
    auto frame = decode_frame(hex(out[0]));
    if (!frame) return "undecodable";
    // In an error frame params[0] repeats the function byte and params[1] holds the code.
    if (frame->b1 == kError20) return fmt::format("ERR {:02X}", frame->params[1]);
    const std::size_t n = frame->form == Form::Long ? 16 : 3;
    // At least three parameters stay, so a long reply of 00 06 40 followed by zeros reads the same
    // as a short one of 00 06 40.
    std::size_t used = n;
    while (used > 3 && frame->params[used - 1] == 0) --used;  // trailing zeros of a long reply
    return show(Bytes(frame->params.begin(), frame->params.begin() + static_cast<std::ptrdiff_t>(used)));
}

// A short request to feature index `index`, function `fn`, software id 1.
Bytes request(std::uint8_t index, std::uint8_t fn, std::array<std::uint8_t, 3> p = {}) {
    // fn fills the high four bits and the software id the low four, so fn 2 gives 0x21; fn must
    // stay below 16.
    return encode_frame(short_frame(0xFF, index, static_cast<std::uint8_t>(fn << 4 | 1), p));
}

TEST(SettingsModel, WritesChangeTheNextRead) {
    NodeFixture fx;
    SimNode node(device(), fx.clock);
    // The rows share one node and depend on their order. The DPI starts at 0x03E8, 1000. A write
    // of 0x3E80, 16000, is echoed as sent, although the next read gives 0x2EE0, the list's top of
    // 12000. The wheel value 0xFE is cut to its low three bits, 06.
    const std::vector<std::tuple<const char*, Bytes, std::string>> rows = {
        {"DPI read", request(1, 2), "00 03 E8 03 E8"},
        {"DPI set echoes", request(1, 3, {0, 0x06, 0x40}), "00 06 40"},
        {"DPI read back", request(1, 2), "00 06 40 03 E8"},
        {"DPI above the list is clamped", request(1, 3, {0, 0x3E, 0x80}), "00 3E 80"},
        {"clamped read", request(1, 2), "00 2E E0 03 E8"},
        {"DPI 0 refused", request(1, 3, {0, 0, 0}), "ERR 02"},
        {"SmartShift read", request(2, 1), "02 10 32"},
        {"SmartShift write answers the state", request(2, 2, {1, 0, 0}), "01 10 32"},
        {"a zero keeps a field", request(2, 1), "01 10 32"},
        {"mode 3 refused", request(2, 2, {3, 0, 0}), "ERR 02"},
        {"basic SmartShift reads the shared state", request(8, 0), "01 10 10"},
        {"wheel mode", request(3, 1), "00 00 00"},
        {"wheel set answers bits 0-2", request(3, 2, {0xFE}), "06 00 00"},
        {"wheel read", request(3, 1), "06 00 00"},
        {"haptics read", request(4, 1), "01 3C 00"},
        {"haptics level above 100 refused", request(4, 2, {1, 101, 0}), "ERR 02"},
        {"haptics write", request(4, 2, {0, 25, 0}), "00 19 00"},
        {"hosts", request(5, 0), "01 00 03 01"},
        {"host info", request(5, 1, {2, 0, 0}), "02 01 00"},
        {"Fn state of the current host", request(6, 0, {0xFF, 0, 0}), "FF 01 01"},
        {"Fn set for host 1", request(6, 1, {1, 0, 0}), "01 00 01"},
        {"host 0xFF is host 1", request(6, 0, {0xFF, 0, 0}), "FF 00 01"},
        {"host 0 untouched", request(6, 0, {0, 0, 0}), "00 01 01"},
        {"host 3 does not exist", request(6, 0, {3, 0, 0}), "ERR 02"},
        {"default-state Fn set", request(7, 1, {0, 0, 0}), "00 01 00"},
        {"default-state Fn read", request(7, 0), "00 01 00"},
    };
    for (const auto& [what, req, want] : rows) EXPECT_EQ(answer(node, req), want) << what;

    // The extended DPI write (long) keeps Y at 0, clamps X to the listed range and takes the LOD.
    Bytes write = test::long_report("FF 09 61", "00 4E 20 00 00 02");
    // The answer repeats the requested 0x4E20, 20000, so the clamp to 8000 shows in the model
    // state and not in the reply.
    EXPECT_EQ(answer(node, write), "00 4E 20 00 00 02");
    node.with_device(0xFF, [](DeviceModel& m) {
        const auto& e = m.spec().extended_dpi;
        EXPECT_EQ(e.dpi_x, 8000);
        EXPECT_EQ(e.dpi_y, 0);
        EXPECT_EQ(e.lod, 2);
        // This 0 comes from the haptics write row above.
        EXPECT_EQ(m.spec().settings.haptics.enabled, 0);
    });
}

// Both plays are answered alike, so the record in the model is what tells them apart: 7 came while
// haptics were on, as they start, and 8 after the switch to 0.
TEST(SettingsModel, PlaybackIsRecordedOnlyWithHapticsOn) {
    NodeFixture fx;
    SimNode node(device(), fx.clock);
    EXPECT_EQ(answer(node, request(4, 4, {7, 0, 0})), "07 00 00");
    node.with_device(0xFF, [](DeviceModel& m) { m.spec().settings.haptics.enabled = 0; });
    EXPECT_EQ(answer(node, request(4, 4, {8, 0, 0})), "08 00 00");
    node.with_device(0xFF, [](DeviceModel& m) { EXPECT_EQ(m.spec().settings.haptics.played, Bytes{7}); });
}

// An undecodable reply does not say if the write took effect, so each row gives the mode a later
// read must find: 2 when the write was dropped, 1 when it was applied before the garbled answer.
TEST(SettingsModel, FaultsAnswerWithOrWithoutApplying) {
    const std::vector<std::tuple<SettingFault, std::string, std::uint8_t>> rows = {
        {SettingFault::Busy, "ERR 08", 2},
        {SettingFault::InvalidArgument, "ERR 02", 2},
        {SettingFault::HardwareError, "ERR 04", 2},
        {SettingFault::Undecodable, "FD EF CD", 2},
        {SettingFault::AppliedUndecodable, "FE EF CD", 1},
    };
    for (const auto& [fault, want, mode_after] : rows) {
        // A fresh node per row puts the mode back to 2 and gives the fault its full count.
        NodeFixture fx;
        auto spec = device();
        // The fault is tied to function 2, the write, and to one use; function 1 reads pass and
        // the second write succeeds.
        spec.settings.faults = {{feature::kSmartShiftWheelEnhanced, 2, fault, 1}};
        SimNode node(std::move(spec), fx.clock);
        EXPECT_EQ(answer(node, request(2, 1)), "02 10 32") << "reads are not faulted";
        EXPECT_EQ(answer(node, request(2, 2, {1, 0, 0})), want);
        EXPECT_EQ(answer(node, request(2, 1)), fmt::format("{:02X} 10 32", mode_after));
        EXPECT_EQ(answer(node, request(2, 2, {1, 0, 0})), "01 10 32") << "one time only";
    }
}

TEST(SettingsModel, DeviceSetsDescribeTheSettings) {
    auto set = parse_device_set(R"(
[[direct]]
[direct.device]
profile = "keyboard"
adjustable_dpi = { dpi = 1600, default_dpi = 800 }
smartshift = { mode = 1, auto_disengage = 30, torque = 0 }
wheel_mode = 2
haptics = { enabled = 0, level = 0 }
hosts = { count = 2, current = 0xFF }
fn_inversion = { state = 0, default = 1, hosts = [0, 1] }
faults = [{ feature = 0x40A3, function = 1, fault = "applied_undecodable", times = 2 }]
)");
    ASSERT_TRUE(set) << set.error().message;
    // at and std::get throw if the set has no node or the first one does not hold a DeviceSpec.
    const auto& d = std::get<DeviceSpec>(set->nodes.at(0).model);
    const auto& s = d.settings;
    EXPECT_EQ(s.adjustable_dpi.dpi, 1600);
    EXPECT_EQ(s.adjustable_dpi.default_dpi, 800);
    EXPECT_EQ(s.smartshift.mode, 1);
    EXPECT_EQ(s.smartshift.auto_disengage, 30);
    EXPECT_EQ(s.smartshift.torque, 0);
    EXPECT_EQ(s.wheel_mode, 2);
    EXPECT_EQ(s.haptics.enabled, 0);
    EXPECT_EQ(s.hosts.current, 0xFF);
    EXPECT_EQ(s.fn_inversion.host_states, (Bytes{0, 1}));
    // Checked with ASSERT because faults[0] must not be read from an empty list.
    ASSERT_EQ(s.faults.size(), 1u);
    EXPECT_EQ(s.faults[0].fault, SettingFault::AppliedUndecodable);
    EXPECT_EQ(s.faults[0].times, 2u);
    EXPECT_TRUE(std::any_of(d.features.begin(), d.features.end(),
                            [](const FeatureSpec& f) { return f.id == feature::kFnInversionForMultiHostDevices; }));

    // One unknown fault name fails the whole set. The message leads with the path to the entry,
    // counted from 0, then lists the accepted names.
    auto bad = parse_device_set("[[direct]]\n[direct.device]\nfaults = [{ feature = 1, function = 1, fault = \"slow\" }]\n");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message,
              "direct[0].device.faults[0]: fault: expected busy, invalid_argument, hardware_error, undecodable or "
              "applied_undecodable");
}

}  // namespace
}  // namespace quilmet::platform::sim::hidpp
