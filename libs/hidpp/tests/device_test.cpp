// Device open, the handle cache, the feature walk and the feature operations against the
// simulated hardware.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "exchange_fixture.hpp"
#include "quilmet/hidpp/device.hpp"
#include "quilmet/hidpp/feature_ops.hpp"

namespace quilmet::hidpp::test {
namespace {

using namespace std::chrono_literals;
using quilmet::testing::LogCapture;

// Index for a device addressed without a receiver slot; it shows up as the second byte of the
// written requests, as in "10 FF ...". Tests behind a receiver use slot numbers such as 1 or 3
// instead.
constexpr std::uint8_t kDirect = 0xFF;

// A row's place in this list is its feature index, counted from 1, because index 0 belongs to
// Root. Tests below build handles with the literal indexes 3, 6 and 7 and expect seven entries, so
// a row inserted or moved here breaks them. Each row holds id, flags and version: the fifth comes
// back from the walk as {5, 0x1E00, 0x80, 0}.
sim::DeviceSpec mouse() {
    sim::DeviceSpec spec;
    spec.protocol_major = 4;
    spec.protocol_minor = 2;
    spec.features = {{sim::feature::kFeatureSet, 0, 1},           // 1
                     {sim::feature::kDeviceInformation, 0, 2},    // 2
                     {sim::feature::kHiResWheel, 0, 1},           // 3
                     {sim::feature::kWirelessDeviceStatus, 0, 0},  // 4
                     {0x1E00, 0x80, 0},                           // 5: not in the table
                     {sim::feature::kExtendedAdjustableDpi, 0, 0},  // 6
                     {sim::feature::kHapticFeedback, 0, 0}};        // 7
    return spec;
}

class DeviceTest : public ExchangeFixture {
protected:
    // Needs a simulated device on the fixture's channel, so open_direct or open_receiver has to
    // come first. Tests that expect the open to fail run open_hidpp_device themselves and look at
    // the error.
    Device open_device(std::uint8_t index = kDirect) {
        auto opened = run(open_hidpp_device(channel, index));
        EXPECT_TRUE(opened);
        return std::move(opened).value();
    }
    // Nothing registered and every sent request finished: only the clock can move the walk on.
    bool channel_idle() {
        // A registered request may be answered by the reader thread at any moment, so moving the
        // clock now could expire a read whose reply is on its way.
        if (in_flight() != 0) return false;
        // Replays the observations in order: Sent adds an id and Request, the record of a finished
        // exchange, takes it out. After Sent 7, Sent 8, Request 7 the set still holds 8, so the
        // channel is not idle.
        std::set<std::uint64_t> waiting;
        for (const auto& o : observer->seen()) {
            if (!o.request) continue;
            if (o.kind == ObservationKind::Sent) waiting.insert(*o.request);
            if (o.kind == ObservationKind::Request) waiting.erase(*o.request);
        }
        return waiting.empty();
    }
    // An empty result has two sources: a failed walk, which also records a test failure, and a
    // device without FeatureSet, which does not. Callers assert on the result before they index
    // it.
    std::optional<std::vector<EnumeratedFeature>> walk(Device& device) {
        auto walked = run(enumerate_features(device));
        // The error text is built only on failure, since a successful result has no error to read.
        EXPECT_TRUE(walked) << (walked ? "" : debug_text(walked.error()));
        return walked ? *walked : std::nullopt;
    }
};

TEST_F(DeviceTest, HidppTwoDeviceCachesOnlyRoot) {
    open_direct(mouse());
    Device device = open_device();
    EXPECT_EQ(device.protocol_major(), 4);
    EXPECT_EQ(device.protocol_minor(), 2);
    EXPECT_EQ(device.device_index(), kDirect);
    EXPECT_EQ(device.cached_handle_count(), 1u);
    ASSERT_NE(device.feature<feature::Root>(), nullptr);
    // Both accessors hand out the same handle object, not two handles with equal indexes.
    EXPECT_EQ(device.feature<feature::Root>(), device.root());
    EXPECT_EQ(device.root()->feature_index(), 0);
    EXPECT_EQ(device.feature<feature::HiResWheel>(), nullptr);
    // The device does have FeatureSet at index 1, but opening never asks for it; only a walk or an
    // explicit insert adds further handles.
    EXPECT_EQ(device.feature<feature::FeatureSet>(), nullptr);
    ASSERT_EQ(written().size(), 1u);
    // The whole open costs this one request: short report 10, device FF, feature index 00 for
    // Root, then 11, which is function 1 in the high nibble and software id 1 in the low one, and
    // three zero parameters.
    EXPECT_EQ(written()[0], "10 FF 00 11 00 00 00");
}

TEST_F(DeviceTest, HidppOneOnlyAbsentAndSilentDevices) {
    sim::DeviceSpec old = mouse();
    old.hidpp20 = false;
    open_direct(old);
    auto v10 = run(open_hidpp_device(channel, kDirect));
    ASSERT_FALSE(v10);
    EXPECT_EQ(v10.error(), DeviceOpenError(DeviceOpenError::UnsupportedProtocolVersion{}));

    sim::ReceiverSpec bolt;
    sim::SlotSpec slot;
    slot.kind = 2;
    slot.device = mouse();
    // The slot array counts from 0 while device indexes count from 1, so slots[0] answers at index
    // 1 and index 3 would be slots[2].
    bolt.slots[0] = slot;
    open_receiver(bolt);
    auto empty = run(open_hidpp_device(channel, 3));  // slot 3 is empty: error code 8
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), DeviceOpenError(DeviceOpenError::DeviceNotFound{}));
    // The same channel still opens the occupied slot after the failed attempt on the empty one.
    EXPECT_TRUE(run(open_hidpp_device(channel, 1)));

