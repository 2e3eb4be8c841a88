// The DPI write against simulated mice: which feature carries it, the bytes of each write, and
// how the read-back is judged.

#include "quilmet/device/write/dpi.hpp"

#include "write_fixture.hpp"

namespace quilmet::device::write::test {
namespace {

using core::CoreError;
using Calls = std::vector<std::string>;

// Builds a mouse with exactly the given features in the given order. The settings of both DPI
// features are filled in every time, so a test picks the path through the feature list alone.
sim::DeviceSpec mouse(std::vector<std::uint16_t> features) {
    sim::DeviceSpec d;
    for (auto id : features) d.features.push_back({id, 0, 0});
    // A word with 0xE000 set is a step between its neighbours: 400 to 12000 in steps of 100. So
    // 1600 can be set exactly, while 16000 lies above the top.
    d.dpi_list = {400, 0xE000 | 100, 12000};
    // Both axes start at 1000. The closing 2 is the LOD, which each extended set has to send back
    // unchanged.
    d.extended_dpi = {{200, 0xE000 | 50, 8000}, 1000, 1000, 1000, 1000, 2};
    return d;
}

class DpiWrite : public WriteFixture {};

TEST_F(DpiWrite, AdjustableDpiIsPreferredAndNeitherNamesIt) {
    // The extended feature is listed first on purpose: the choice must follow the fixed preference
    // and not the device's order.
    open_direct(mouse({sim::feature::kExtendedAdjustableDpi, sim::feature::kAdjustableDpi}));
    ASSERT_TRUE(run(write_dpi_verified(target(), 1600)));
    // Each call reads as feature, function and parameters: a ping, the lookup of 0x2201, the set
    // and the read-back. The value 06 40 is 1600 with the high byte first.
    EXPECT_EQ(calls(), (Calls{"0000.1 00 00 00", "0000.0 22 01 00", "2201.3 00 06 40", "2201.2 00 00 00"}));
    EXPECT_EQ(logs.count("wrote DPI (verified)", "quilmet_device::write::dpi"), 1u);

    open_direct(mouse({sim::feature::kHiResWheel}));
    auto neither = run(write_dpi_verified(target(), 1600));
    ASSERT_FALSE(neither);
    // Both features are looked up, but the error names 0x2201, the one tried first.
    EXPECT_EQ(neither.error(), CoreError(CoreError::FeatureUnsupported{0x2201}));
    EXPECT_EQ(calls(), (Calls{"0000.1 00 00 00", "0000.0 22 01 00", "0000.0 22 02 00"}));
}

TEST_F(DpiWrite, ExtendedKeepsAZeroYAndTheLod) {
    // A Y of 0 stays 0, while a Y of 800 is replaced by the new value, 06 40. The read before the
    // set is what tells the two apart, and it also supplies the LOD.
    const std::vector<std::tuple<std::uint16_t, std::string>> rows = {
        {0, "2202.6 00 06 40 00 00 02"},
        {800, "2202.6 00 06 40 06 40 02"},
    };
    for (const auto& [y, written] : rows) {
        auto spec = mouse({sim::feature::kExtendedAdjustableDpi});
        spec.extended_dpi.dpi_y = y;
        open_direct(std::move(spec));
        ASSERT_TRUE(run(write_dpi_verified(target(), 1600)));
        EXPECT_EQ(feature_calls(), (Calls{"2202.5 00 00 00", written, "2202.5 00 00 00"})) << "Y " << y;
    }
}

// Once the device accepts the set, the write has succeeded. A different value or a failed read
// afterwards changes only the log event.
TEST_F(DpiWrite, TheReadBackIsJudgedButOnlyTheSetFails) {
    struct Case {
        const char* name;
        std::uint16_t dpi;
        std::optional<std::pair<std::uint8_t, sim::SettingFault>> fault;  // function, fault
        std::string error;  // empty: success
        const char* event;
    };
    // Function 3 is the set and function 2 the read-back, so the same Busy fault fails the write
    // in one row and merely skips the check in the other. The clamped row asks for 16000 and reads
    // back 12000.
    const std::vector<Case> cases = {
        {"verified", 1600, std::nullopt, "", "wrote DPI (verified)"},
        {"clamped", 16000, std::nullopt, "",
         "DPI write accepted but device reports a different value — likely out of the device's supported range"},
        {"read-back fails", 1600, std::pair{std::uint8_t{2}, sim::SettingFault::Busy}, "",
         "wrote DPI (read-back skipped)"},
        {"set fails", 1600, std::pair{std::uint8_t{3}, sim::SettingFault::Busy},
         "HID++ feature error during WriteDpi for feature 0x2201: Busy", nullptr},
    };
    for (const auto& c : cases) {
        open_direct(mouse({sim::feature::kAdjustableDpi}));
        if (c.fault) add_fault(sim::feature::kAdjustableDpi, c.fault->first, c.fault->second);
        // Drops events from opening the device and from earlier cases, so exactly one matching
        // event can be required below.
        logs.clear();
        auto out = run(write_dpi_verified(target(), c.dpi));
        EXPECT_EQ(out ? std::string() : text(out.error()), c.error) << c.name;
        if (c.event == nullptr) {
            EXPECT_TRUE(logs.find("wrote DPI (verified)").empty()) << c.name;
            continue;
        }
        auto events = logs.find(c.event, "quilmet_device::write::dpi");
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(*events[0].field("index"), "255") << c.name;
        if (c.dpi == 16000) {
            EXPECT_EQ(events[0].level, log::Level::Warn);
            EXPECT_EQ(*events[0].field("requested"), "16000");
            EXPECT_EQ(*events[0].field("actual"), "12000");
        } else {
            EXPECT_EQ(*events[0].field("dpi"), "1600") << c.name;
        }
    }
}

TEST_F(DpiWrite, TheRpcReadGivesWhatTheFeatureHolds) {
    open_direct(mouse({sim::feature::kExtendedAdjustableDpi}));
    // The captured this lives in the lambda object and not in the coroutine frame, so read must
    // stay in scope until run has finished.
    auto read = [this]() -> asio::awaitable<WriteResult<DpiReading>> {
        auto device = co_await open_write_device(channel, 0xFF);
        if (!device) co_return err(std::move(device).error());
        auto feature = co_await resolve_dpi_feature_kind_rpc(*device);
        if (!feature) co_return err(std::move(feature).error());
        auto reading = co_await read_dpi_rpc(*feature);
        if (!reading) co_return err(core::CoreError::Hidpp{"read failed"});
        co_return *reading;
    };
    auto reading = run(read());
    ASSERT_TRUE(reading);
    // std::get throws if the reading holds the other alternative, so this also checks that the
    // extended feature was the one read.
    EXPECT_EQ(std::get<hidpp::ExtendedDpiParameters>(*reading),
              (hidpp::ExtendedDpiParameters{1000, 1000, 1000, 1000, 0, 2}));
}

TEST(DpiValues, RangesExpandInInputOrderAndStopAtTheTop) {
    using E = hidpp::DpiListEntry;
    struct Case {
        const char* name;
        std::vector<E> entries;
        std::vector<std::uint16_t> expanded;
    };
    // Off the grid: 400, 650, 900, then 1150 would pass 1000, so the top itself is added as the
    // last value. Near the limit 65000 + 1000 is 66000, which would wrap to 464 in 16 bits; the
    // range has to end at 65535 instead of starting over.
    const Case cases[] = {
        {"off the grid", {E{E::Range{400, 1000, 250}}}, {400, 650, 900, 1000}},
        {"first equals last", {E{E::Range{800, 800, 1}}}, {800}},
        {"single first", {E{E::Single{1600}}, E{E::Range{400, 800, 200}}}, {1600, 400, 600, 800}},
        {"sums past 65535 end the range", {E{E::Range{65000, 65535, 1000}}}, {65000, 65535}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_dpi_entries(c.entries), c.expanded) << c.name;

    // Expansion keeps the input order and duplicates, so sorting and removing repeats is a
    // separate step.
    std::vector<std::uint16_t> values{800, 400, 800, 1600, 400};
    sort_dedup_dpi_values(values);
    EXPECT_EQ(values, (std::vector<std::uint16_t>{400, 800, 1600}));
}

TEST(DpiValues, ReadErrorsNameTheFeatureOrTheCapabilityRead) {
    using Code = hidpp::FeatureErrorCode;
    struct Case {
        const char* name;
        hidpp::FeatureError::Variant (*error)();
        CoreError mapped;
    };
    // Three failures mean that the feature cannot be used and map to unsupported. Busy and out of
    // range keep their code and name the operation, because the feature is there and only this
    // call failed.
    const Case cases[] = {
        {"invalid function",
         [] { return hidpp::FeatureError::Variant{hidpp::FeatureError::Feature{Code::InvalidFunctionId}}; },
         CoreError::FeatureUnsupported{0x2202}},
        {"unsupported",
         [] { return hidpp::FeatureError::Variant{hidpp::FeatureError::Feature{Code::Unsupported}}; },
         CoreError::FeatureUnsupported{0x2202}},
        {"undecodable reply",
         [] { return hidpp::FeatureError::Variant{hidpp::FeatureError::UnsupportedResponse{}}; },
         CoreError::FeatureUnsupported{0x2202}},
        {"busy", [] { return hidpp::FeatureError::Variant{hidpp::FeatureError::Feature{Code::Busy}}; },
         CoreError::HidppFeature{core::HidppOperation::ReadDpiCapabilities, 0x2202,
                                 core::FeatureErrorCode::Busy}},
        {"out of range",
         [] { return hidpp::FeatureError::Variant{hidpp::FeatureError::Feature{Code::OutOfRange}}; },
         CoreError::HidppFeature{core::HidppOperation::ReadDpiCapabilities, 0x2202,
                                 core::FeatureErrorCode::OutOfRange}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(map_dpi_read_error(hidpp::FeatureError(c.error()), 0x2202), c.mapped) << c.name;
    }
    // A channel error says nothing about the feature, so it becomes a general error carrying a
    // message. Only the presence of the text is checked, not its wording.
    auto channel =
        map_dpi_read_error(hidpp::FeatureError(hidpp::HidppError(hidpp::HidppError::Timeout{})), 0x2201);
    ASSERT_TRUE(channel.get_if<CoreError::Hidpp>());
    EXPECT_FALSE(channel.get_if<CoreError::Hidpp>()->message.empty());
}

}  // namespace
}  // namespace quilmet::device::write::test
