// The lighting guard, the zone, per-key and raw per-key writers and the colour chain against
// simulated keyboards.

#include "quilmet/device/write/lighting.hpp"

#include "lighting_fixture.hpp"

namespace quilmet::device::write::test {
namespace {

using core::CoreError;
using core::HidppOperation;
using namespace std::chrono_literals;

// Drives the keyboard lighting writers through a guard that can stop them and checks what the
// simulated keyboard shows, which calls it received and what was logged. The colour chain tries
// 0x8070, 0x8071, 0x8081 and 0x8080 in that order, moving on when a feature is missing and
// stopping at other errors such as Busy. The tests cover the guard first, then the chain, then the
// zone, per-key and raw writers. A test calls open_keyboard before using a writer, since that call
// creates the guard and registers the route.
constexpr std::uint16_t kZones = sim::feature::kColorLedEffects;
constexpr std::uint16_t kEffects = sim::feature::kRgbEffects;
constexpr std::uint16_t kPerKey = sim::feature::kPerKeyLighting2;
constexpr std::uint16_t kRaw = sim::feature::kPerKeyLighting;

// Cancellation and a reached deadline share this error, while a suspended gate and a missing route
// share kNotFound.
const CoreError kTimedOut = CoreError::RequestTimedOut{HidppOperation::Lighting};
const CoreError kNotFound = CoreError::DeviceNotFound{};

class Lighting : public LightingFixture {
protected:
    // The guard is dereferenced when zones() or chain() is called, and it is an empty optional
    // until open_keyboard has run.
    asio::awaitable<WriteResult<void>> zones() { return set_keyboard_colour_zones(channel, index(), kColour, *guard); }
    asio::awaitable<WriteResult<void>> chain() { return write_keyboard_colour_chain(channel, index(), kColour, *guard); }
    // Keeps whole reports, matched on their first byte, so that tests can compare headers and
    // padding as well as the colours.
    std::vector<sim::Bytes> written_with_id(std::uint8_t report_id) const {
        std::vector<sim::Bytes> out;
        for (auto& r : node->requests()) {
            if (!r.bytes.empty() && r.bytes[0] == report_id) out.push_back(r.bytes);
        }
        return out;
    }
};

TEST_F(Lighting, TheGuardChecksGateRouteCancelAndDeadlineInThatOrderBeforeAnyTraffic) {
    struct Case {
        const char* name;
        std::function<void(Lighting&)> arrange;
        std::optional<CoreError> error;
    };
    // The rows with two conditions pair one from each error group. Getting kNotFound while the
    // cancel flag is also set shows that the gate and the route are checked before cancellation.
    // The last row shows that a deadline equal to the current time has already expired.
    const std::vector<Case> cases = {
        {"clear", [](Lighting&) {}, std::nullopt},
        {"suspended and cancelled",
         [](Lighting& t) {
             t.suspend_io();
             t.cancel->store(true);
         },
         kNotFound},
        {"route gone and cancelled",
         [](Lighting& t) {
             t.table.remove_channel_routes("node");
             t.cancel->store(true);
         },
         kNotFound},
        {"cancelled", [](Lighting& t) { t.cancel->store(true); }, kTimedOut},
        {"deadline reached exactly", [](Lighting& t) { t.guard->deadline = t.guard->clock->now(); }, kTimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reopening restores the route and builds a fresh guard, which undoes a removed route or a
        // changed deadline. The gate and the cancel flag belong to the fixture and outlive the
        // reopening, so the next two lines reset them by hand.
        open_keyboard({kZones});
        runtime::set_device_io_suspended(*gate_sender, false);
        cancel->store(false);
        c.arrange(*this);
        auto checked = check_lighting_guard(*guard);
        EXPECT_EQ(checked.has_value(), !c.error);
        if (!c.error) continue;
        EXPECT_EQ(checked.error(), *c.error);
        auto written = run(zones());
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), *c.error);
        // Even the probe must not have gone out, so the guard has to be checked before the device
        // is opened.
        EXPECT_TRUE(node->requests().empty());
    }
}

asio::awaitable<WriteResult<int>> suspend_and_succeed(Lighting* test) {
    // The step suspends I/O itself and then succeeds, so a check made before the step passes and
    // the guard has to look again afterwards. The 7 must be dropped in favour of the error.
    test->suspend_io();
    co_return 7;
}

TEST_F(Lighting, AStepThatSucceedsWhileIoWasSuspendedIsDeviceNotFound) {
    open_keyboard({kZones});
    auto out = run(run_guarded_lighting_step(*guard, suspend_and_succeed(this)));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), kNotFound);
}

