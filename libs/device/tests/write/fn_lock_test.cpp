// The Fn-lock set and read against simulated keyboards: the host each call carries, the state
// decoding and its checks, and the fallback to 0x40A2.

#include "quilmet/device/write/fn_lock.hpp"

#include "write_fixture.hpp"

namespace quilmet::device::write::test {
namespace {

using core::CoreError;
using Calls = std::vector<std::string>;

sim::DeviceSpec keyboard(std::vector<std::uint16_t> features, std::uint8_t current_host = 1) {
    sim::DeviceSpec d;
    d.features = {{sim::feature::kReprogControls5, 0, 0}};
    for (auto id : features) d.features.push_back({id, 0, 0});
    d.settings.hosts = {3, current_host};
    return d;
}

const std::vector<std::uint16_t> kMultiHost{sim::feature::kHostsInfo, sim::feature::kFnInversionForMultiHostDevices};

class FnLockWrite : public WriteFixture {};

TEST_F(FnLockWrite, TheSetCarriesTheCurrentHost) {
    struct Case {
        const char* name;
        sim::DeviceSpec spec;
        bool on;
        std::string set;
    };
    auto short_hosts = keyboard(kMultiHost);
    short_hosts.reply_form = sim::Form::Short;  // HostsInfo's byte 3 then reads 0
    const std::vector<Case> cases = {
        {"host 1, on", keyboard(kMultiHost), true, "40A3.1 01 00 00"},
        {"host 1, off", keyboard(kMultiHost), false, "40A3.1 01 01 00"},
        {"no current host", keyboard(kMultiHost, 0xFF), true, "40A3.1 FF 00 00"},
        {"no HostsInfo", keyboard({sim::feature::kFnInversionForMultiHostDevices}), true, "40A3.1 FF 00 00"},
        {"short HostsInfo answer", short_hosts, true, "40A3.1 00 00 00"},
    };
    for (const auto& c : cases) {
        open_direct(c.spec);
        logs.clear();
        auto out = run(set_device_fn_lock(target(), c.on));
        ASSERT_TRUE(out) << c.name << ": " << text(out.error());
        EXPECT_EQ(*out, (FnLockState{c.on, false})) << c.name;
        EXPECT_EQ(feature_calls().back(), c.set) << c.name;
        auto written = logs.find("fn-lock written", "quilmet_device::write::fn_lock");
        ASSERT_EQ(written.size(), 1u) << c.name;
        EXPECT_EQ(*written[0].field("on"), c.on ? "true" : "false");
        EXPECT_EQ(*written[0].field("index"), "255");
    }
}

TEST_F(FnLockWrite, DefaultStateKeyboardsAreSetWithoutAHost) {
    auto spec = keyboard({sim::feature::kFnInversionWithDefaultState});
    spec.settings.fn_inversion.default_state = 0;
    open_paired(std::move(spec));
    auto out = run(set_device_fn_lock(target(), false));
    ASSERT_TRUE(out) << text(out.error());
    EXPECT_EQ(*out, (FnLockState{false, true}));
    EXPECT_EQ(feature_calls(), (Calls{"40A2.1 01 00 00"}));
    EXPECT_EQ(count_calls("0000.0 40 A3"), 1u);
    EXPECT_EQ(*logs.find("fn-lock written")[0].field("index"), "2");
}

TEST_F(FnLockWrite, AnswersThatBreakTheRulesFailTheWrite) {
    struct Case {
        const char* name;
        sim::Bytes answer;  // 0x40A3 function 1: host, state, default
        bool on;
    };
    const std::vector<Case> cases = {
        {"state byte 2", {0x01, 0x02, 0x01}, true},
        {"default byte 2", {0x01, 0x00, 0x02}, true},
        {"the old state", {0x01, 0x01, 0x01}, true},
    };
    for (const auto& c : cases) {
        auto spec = keyboard(kMultiHost);
        spec.raw_answers[{sim::feature::kFnInversionForMultiHostDevices, 1}] = c.answer;
        open_direct(std::move(spec));
        logs.clear();
        auto out = run(set_device_fn_lock(target(), c.on));
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error(), CoreError(CoreError::UnsupportedResponse{core::HidppOperation::WriteFnLock, 0x40A3}))
            << c.name;
        EXPECT_FALSE(logs.contains("fn-lock written")) << c.name;
    }
}

TEST_F(FnLockWrite, OnlyAnAbsentMultiHostFeatureFallsBack) {
    open_direct(keyboard(kMultiHost));
    node->add_fault({.key = sim::RequestKey::feature(0xFF, 0, 0, std::array<std::uint8_t, 3>{0x40, 0xA3, 0x00}),
                     .error_code = sim::kErrBusy});
    auto failed = run(set_device_fn_lock(target(), true));
    ASSERT_FALSE(failed);
    EXPECT_EQ(text(failed.error()), "HID++ feature error during ResolveFeature for feature 0x40a3: Busy");
    EXPECT_EQ(count_calls("0000.0 40 A2"), 0u);

    open_direct(keyboard(kMultiHost));
    add_fault(sim::feature::kHostsInfo, 0, sim::SettingFault::HardwareError);
    auto hosts = run(set_device_fn_lock(target(), true));
    ASSERT_FALSE(hosts);
    EXPECT_EQ(text(hosts.error()), "HID++ feature error during WriteFnLock for feature 0x1815: HwError");

    open_direct(keyboard({}));
    auto neither = run(set_device_fn_lock(target(), true));
    ASSERT_FALSE(neither);
    EXPECT_EQ(neither.error(), CoreError(CoreError::FeatureUnsupported{0x40A2}));
}

TEST_F(FnLockWrite, TheReadAsksForHost0xFFWithoutHostsInfo) {
    auto spec = keyboard(kMultiHost, 2);
    spec.settings.fn_inversion.host_states = {1, 1, 0};
    open_direct(std::move(spec));
    auto out = run(read_device_fn_lock(target()));
    ASSERT_TRUE(out) << text(out.error());
    EXPECT_EQ(*out, (FnLockState{true, false}));
    EXPECT_EQ(feature_calls(), (Calls{"40A3.0 FF 00 00"}));
    EXPECT_EQ(count_calls("0000.0 18 15"), 0u);

    add_fault(sim::feature::kFnInversionForMultiHostDevices, 0, sim::SettingFault::Undecodable);
    auto bad = run(read_device_fn_lock(target()));
    ASSERT_FALSE(bad);
    EXPECT_EQ(text(bad.error()), "HID++ unsupported response during ReadFnLock for feature 0x40a3");
}

}  // namespace
}  // namespace quilmet::device::write::test