    // The key names the version probe itself: device 1, feature index 0, function 1. With its
    // answers dropped the open ends in a channel timeout, which is kept apart from DeviceNotFound,
    // the result of an explicit error answer.
    node->add_fault({.key = sim::RequestKey::feature(1, 0, 1), .drop = true});
    auto silent = run_to_timeout(open_hidpp_device(channel, 1), 3);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), DeviceOpenError(DeviceOpenError::Channel{HidppError(HidppError::Timeout{})}));
}

TEST_F(DeviceTest, DirectDeviceAnsweringAtIndexZeroOpensAndWalks) {
    sim::DeviceSpec spec = mouse();
    spec.answer_index = 0x00;
    // The product id makes the difference here: the same spec is opened again at the end of the
    // test without it, and there the answers from index 0x00 are not accepted.
    open_direct(spec, {}, kBluetoothMouseProductId);
    Device device = open_device();
    // The device keeps the index it was opened with, although its answers carry 0x00. Later
    // requests are therefore still addressed to 0xFF.
    EXPECT_EQ(device.device_index(), kDirect);
    EXPECT_EQ(device.protocol_major(), 4);
    auto entries = walk(device);
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 7u);
    auto capability = run(call_hires_wheel(device.feature<feature::HiResWheel>()));
    ASSERT_TRUE(capability);
    EXPECT_TRUE(capability->inversion_supported);
    // Errors come from index 0x00 as well.
    auto refused = run(call_feature_function(FeatureHandle(channel, kDirect, 0x30), 0, {}));
    // Index 0x30 lies beyond the seven table rows, so the device answers with an error. That
    // answer must be matched across the two indexes too, or this call would end in a timeout.
    EXPECT_EQ(refused.error(), FeatureError(FeatureError::Feature{FeatureErrorCode::InvalidFeatureIndex}));

    // Behind a receiver index 0x00 is no answer to 0xFF.
    open_direct(spec);
    auto behind_receiver = run_to_timeout(open_hidpp_device(channel, kDirect), 1);
    ASSERT_FALSE(behind_receiver);
    EXPECT_EQ(behind_receiver.error(), DeviceOpenError(DeviceOpenError::Channel{HidppError(HidppError::Timeout{})}));
}