TEST_F(Lighting, TheGuardTimerCutsOffAProbeWithTheTimeLeftNotTheProbesOwnFiveSeconds) {
    open_keyboard({kZones});
    guard->deadline = clock.now() + 100ms;  // what a first writer's 4.9 s left over
    node->add_fault({.key = sim::RequestKey::feature(kSlot, 0, 1), .drop = true});
    const auto start = clock.now();
    // The clock moves 10 ms at a time, so the cut-off at 100 ms is noticed within about a step.
    // The 200 ms bound below leaves room for that and is still far below the probe's own timeout.
    auto out = run_timed(zones(), 10ms);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), kTimedOut);
    EXPECT_LT(clock.now() - start, 200ms);
    EXPECT_EQ(drops->dropped, 1);
    EXPECT_TRUE(channel->pending_table()->lock_table()->in_flight.empty());
}

TEST_F(Lighting, EachSingleFeatureKeyboardIsPaintedByItsOwnWriter) {
    const LightingColour c = kColour;
    const sim::Rgb rgb{c.r, c.g, c.b};
    {
        SCOPED_TRACE("0x8070");
        open_keyboard({kZones}, [](sim::DeviceSpec& d) { d.lighting.zones.zone_count = 2; });
        ASSERT_TRUE(run_timed(chain()));
        EXPECT_EQ(lighting().zones.zones, (std::map<std::uint8_t, sim::ZoneEffect>{{0, {1, rgb}}, {1, {1, rgb}}}));
        EXPECT_EQ(lighting_events(), std::vector<std::string>{"set keyboard colour via typed 0x8070"});
    }
    {
        SCOPED_TRACE("0x8071");
        // The log runs on across the blocks and lighting_events returns all of it, so without this
        // the first keyboard's event would be compared too.
        logs.clear();
        open_keyboard({kEffects}, [](sim::DeviceSpec& d) { d.lighting.rgb.clusters = {{{0x0000, 0x0001}, {}}}; });
        ASSERT_TRUE(run_timed(chain()));
        EXPECT_EQ(lighting().rgb.clusters[0].painted, (sim::ZoneEffect{1, rgb}));
        // Success through 0x8071 adds no event at the lighting targets, so the fallback message
        // stands alone.
        EXPECT_EQ(lighting_events(), std::vector<std::string>{"no 0x8070 effect engine — trying 0x8071 RGB effects"});
    }
    {
        SCOPED_TRACE("0x8081");
        logs.clear();
        open_keyboard({kPerKey}, [](sim::DeviceSpec& d) { d.lighting.per_key.present = {4, 5, 7}; });
        ASSERT_TRUE(run_timed(chain()));
        EXPECT_EQ(lighting().per_key.shown, (std::map<std::uint8_t, sim::Rgb>{{4, rgb}, {5, rgb}, {7, rgb}}));
        // Calls 0 to 2 read the three presence pages, which makes call 3 the first paint: the
        // colour, then the ids 4, 5 and 7.
        EXPECT_EQ(feature_calls().at(3), "8081.6 12 34 56 04 05 07");
        EXPECT_EQ(lighting_events(), (std::vector<std::string>{"no 0x8070 effect engine — trying 0x8071 RGB effects",
                                                               "no supported 0x8071 static effect — trying per-key paths",
                                                               "set keyboard colour via typed 0x8081"}));
    }
    {
        SCOPED_TRACE("0x8080");
        logs.clear();
        open_keyboard({kRaw});
        ASSERT_TRUE(run_timed(chain()));
        const auto raw = lighting().raw;
        EXPECT_EQ(raw.shown.size(), kRawLightingKeys);
        // Keys count from 0, so 232 is the last one and sits in the final, partly filled report.
        EXPECT_EQ(raw.shown.at(232), rgb);
        EXPECT_EQ(raw.commits, 1u);
        EXPECT_EQ(lighting_events().back(), "set keyboard colour via 0x8080");
    }
}

TEST_F(Lighting, AKeyboardWithoutLightingRunsAllFourWritersAndEndsWithTheRawFeature) {
    open_keyboard({});
    auto out = run_timed(chain());
    ASSERT_FALSE(out);
    // The error returned is that of the last writer tried. The step from 0x8081 to 0x8080 logs
    // nothing, which is why four writers leave two events.
    EXPECT_EQ(out.error(), CoreError(CoreError::FeatureUnsupported{kRaw}));
    EXPECT_EQ(lighting_events(), (std::vector<std::string>{"no 0x8070 effect engine — trying 0x8071 RGB effects",
                                                           "no supported 0x8071 static effect — trying per-key paths"}));
    EXPECT_EQ(count_calls("0000.1"), 4u);  // each writer opened the device itself
    EXPECT_EQ(calls().size(), 8u);          // and asked the root once
    EXPECT_TRUE(written_with_id(0x12).empty());
}