TEST_F(DeviceTest, ForeignRepeatsAndDjReportsBetweenAnswersAreIgnored) {
    sim::ReceiverSpec bolt;
    bolt.slots[0] = sim::SlotSpec{2, true, true, 0, 0x4082, {}, std::nullopt, mouse()};
    open_receiver(bolt);
    // Both kinds of extra traffic are switched on before the open, so that the version probe is
    // covered as well as the walk.
    node->set_foreign_repeats(0x0E);
    node->set_dj_reports(true);
    Device device = open_device(1);
    auto entries = walk(device);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 7u);
    // The vector counts from 0 and feature indexes from 1, hence element 2 carries index 3.
    EXPECT_EQ((*entries)[2], (EnumeratedFeature{3, sim::feature::kHiResWheel, 0, 1}));
    std::size_t foreign = 0;
    // The comparison adds 1 for each foreign observation and 0 for the others.
    for (const auto& o : observer->seen()) foreign += o.kind == ObservationKind::Foreign;
    EXPECT_EQ(foreign, 10u);  // one before each answer: probe, lookup, count, seven entries
}

TEST_F(DeviceTest, InsertReplacesAndHandlesOutliveTheDevice) {
    open_direct(mouse());
    std::shared_ptr<feature::HostsInfo> first;
    std::shared_ptr<feature::HiResWheel> wheel;
    {
        Device device = open_device();
        // The mouse has WirelessDeviceStatus at index 4 and no HostsInfo at all: an insert takes
        // the given index as it is and does not check it with the device.
        first = device.insert_feature<feature::HostsInfo>(4);
        auto second = device.insert_feature<feature::HostsInfo>(5);
        // The cache holds one handle per type, so the second insert takes the place of the first.
        // The first handle stays usable through its own shared pointer, with its old index 4.
        EXPECT_EQ(device.feature<feature::HostsInfo>(), second);
        EXPECT_EQ(first->feature_index(), 4);
        EXPECT_EQ(first->channel(), channel);
        wheel = device.insert_feature(std::make_shared<feature::HiResWheel>(device.channel(), kDirect, 3));
        // Root, HostsInfo and HiResWheel: the replaced HostsInfo handle no longer counts.
        EXPECT_EQ(device.cached_handle_count(), 3u);
    }
    // The device is gone; its handles still talk to the device.
    auto capability = run(call_hires_wheel(wheel));
    ASSERT_TRUE(capability);
    EXPECT_TRUE(capability->inversion_supported);
    // The one listener belongs to the wheel handle, which outlives the device in the outer scope;
    // HostsInfo registers none.
    EXPECT_EQ(channel->listeners()->size(), 1u);
}

TEST_F(DeviceTest, WalkFillsTheCacheAndTraces) {
    // Has to exist before the walk, or the records checked at the end would not be captured.
    LogCapture capture;
    open_direct(mouse());
    Device device = open_device();
    auto entries = walk(device);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 7u);
    EXPECT_EQ((*entries)[0], (EnumeratedFeature{1, 0x0001, 0, 1}));
    EXPECT_EQ((*entries)[4], (EnumeratedFeature{5, 0x1E00, 0x80, 0}));
    ASSERT_NE(device.feature<feature::FeatureSet>(), nullptr);
    EXPECT_EQ(device.feature<feature::FeatureSet>()->feature_index(), 1);
    EXPECT_EQ(device.feature<feature::DeviceInformation>()->feature_index(), 2);
    EXPECT_EQ(device.feature<feature::HiResWheel>()->feature_index(), 3);
    EXPECT_NE(device.feature<feature::WirelessDeviceStatus>(), nullptr);
    EXPECT_EQ(device.feature<feature::ExtendedAdjustableDpi>()->feature_index(), 6);
    EXPECT_EQ(device.feature<feature::HapticFeedback>()->feature_index(), 7);
    EXPECT_EQ(device.cached_handle_count(), 7u);  // Root, FeatureSet and five from the table
    EXPECT_EQ(channel->listeners()->size(), 3u);   // wheel, wireless status, extended DPI
    auto header = capture.find("enumerating feature table", "hidpp::device");
    ASSERT_EQ(header.size(), 1u);
    // The device index is logged in decimal, so 0xFF reads "255", while feature ids are logged as
    // four hex digits.
    EXPECT_EQ(*header[0].field("index"), "255");
    EXPECT_EQ(*header[0].field("count"), "7");
    auto rows = capture.find("feature", "hidpp::device");
    // There is a row for each table entry, including 0x1E00, for which no handle is made. Seven
    // rows and seven cached handles agree by coincidence: the cache lacks 0x1E00 but has Root.
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(*rows[2].field("slot"), "3");
    EXPECT_EQ(*rows[2].field("id"), "0x2121");
    EXPECT_EQ(*rows[2].field("version"), "1");
}