TEST_F(Lighting, ZonesWrittenFollowTheReportedCount) {
    struct Case {
        std::uint8_t count;
        std::vector<std::uint8_t> zones;
        const char* event;
    };
    const std::vector<Case> cases = {
        {0, {0, 1, 2, 3}, "0x8070 reported zero zones; applying legacy 4-zone fallback"},
        {3, {0, 1, 2}, nullptr},
        {4, {0, 1, 2, 3}, nullptr},
        {9, {0, 1, 2, 3}, "0x8070 zone count capped to legacy write limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(unsigned{c.count});
        logs.clear();
        open_keyboard({kZones}, [&](sim::DeviceSpec& d) { d.lighting.zones.zone_count = c.count; });
        ASSERT_TRUE(run_timed(zones()));
        // The zones come out of a map, so this list is in ascending order and says which zones
        // were painted, not the order of the writes.
        std::vector<std::uint8_t> painted;
        for (auto& [zone, effect] : lighting().zones.zones) painted.push_back(zone);
        EXPECT_EQ(painted, c.zones);
        auto calls = feature_calls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls.at(0), "8070.0 00 00 00");
        // One info call precedes the paints, so call 3 is zone 2: the zone, effect 1, then the
        // colour. Each row paints at least three zones, which keeps this index valid.
        EXPECT_EQ(calls.at(3), "8070.3 02 01 12 34 56");
        std::vector<std::string> events;
        if (c.event) events.emplace_back(c.event);
        events.emplace_back("set keyboard colour via typed 0x8070");
        EXPECT_EQ(lighting_events(), events);
        auto final_event = logs.find("set keyboard colour via typed 0x8070").at(0);
        // The event keeps the count as the device reported it beside the number written: a count
        // of 0 logs 0 and 4, and a count of 9 logs 9 and 4.
        EXPECT_EQ(*final_event.field("zone_count"), std::to_string(c.count));
        EXPECT_EQ(*final_event.field("zones_to_write"), std::to_string(c.zones.size()));
        if (c.count == 9) {
            EXPECT_EQ(*logs.find(c.event).at(0).field("capped_zone_count"), "4");
        }
    }
}

TEST_F(Lighting, AShortZoneInfoReplyCountsItsFirstByte) {
    open_keyboard({kZones}, [](sim::DeviceSpec& d) { d.lighting.zones.zone_count = 2; });
    // Feature index 1, function 0 is the zone info request. Its answer comes back in the short
    // form, and the count of 2 must still be read from it.
    node->add_fault({.key = sim::RequestKey::feature(kSlot, 1, 0), .form = sim::AnswerForm::Short});
    ASSERT_TRUE(run_timed(zones()));
    EXPECT_EQ(lighting().zones.zones.size(), 2u);
}

TEST_F(Lighting, AZoneErrorStopsTheZonesAfterItWithoutTheFinalEvent) {
    open_keyboard({kZones}, [](sim::DeviceSpec& d) {
        // Skipping two calls lets zones 0 and 1 through and rejects the third write. The two
        // painted zones keep their colour, as nothing rolls them back.
        d.settings.faults.push_back({kZones, 3, sim::SettingFault::Busy, 1, /*skip=*/2});
    });
    auto out = run_timed(zones());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), CoreError(CoreError::HidppFeature{HidppOperation::Lighting, kZones, core::FeatureErrorCode::Busy}));
    EXPECT_EQ(count_calls("8070.3"), 3u);
    EXPECT_EQ(lighting().zones.zones.size(), 2u);
    EXPECT_FALSE(logs.contains("set keyboard colour via typed 0x8070"));
}