// Walks a two-row device per case and tells from the cache size whether the second feature got a
// handle. Root and FeatureSet always make 2, so a supported version gives 3. For 0x1815, version 1
// gives 2 and versions 2 and 3 give 3, which shows that the limit is a minimum and not an exact
// match.
TEST_F(DeviceTest, VersionGating) {
    struct Case {
        std::uint16_t id;
        std::uint8_t version;
        bool handle;
    };
    const std::vector<Case> cases{{0x1815, 1, false}, {0x1815, 2, true}, {0x1815, 3, true}, {0x1982, 2, false},
                                  {0x1982, 3, true},  {0x8310, 1, false}, {0x8310, 2, true}, {0x4531, 0, false},
                                  {0x4531, 1, true},  {0x8040, 0, false}, {0x8090, 0, false}, {0x8300, 0, false},
                                  {0x8300, 1, true},  {0x1B03, 9, false}};
    for (const auto& c : cases) {
        sim::DeviceSpec spec;
        // FeatureSet is needed in every case, because without it the walk finds no table and the
        // tested feature would never be reached.
        spec.features = {{sim::feature::kFeatureSet, 0, 0}, {c.id, 0, c.version}};
        open_direct(spec);
        Device device = open_device();
        ASSERT_TRUE(walk(device));
        EXPECT_EQ(device.cached_handle_count(), c.handle ? 3u : 2u) << std::hex << c.id << " v" << int{c.version};
        channel.reset();
    }
}

TEST_F(DeviceTest, WalkWithoutFeatureSetAndOnErrorAnswers) {
    sim::DeviceSpec bare;
    // With no FeatureSet row there is no table to read. The walk then succeeds with an empty
    // optional, so callers can tell this device from one whose walk failed.
    bare.features = {{sim::feature::kHiResWheel, 0, 0}};
    open_direct(bare);
    Device device = open_device();
    auto none = run(enumerate_features(device));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    open_direct(mouse());
    Device refused = open_device();
    // Matches one read only: FeatureSet at index 1, function 1, with entry number 3 as the first
    // parameter. Entries 1 and 2 are answered normally.
    node->add_fault({.key = sim::RequestKey::feature(kDirect, 1, 1, std::array<std::uint8_t, 3>{3, 0, 0}),
                     .error_code = 2});
    auto walked = run(enumerate_features(refused));
    ASSERT_FALSE(walked);
    // Error code 2 in the answer arrives as InvalidArgument and ends the walk, unlike the timeouts
    // and channel errors in the tests below, which are asked again.
    EXPECT_EQ(walked.error(), FeatureError(FeatureError::Feature{FeatureErrorCode::InvalidArgument}));
    EXPECT_NE(refused.feature<feature::DeviceInformation>(), nullptr);  // entries before the error stay
    // The wheel is entry 3, the refused one, so its handle was never made.
    EXPECT_EQ(refused.feature<feature::HiResWheel>(), nullptr);
}

// Runs ready handlers until `done` holds at an idle point (replies come from the reader thread).
void drive_until(asio::io_context& ctx, const std::function<bool()>& done) {
    // The condition is tested before any handler runs and again after each round. The loop has no
    // limit of its own, so the condition must be one that the handlers or the reader thread can
    // bring about.
    while (!done()) {
        // A context that has run out of work counts as stopped, and poll would return at once
        // without this restart.
        ctx.restart();
        ctx.poll();
        // Gives the reader thread a chance to post the reply being waited for.
        std::this_thread::yield();
    }
}