TEST(PresentZoneIds, BitmapsGiveTheIdsOneToTwoFiftyFour) {
    struct Case {
        std::uint8_t page;
        std::vector<std::uint8_t> bitmap;
        std::vector<std::uint8_t> ids;
    };
    // An id is page * 112 + byte * 8 + bit, since a page holds 14 bytes. Page 0, byte 13, bit 7
    // gives 111, and page 1, byte 1, bit 1 gives 112 + 8 + 1 = 121. On page 2, byte 3 starts at
    // 224 + 24 = 248, so its top bit would be 255 and is dropped.
    const std::vector<Case> cases = {
        {0, {0x01}, {}},                         // id 0 never names a zone
        {0, {0x8F}, {1, 2, 3, 7}},
        {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, {111}},
        {1, {0x01, 0x02}, {112, 121}},
        {2, {0, 0, 0, 0xFF, 0xFF}, {248, 249, 250, 251, 252, 253, 254}},  // 255 and up dropped
        {2, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(present_zone_ids(c.page, c.bitmap), c.ids) << unsigned{c.page};
    }
}

TEST_F(Lighting, PerKeyZonesGoOutThirteenAtATimeThenTheFrameEnds) {
    open_keyboard({kPerKey}, [](sim::DeviceSpec& d) {
        for (std::uint16_t id = 1; id <= 14; ++id) d.lighting.per_key.present.push_back(id);
        d.lighting.per_key.present.push_back(0);  // ignored
    });
    ASSERT_TRUE(run(set_keyboard_colour_perkey(channel, index(), kColour, *guard)));
    // A paint carries three colour bytes and up to 13 ids, which fills the 16 parameter bytes of a
    // long HID++ report. Fourteen zones therefore need a second paint holding 0E alone, and the
    // closing call follows once both have gone out.
    EXPECT_EQ(feature_calls(), (std::vector<std::string>{
                                   "8081.0 00 00 00", "8081.0 00 01 00", "8081.0 00 02 00",
                                   "8081.6 12 34 56 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D",
                                   "8081.6 12 34 56 0E", "8081.7 00 00 00"}));
    EXPECT_EQ(lighting().per_key.shown.size(), 14u);
    EXPECT_EQ(*logs.find("set keyboard colour via typed 0x8081").at(0).field("zone_count"), "14");
}

TEST_F(Lighting, PerKeyFailuresEndTheWriterAndTheChain) {
    {
        SCOPED_TRACE("second chunk rejected");
        open_keyboard({kPerKey}, [](sim::DeviceSpec& d) {
            for (std::uint16_t id = 1; id <= 14; ++id) d.lighting.per_key.present.push_back(id);
            // The fault skips one call, so the first 13 zones are accepted and the second paint
            // fails. The closing 8081.7 must then stay unsent.
            d.settings.faults.push_back({kPerKey, 6, sim::SettingFault::HardwareError, 1, 1});
        });
        auto out = run(set_keyboard_colour_perkey(channel, index(), kColour, *guard));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(),
                  CoreError(CoreError::HidppFeature{HidppOperation::Lighting, kPerKey, core::FeatureErrorCode::HwError}));
        EXPECT_EQ(count_calls("8081.6"), 2u);
        EXPECT_EQ(count_calls("8081.7"), 0u);
        EXPECT_FALSE(logs.contains("set keyboard colour via typed 0x8081"));
    }
    {
        SCOPED_TRACE("first page rejected: the raw writer is not tried");
        // The keyboard also has the raw feature, so the chain has somewhere to go. Busy is not a
        // missing feature, though, and ends it here.
        open_keyboard({kPerKey, kRaw}, [](sim::DeviceSpec& d) {
            d.settings.faults.push_back({kPerKey, 0, sim::SettingFault::Busy, 1});
        });
        auto out = run(chain());
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), CoreError(CoreError::HidppFeature{HidppOperation::Lighting, kPerKey, core::FeatureErrorCode::Busy}));
        EXPECT_EQ(count_calls("8081.0"), 1u);
        EXPECT_EQ(lighting().raw.colour_reports, 0u);
    }
    {
        SCOPED_TRACE("only id 0 present");
        logs.clear();
        // None of the three ids lies within 1 to 254, so the zone list ends up empty. The writer
        // reports that as an unsupported feature rather than as success with nothing painted.
        open_keyboard({kPerKey}, [](sim::DeviceSpec& d) { d.lighting.per_key.present = {0, 255, 300}; });
        auto out = run(set_keyboard_colour_perkey(channel, index(), kColour, *guard));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), CoreError(CoreError::FeatureUnsupported{kPerKey}));
        EXPECT_EQ(lighting_events(), std::vector<std::string>{"0x8081 reported no present zones"});
        EXPECT_EQ(count_calls("8081.6"), 0u);
    }
}

TEST_F(Lighting, AZoneChunkOutsideOneToTwoFiftyFourIsRefusedUnsent) {
    open_keyboard({kPerKey});
    // The handle is built directly with feature index 1, so no probe or lookup is sent and an
    // empty request list proves that the chunks were refused before sending.
    const hidpp::FeatureHandle handle(channel, index(), 1);
    // One bad id spoils a chunk even beside a good one, as in {1, 0}. The last chunk holds valid
    // ids but has 14 of them, one more than fits.
    const std::vector<std::vector<std::uint8_t>> chunks = {{1, 0}, {255}, std::vector<std::uint8_t>(14, 1)};
    for (const auto& chunk : chunks) {
        auto out = run(per_key_set_zones_colour(handle, kColour, chunk));
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), hidpp::FeatureError(hidpp::FeatureError::Feature{hidpp::FeatureErrorCode::InvalidArgument}));
    }
    EXPECT_TRUE(node->requests().empty());
}