TEST_F(DeviceTest, WalkReasksAnEntryThatTimesOut) {
    LogCapture capture;
    open_direct(mouse());
    Device device = open_device();
    const auto entry2 = sim::RequestKey::feature(kDirect, 1, 1, std::array<std::uint8_t, 3>{2, 0, 0});
    // Only the first read of entry 2 loses its answer; the re-ask is answered.
    node->add_fault({.key = entry2, .times = 1, .drop = true});
    // Spawned instead of run to its end, because the test has to move the clock between the steps
    // of the walk.
    auto out = spawn(enumerate_features(device));
    // Probe, FeatureSet lookup, count, entry 1, entry 2: then the request and the 700 ms race wait.
    drive_until(ctx, [&] { return node->requests().size() >= 5 && clock.sleeper_count() >= 2; });
    clock.advance(kFeatureEntryReadTimeout);
    drive_until(ctx, [&] {
        // The log record alone is not enough: the pause must already be waiting on the clock, or
        // the next advance would pass before it began and the walk would never wake.
        return !capture.find("feature-table read timed out — re-asking").empty() && clock.sleeper_count() >= 1;
    });
    EXPECT_EQ(node->requests().size(), 5u);  // nothing re-asked before the pause
    clock.advance(kFeatureEntryRetryDelay);
    // The re-ask takes over the late reply owed to the abandoned read, so the next read waits
    // for that window to close: let time run until the walk ends, but only while no request
    // waits for a reply the reader thread has yet to deliver.
    drive_until(ctx, [&] {
        // Small steps let each wait expire in turn. Advancing while a request is open could time
        // out a read that the simulated device has already answered.
        if (!out->has_value() && channel_idle() && clock.sleeper_count() > 0) clock.advance(50ms);
        return out->has_value();
    });
    // The result sits in an optional behind a pointer, so two dereferences reach it; the walk's
    // own optional list is one level further in.
    ASSERT_TRUE(**out);
    EXPECT_EQ((**out)->value().size(), 7u);
    auto retry = capture.find("feature-table read timed out — re-asking", "hidpp::device");
    ASSERT_GE(retry.size(), 1u);
    EXPECT_EQ(*retry[0].field("slot"), "2");
    EXPECT_EQ(*retry[0].field("attempt"), "1");
    // Requests count from 0: 0 to 3 are probe, lookup, count and entry 1, so 4 is the first read
    // of entry 2 and 5 is its repeat.
    EXPECT_EQ(written()[5], written()[4]);  // the same read asked again
}

TEST_F(DeviceTest, WalkFailsWithTimeoutAfterFourAttempts) {
    LogCapture capture;
    open_direct(mouse());
    Device device = open_device();
    // With no repeat count the fault holds for all reads of entry 2, so no attempt can succeed.
    node->add_fault({.key = sim::RequestKey::feature(kDirect, 1, 1, std::array<std::uint8_t, 3>{2, 0, 0}), .drop = true});
    auto out = spawn(enumerate_features(device));
    for (std::size_t attempt = 1; attempt <= 4; ++attempt) {
        // Four requests precede entry 2, so attempt 1 is the fifth request and attempt 4 the
        // eighth. Two sleepers mean that both the request's own timeout and the walk's shorter
        // wait are running before the clock moves.
        drive_until(ctx, [&] { return node->requests().size() >= 4 + attempt && clock.sleeper_count() >= 2; });
        clock.advance(kFeatureEntryReadTimeout);
        // The fourth timeout is final: no pause follows it, so waiting for one would not end.
        if (attempt == 4) break;
        drive_until(ctx, [&] {
            // Comparing with the attempt number waits for this round's record; a mere check for
            // any record would already hold from the round before.
            return capture.find("feature-table read timed out — re-asking").size() == attempt &&
                   clock.sleeper_count() >= 1;
        });
        clock.advance(kFeatureEntryRetryDelay);
    }
    run_until([&] { return out->has_value(); });
    ASSERT_FALSE(**out);
    EXPECT_EQ((**out).error(), FeatureError(FeatureError::Channel{HidppError(HidppError::Timeout{})}));
    EXPECT_EQ(node->requests().size(), 8u);
    // One record per timed-out attempt, including the last, which is logged although nothing is
    // asked after it.
    EXPECT_EQ(capture.find("feature-table read timed out — re-asking").size(), 4u);
}

TEST_F(DeviceTest, WalkReasksAfterAChannelErrorAndKeepsItsLastOne) {
    open_direct(mouse());
    Device device = open_device();
    // Every write of entry 2 fails: four attempts, 120 ms apart, then that error.
    node->add_fault({.key = sim::RequestKey::feature(kDirect, 1, 1, std::array<std::uint8_t, 3>{2, 0, 0}),
                     .fail_write = platform::kIOReturnError});
    auto out = spawn(enumerate_features(device));
    // Four attempts have only three pauses between them, so the clock is moved three times and the
    // fourth failure ends the walk.
    for (std::size_t attempt = 1; attempt < 4; ++attempt) {
        // The failed write settles inside the context: once idle, only the 120 ms pause waits.
        drive_until(ctx, [&] { return node->requests().size() >= 4 + attempt && clock.sleeper_count() == 1; });
        clock.advance(kFeatureEntryRetryDelay);
    }
    run_until([&] { return out->has_value(); });
    ASSERT_FALSE(**out);
    const auto* channel_error = std::get_if<FeatureError::Channel>(&(**out).error().value);
    ASSERT_NE(channel_error, nullptr);
    // A refused write surfaces as Implementation and not as Timeout: the walk reports the error of
    // the attempts themselves.
    EXPECT_TRUE(channel_error->error.is<HidppError::Implementation>());
    EXPECT_EQ(node->requests().size(), 8u);
}

TEST_F(DeviceTest, DirectDeviceWirelessStatusReachesTheSubscriber) {
    open_direct(mouse());
    Device device = open_device();
    // The walk creates the status handle and with it the listener; before it the cache holds only
    // Root.
    ASSERT_TRUE(walk(device));
    auto status = device.feature<feature::WirelessDeviceStatus>();
    ASSERT_NE(status, nullptr);
    // The subscription has to precede the notification, since a subscriber gets only what is
    // published after it joined.
    auto rx = status->subscribe();
    ASSERT_TRUE(node->wireless_status(kDirect, 1, 0, 0));
    auto got = rx.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(fmt::format("{:?}", *got),
              "WirelessDeviceStatusBroadcast { status: Reconnection, request: NoRequest, reason: Unknown }");
}

TEST_F(DeviceTest, ExtendedDpiReads) {
    sim::DeviceSpec spec = mouse();
    spec.extended_dpi.dpi_x = 800;
    spec.extended_dpi.extra_x = 800;
    spec.extended_dpi.lod = 2;
    spec.extended_dpi.caps = {100, 0xE032, 4000, 0xE064, 8000};
    open_direct(spec);
    // Built straight on the channel without opening a device or walking, so index 6 rests on the
    // row order in mouse().
    auto dpi = std::make_shared<const feature::ExtendedAdjustableDpi>(channel, kDirect, 6);
    auto long_reply = run(read_extended_dpi(dpi, 0));
    ASSERT_TRUE(long_reply);
    EXPECT_EQ(*long_reply, (ExtendedDpiParameters{800, 800, 0, 0, 0, 2}));
    // 51 is function 5 with software id 1; the capability request further down is function 2,
    // hence 21.
    EXPECT_EQ(written().back(), "10 FF 06 51 00 00 00");

    // Changes the model while the channel stays open, so the next read sees the new value. A lod
    // of 4 makes the whole reply unsupported, even though its DPI values are fine.
    node->with_device(kDirect, [](sim::DeviceModel& m) { m.spec().extended_dpi.lod = 4; });
    auto bad_lod = run(read_extended_dpi(dpi, 0));
    ASSERT_FALSE(bad_lod);
    EXPECT_EQ(bad_lod.error(), FeatureError(FeatureError::UnsupportedResponse{}));

    node->with_device(kDirect, [](sim::DeviceModel& m) { m.spec().extended_dpi.dpi_x = 1600; });
    // The lod of 4 is still set, but a short answer has just three parameter bytes and ends after
    // the first DPI value. Fields past the end read as 0, so the lod cannot be rejected and the
    // result is 1600 followed by zeros.
    node->add_fault({.key = sim::RequestKey::feature(kDirect, 6, 5), .times = 1, .form = sim::AnswerForm::Short});
    auto short_reply = run(read_extended_dpi(dpi, 0));
    ASSERT_TRUE(short_reply);
    EXPECT_EQ(*short_reply, (ExtendedDpiParameters{1600, 0, 0, 0, 0, 0}));

    auto caps = run(read_extended_dpi_caps(dpi, 0));
    ASSERT_TRUE(caps);
    // A value such as 0xE032 is a step between its neighbours: 0xE032 minus 0xE000 is 0x32, or 50,
    // giving 100 to 4000 by 50. 0xE064 gives a step of 100 from 4000 to 8000. The 4000 closes the
    // first range and opens the second.
    EXPECT_EQ(*caps, (std::vector<DpiListEntry>{{DpiListEntry::Range{100, 4000, 50}},
                                                 {DpiListEntry::Range{4000, 8000, 100}}}));
    EXPECT_EQ(written().back(), "10 FF 06 21 00 00 00");

    // The answer names page 9 where page 0 was asked. Such a mismatch is refused, so that values
    // of another page cannot enter the list.
    node->add_fault({.key = sim::RequestKey::feature(kDirect, 6, 2), .times = 1, .page = 9});
    auto no_echo = run(read_extended_dpi_caps(dpi, 0));
    ASSERT_FALSE(no_echo);
    EXPECT_EQ(no_echo.error(), FeatureError(FeatureError::UnsupportedResponse{}));
}