TEST_F(Lighting, RawReportsCarryEveryKeyThenTheCommit) {
    open_keyboard({kRaw});
    ASSERT_TRUE(run(set_keyboard_colour_raw_perkey(channel, index(), kColour, *guard)));
    const auto colours = written_with_id(0x12);
    // With 14 keys to a report, 233 keys take 16 full reports and a seventeenth with the remaining
    // 9.
    ASSERT_EQ(colours.size(), 17u);
    // Eight header bytes and 14 entries of four bytes (the key, then its colour) make exactly 64,
    // so a full report has no padding.
    sim::Bytes first{0x12, kSlot, 0x01, 0x3A, 0x00, 0x01, 0x00, 0x0E};
    for (std::uint8_t key = 0; key < 14; ++key) first.insert(first.end(), {key, 0x12, 0x34, 0x56});
    first.resize(64, 0);
    EXPECT_EQ(colours[0], first);
    // The header is the same as in a full report, 0x0E included, although 9 entries follow. They
    // end at 8 + 9 * 4 = 44 bytes, and zeros fill the rest.
    sim::Bytes last{0x12, kSlot, 0x01, 0x3A, 0x00, 0x01, 0x00, 0x0E};
    for (std::uint8_t key = 224; key <= 232; ++key) last.insert(last.end(), {key, 0x12, 0x34, 0x56});
    ASSERT_EQ(last.size(), 44u);
    last.resize(64, 0);
    EXPECT_EQ(colours[16], last);
    sim::Bytes commit{0x11, kSlot, 0x01, 0x5A};
    commit.resize(20, 0);
    EXPECT_EQ(node->requests().back().bytes, commit);
    EXPECT_EQ(lighting().raw.commits, 1u);
    const auto event = logs.find("set keyboard colour via 0x8080").at(0);
    EXPECT_EQ(*event.field("device_index"), "2");
    EXPECT_EQ(*event.field("feature_index"), "1");
    // Fields are logged in decimal, so the red value 0x12 appears as 18.
    EXPECT_EQ(*event.field("r"), "18");
}

TEST_F(Lighting, ABlackRawColourStillPaintsEveryKey) {
    open_keyboard({kRaw});
    // In black, the entry for key 0 is four zero bytes, just like padding. The full key count
    // below shows that such entries are still sent and applied.
    ASSERT_TRUE(run(set_keyboard_colour_raw_perkey(channel, index(), LightingColour{}, *guard)));
    const auto raw = lighting().raw;
    EXPECT_EQ(raw.shown.size(), kRawLightingKeys);
    EXPECT_EQ(raw.shown.at(0), sim::Rgb{});
}

TEST_F(Lighting, RawWriteFailuresStopAtOnceWithoutTheCommit) {
    {
        SCOPED_TRACE("short write");
        open_keyboard({kRaw});
        // The transport reports 10 bytes written for each 0x12 report. A partial write counts as a
        // failure, so the first report is also the last.
        transport->set_written_count(0x12, 10);
        auto out = run(set_keyboard_colour_raw_perkey(channel, index(), kColour, *guard));
        ASSERT_FALSE(out);
        EXPECT_EQ(text(out.error()), "HID++ protocol error: raw lighting report wrote 10 of 64 bytes");
        EXPECT_EQ(written_with_id(0x12).size(), 1u);
        EXPECT_EQ(lighting().raw.commits, 0u);
        EXPECT_FALSE(logs.contains("set keyboard colour via 0x8080"));
    }
    {
        SCOPED_TRACE("stalled write");
        open_keyboard({kRaw});
        transport->stall_writes(0x12);
        guard->deadline = clock.now() + 1s;
        const auto start = clock.now();
        auto out = run_timed(set_keyboard_colour_raw_perkey(channel, index(), kColour, *guard), 100ms);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), kTimedOut);
        // The clock moves in 100 ms steps, so the one-second deadline may be noticed up to one
        // step late.
        EXPECT_LE(clock.now() - start, 1100ms);
        EXPECT_EQ(lighting().raw.commits, 0u);
    }
}

}  // namespace
}  // namespace quilmet::device::write::test