TEST_F(DeviceTest, ExtendedDpiListOverSeveralPages) {
    sim::DeviceSpec spec = mouse();
    // 8 entries = 16 bytes: the end pair falls on the second page.
    spec.extended_dpi.caps = {400, 800, 1200, 1600, 2000, 2400, 2800, 3200};
    open_direct(spec);
    auto dpi = std::make_shared<const feature::ExtendedAdjustableDpi>(channel, kDirect, 6);
    auto caps = run(read_extended_dpi_caps(dpi, 0));
    ASSERT_TRUE(caps) << debug_text(caps.error());
    EXPECT_EQ(caps->size(), 8u);
    // The last byte is the page number. The final request asks for page 1, so the reader went on
    // past a full first page and stopped once the end pair arrived, which is not counted among the
    // eight entries.
    EXPECT_EQ(written().back(), "10 FF 06 21 00 00 01");
}

TEST_F(DeviceTest, WheelCapabilityAndHaptics) {
    sim::DeviceSpec spec = mouse();
    // 0x08 comes back as the multiplier, and the two bits set in 0x0C become the two true flags;
    // 0x02 and 0x07 are passed on unchanged.
    spec.hires_wheel = {0x08, 0x0C, 0x02, 0x07};
    open_direct(spec);
    auto wheel = std::make_shared<const feature::HiResWheel>(channel, kDirect, 3);
    EXPECT_EQ(*run(call_hires_wheel(wheel)), (HiResWheelCapability{true, true, 0x08, 0x02, 0x07}));
    node->add_fault({.key = sim::RequestKey::feature(kDirect, 3, 0), .times = 1, .form = sim::AnswerForm::Short});
    // The short answer carries only the first three bytes, so the fourth value falls back to 0 and
    // the call still succeeds.
    EXPECT_EQ(*run(call_hires_wheel(wheel)), (HiResWheelCapability{true, true, 0x08, 0x02, 0}));

    auto haptic = std::make_shared<const feature::HapticFeedback>(channel, kDirect, 7);
    auto played = run(play_haptic_feedback(haptic, 0x0B));
    ASSERT_TRUE(played);
    // The answer repeats the requested waveform number in its first parameter, the same place it
    // has in the request.
    EXPECT_EQ(played->param(0), 0x0B);
    EXPECT_EQ(written().back(), "10 FF 07 41 0B 00 00");
}

}  // namespace
}  // namespace quilmet::hidpp::test
