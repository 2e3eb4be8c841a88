// The node around a model: fault switches, the request log, notifications and disconnects.

#include <gtest/gtest.h>

#include <chrono>

#include "hidpp_test_support.hpp"

namespace quilmet::platform::sim::hidpp {
namespace {

using namespace std::chrono_literals;
using test::hex;
using test::long_report;
using test::show;
using Reports = std::vector<std::string>;

// Requests and notifications below address features by their place in this list. Root takes index
// 0, so kFeatureSet is 1, kUnifiedBattery 2, kReprogControls5 3, kHiResWheel 4 and
// kWirelessDeviceStatus 5. Inserting or moving an entry shifts the third byte of the expected
// reports, and index 9 must stay unused for the error cases.
DeviceSpec mouse() {
    DeviceSpec d;
    d.features = {{feature::kFeatureSet, 0, 0},
                  {feature::kUnifiedBattery, 0, 3},
                  {feature::kReprogControls5, 0, 6},
                  {feature::kHiResWheel, 0, 1},
                  {feature::kWirelessDeviceStatus, 0, 0}};
    // The 80 percent comes back as 0x50, which gives the "50 04 00" in the battery answers.
    d.unified_battery = {80, 0x04, 0};
    return d;
}

// Only slots[0] is filled, and it answers as device index 1. Tests rely on indices 2 and 4 having
// no device behind them.
ReceiverSpec receiver() {
    ReceiverSpec r;
    r.uid.assign(16, 'U');
    // 0xB034 travels low byte first, so connection reports and register 0xB5 answers show it as
    // "34 B0".
    r.slots[0] = SlotSpec{2, true, true, 1, 0xB034, {}, std::nullopt, mouse()};
    return r;
}

const Bytes kPing = hex("10 FF 00 1A 00 00 5A");   // Root ping, software id 10
const Bytes kBattery = hex("10 FF 02 13 00 00 00"); // UnifiedBattery fn 1, software id 3
const Bytes kRead83 = hex("10 FF 83 B5 51 00 00");

// One fault, the request that should meet it, and the reports expected before and after the clock
// moves.
struct FaultRow {
    const char* what;
    // False sends the request to a directly attached mouse, true to the receiver; both are
    // addressed as 0xFF.
    bool on_receiver;
    Fault fault;
    Bytes request;
    Reports now;
    Reports later;  // after 6 s
    // Only a fault that fails the write itself changes this. A dropped answer still leaves the
    // write successful.
    IOReturn write = kIOReturnSuccess;
};

TEST(HidppSimNodeFaults, EachSwitchShapesTheAnswer) {
    // A feature key names device index, feature index and function, but no software id. The
    // request byte 1A splits into function 1 and software id A, and only the 1 has to match.
    const auto ping_key = RequestKey::feature(0xFF, 0x00, 1);
    const auto battery_key = RequestKey::feature(0xFF, 0x02, 1);
    // A register key can also pin the three parameters, so this one matches a read of page 0x51
    // and not one of 0x52.
    const auto info_key = RequestKey::reg(0xFF, kReadLong, 0xB5, std::array<std::uint8_t, 3>{0x51, 0, 0});
    // Unless a row says otherwise, the ping answer is "10 FF 00 1A 04 05 5A", with the request's
    // last byte echoed. Flipping inverts each parameter bit (04 becomes FB, 05 becomes FA, 5A
    // becomes A5) and leaves the header alone; truncation cuts the seven bytes to five. Feature
    // errors put FF in the feature index place and then repeat the request's index and function
    // byte, while register errors use 8F.
    const FaultRow rows[] = {
        {"drop", false, Fault{.key = ping_key, .drop = true}, kPing, {}, {}},
        {"delay past a 5 s deadline", false, Fault{.key = ping_key, .delay = 5500ms}, kPing, {}, {"10 FF 00 1A 04 05 5A"}},
        {"duplicate", false, Fault{.key = ping_key, .duplicate = true}, kPing,
         {"10 FF 00 1A 04 05 5A", "10 FF 00 1A 04 05 5A"}, {}},
        {"wrong software id", false, Fault{.key = ping_key, .software_id = 0x0B}, kPing, {"10 FF 00 1B 04 05 5A"}, {}},
        {"wrong device index", false, Fault{.key = ping_key, .device_index = 0x01}, kPing, {"10 01 00 1A 04 05 5A"}, {}},
        {"other form", false, Fault{.key = ping_key, .form = AnswerForm::Other}, kPing,
         {show(long_report("FF 00 1A", "04 05 5A"))}, {}},
        {"truncated", false, Fault{.key = ping_key, .corrupt = Corruption::Truncate}, kPing, {"10 FF 00 1A 04"}, {}},
        {"bad report id", false, Fault{.key = ping_key, .corrupt = Corruption::BadReportId}, kPing,
         {"12 FF 00 1A 04 05 5A"}, {}},
        {"flipped parameters", false, Fault{.key = ping_key, .corrupt = Corruption::FlipParams}, kPing,
         {"10 FF 00 1A FB FA A5"}, {}},
        {"2.0 error code 0", false, Fault{.key = battery_key, .error_code = 0}, kBattery, {show(long_report("FF FF 02", "13 00"))}, {}},
        {"2.0 error code 0xFF", false, Fault{.key = battery_key, .error_code = 0xFF}, kBattery, {show(long_report("FF FF 02", "13 FF"))}, {}},
        {"fail the write", false, Fault{.key = ping_key, .fail_write = kIOReturnError}, kPing, {}, {}, kIOReturnError},
        {"1.0 error code 12", true, Fault{.key = info_key, .error_code = 12}, kRead83, {"10 FF 8F 83 B5 0C 00"}, {}},
        {"other page", true, Fault{.key = info_key, .page = 0x52}, kRead83,
         {show(long_report("FF 83 B5", "52 22 34 B0 01 00 00 00"))}, {}},
        {"short form of a long register", true, Fault{.key = info_key, .form = AnswerForm::Short}, kRead83,
         {"10 FF 83 B5 51 22 34"}, {}},
        {"params must match the key", true,
         Fault{.key = RequestKey::reg(0xFF, kReadLong, 0xB5, std::array<std::uint8_t, 3>{0x52, 0, 0}), .drop = true},
         kRead83, {show(long_report("FF 83 B5", "51 22 34 B0 01 00 00 00"))}, {}},
    };
    for (const auto& row : rows) {
        // A fresh clock and fresh nodes for each row keep one row's fault or queued reports out of
        // the next.
        test::NodeFixture fx;
        auto rx = std::make_shared<SimNode>(receiver(), fx.clock);
        DeviceSpec direct_spec = mouse();
        auto direct = std::make_shared<SimNode>(direct_spec, fx.clock);
        SimNode& node = row.on_receiver ? *rx : *direct;
        node.add_fault(row.fault);
        EXPECT_EQ(node.write(row.request), row.write) << row.what;
        EXPECT_EQ(test::show_all(node.take_output()), row.now) << row.what;
        // Six seconds is past the 5500 ms delay, so the late answer must appear now. For the other
        // rows this step proves that nothing more trickles out.
        fx.clock->advance(6s);
        node.deliver_due();
        EXPECT_EQ(test::show_all(node.take_output()), row.later) << row.what;
    }
}

// The three pings carry software ids 1, 2 and 3. The first two use up the fault's count although
// their ids differ, and each error repeats its own request's id (11, then 12). The third gets a
// normal answer.
TEST(HidppSimNodeFaults, CountedFaultsRunOutAndMatchAnySoftwareId) {
    test::NodeFixture fx;
    SimNode node(mouse(), fx.clock);
    node.add_fault(Fault{.key = RequestKey::feature(0xFF, 0x00, 1), .times = 2, .error_code = 9});
    EXPECT_EQ(test::NodeFixture::exchange(node, hex("10 FF 00 11 00 00 01")), Reports{show(long_report("FF FF 00", "11 09"))});
    EXPECT_EQ(test::NodeFixture::exchange(node, hex("10 FF 00 12 00 00 02")), Reports{show(long_report("FF FF 00", "12 09"))});
    EXPECT_EQ(test::NodeFixture::exchange(node, hex("10 FF 00 13 00 00 03")), Reports{"10 FF 00 13 04 05 03"});
}

TEST(HidppSimNodeFaults, ErrorOnASilentSlotStillAnswersAndTriggerFaultsLeaveTheAnnouncements) {
    test::NodeFixture fx;
    auto spec = receiver();
    // Slot 4 is empty and would stay silent under this setting, so the reply to the ping can only
    // come from the fault.
    spec.offline_answer = OfflineAnswer::Silence;
    SimNode node(spec, fx.clock);
    node.add_fault(Fault{.key = RequestKey::feature(0x04, 0x00, 1), .error_code = 9});
    // The error takes the 8F register form even though a feature was asked for: 00 1A repeats the
    // request and 09 is the code.
    EXPECT_EQ(test::NodeFixture::exchange(node, hex("10 04 00 1A 00 00 5A")), Reports{"10 04 8F 00 1A 09 00"});

    // A late trigger ack: the announcements still come at their own times.
    node.add_fault(Fault{.key = RequestKey::reg(0xFF, kWriteShort, 0x02), .times = 1, .delay = 1s});
    // Nothing arrives at once, because the acknowledgement is held for 1 s and the announcement
    // has its own delay.
    EXPECT_TRUE(test::NodeFixture::exchange(node, hex("10 FF 80 02 02 00 00")).empty());
    // At 100 ms the filled slot is announced, ahead of the acknowledgement that set it off.
    fx.clock->advance(100ms);
    node.deliver_due();
    EXPECT_EQ(test::show_all(node.take_output()), Reports{"10 01 41 10 22 34 B0"});
    // 100 ms plus 900 ms reaches the 1 s delay exactly, so a report due at the current instant
    // counts as due.
    fx.clock->advance(900ms);
    node.deliver_due();
    EXPECT_EQ(test::show_all(node.take_output()), Reports{"10 FF 80 02 00 00 00"});
}

TEST(HidppSimNode, NodeWideWriteFailureAndDisconnectAfterN) {
    test::NodeFixture fx;
    SimNode node(mouse(), fx.clock);
    int disconnects = 0;
    node.set_disconnect_handler([&] { ++disconnects; });
    node.set_write_failure(kIOReturnNotPermitted);
    EXPECT_EQ(node.write(kPing), kIOReturnNotPermitted);
    node.set_write_failure(std::nullopt);

    // The count starts here, after the refused write above, so the ping is request one and the
    // battery read is request two.
    node.disconnect_after(2);
    EXPECT_EQ(test::NodeFixture::exchange(node, kPing).size(), 1u);
    EXPECT_FALSE(node.disconnected());
    // The second request is still answered, then the node goes.
    EXPECT_EQ(test::NodeFixture::exchange(node, kBattery), Reports{"10 FF 02 13 50 04 00"});
    EXPECT_TRUE(node.disconnected());
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(node.write(kPing), kIOReturnBadArgument);
    EXPECT_TRUE(node.take_output().empty());
    node.battery_event(0xFF, 10, 1, 0);  // a gone node sends nothing
    EXPECT_TRUE(node.take_output().empty());
}

TEST(HidppSimNode, RequestLogKeepsEveryWriteWithItsTime) {
    test::NodeFixture fx;
    SimNode node(receiver(), fx.clock);
    const auto t0 = fx.clock->now();
    node.write(kRead83);
    fx.clock->advance(250ms);
    node.write(hex("10 FF 81"));  // malformed, logged anyway
    auto log = node.requests();
    // Stops the test on a wrong size, since the lines below index into the log.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].at, t0);
    EXPECT_EQ(log[0].bytes, kRead83);
    EXPECT_EQ(log[1].at, t0 + 250ms);
    node.clear_requests();
    EXPECT_TRUE(node.requests().empty());
}

TEST(HidppSimNode, RequestLogKeepsOnlyTheNewestWithinItsBound) {
    test::NodeFixture fx;
    SimNode node(receiver(), fx.clock);
    // Not HID++ (report 0x05, to no slot): logged, never answered.
    auto numbered = [](std::size_t n) {
        // Splits the number over two bytes, so 258 becomes 01 02 and entries stay distinct beyond
        // 255.
        return Bytes{0x05, 0x07, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    };
    // Three writes too many push out numbers 0, 1 and 2, which leaves number 3 as the oldest
    // entry.
    const std::size_t written = kRequestLogLimit + 3;
    for (std::size_t n = 0; n < written; ++n) node.write(numbered(n));
    const auto log = node.requests();
    ASSERT_EQ(log.size(), kRequestLogLimit);
    EXPECT_EQ(log.front().bytes, numbered(3));
    EXPECT_EQ(log.back().bytes, numbered(written - 1));
}

// The fourth byte of a feature notification holds the event in its high half and software id 0 in
// its low half, which sets it apart from answers to requests that carry a nonzero id.
TEST(HidppSimNode, NotificationsCarrySoftwareIdZero) {
    test::NodeFixture fx;
    SimNode rx(receiver(), fx.clock);
    EXPECT_TRUE(rx.wireless_status(1, 1, 1, 1));
    EXPECT_TRUE(rx.battery_event(1, 55, 0x02, 1));
    EXPECT_TRUE(rx.wheel_movement(1, true, 5, 258));
    EXPECT_TRUE(rx.diverted_buttons(1, {0x00C3, 0x0053, 0, 0}));
    EXPECT_TRUE(rx.host_switch_press(1, 1));
    EXPECT_TRUE(rx.connection(1));
    // Reports must come out in call order. 55 percent is 0x37; the wheel's true and 5 share the
    // byte 15, and its 258 is sent high byte first as 01 02. The host switch press uses the same
    // feature index 3 as the diverted buttons, with control 00D2.
    EXPECT_EQ(test::show_all(rx.take_output()), (Reports{
        "10 01 05 00 01 01 01",
        "10 01 02 00 37 02 01",
        "10 01 04 00 15 01 02",
        show(long_report("01 03 00", "00 C3 00 53")),
        show(long_report("01 03 00", "00 D2")),
        "10 01 41 10 22 34 B0",
    }));
    // No such device or feature: nothing is sent.
    EXPECT_FALSE(rx.battery_event(2, 1, 1, 0));
    // The device exists here, but its feature list has no kGestures2 and so no index to send from.
    EXPECT_FALSE(rx.notify(1, feature::kGestures2, 0, {}));
    EXPECT_FALSE(rx.connection(4));
    rx.emit(hex("10 FF 4A 01 00 00 00"), 2s);
    EXPECT_TRUE(rx.take_output().empty());
    fx.clock->advance(2s);
    rx.deliver_due();
    EXPECT_EQ(test::show_all(rx.take_output()), Reports{"10 FF 4A 01 00 00 00"});
}

TEST(HidppSimNode, ForeignRepeatsAndDjReportsSurroundTheAnswers) {
    test::NodeFixture fx;
    SimNode rx(receiver(), fx.clock);
    // A repeat is the same answer with only the software id replaced, so 13 is followed by 1E.
    rx.set_foreign_repeats(0x0E);
    rx.set_dj_reports(true);
    const std::string dj = "20 01 02 00 00 00 00 00 00 00 00 00 00 00 00";
    // The DJ report comes before the answer and names the answering device in its second byte: 01
    // here, FF for the receiver's own register below.
    EXPECT_EQ(test::NodeFixture::exchange(rx, hex("10 01 02 13 00 00 00")),
              (Reports{dj, "10 01 02 13 50 04 00", "10 01 02 1E 50 04 00"}));
    // Error frames and register answers are not repeated.
    EXPECT_EQ(test::NodeFixture::exchange(rx, hex("10 01 09 13 00 00 00")),
              (Reports{dj, show(long_report("01 FF 09", "13 06"))}));
    EXPECT_EQ(test::NodeFixture::exchange(rx, hex("10 FF 81 02 00 00 00")),
              (Reports{"20 FF 02 00 00 00 00 00 00 00 00 00 00 00 00", "10 FF 81 02 00 01 00"}));
    rx.set_foreign_repeats(std::nullopt);
    rx.set_dj_reports(false);
    EXPECT_EQ(test::NodeFixture::exchange(rx, hex("10 01 02 13 00 00 00")), Reports{"10 01 02 13 50 04 00"});
}

TEST(HidppSimNode, DirectDeviceCanAnswerAtItsOwnIndexAndSendShortErrors) {
    test::NodeFixture fx;
    auto spec = mouse();
    // Requests still go to 0xFF; only the index in the replies changes.
    spec.answer_index = 0x00;
    spec.error_form = Form::Short;
    SimNode node(spec, fx.clock);
    EXPECT_EQ(test::NodeFixture::exchange(node, kBattery), Reports{"10 00 02 13 50 04 00"});
    EXPECT_EQ(test::NodeFixture::exchange(node, hex("10 FF 09 13 00 00 00")), Reports{"10 00 FF 09 13 06 00"});
    // The key matches the index in the request, so it needs FF although the answer comes from 00.
    node.add_fault({.key = RequestKey::feature(0xFF, 0x02, 1), .times = 1, .error_code = 4});
    EXPECT_EQ(test::NodeFixture::exchange(node, kBattery), Reports{"10 00 FF 02 13 04 00"});
}

TEST(HidppSimNode, DeviceStateChangesShowInLaterAnswers) {
    test::NodeFixture fx;
    SimNode rx(receiver(), fx.clock);
    // The edit reaches the live model, so the next read gives 05 while the untouched 04 stays.
    EXPECT_TRUE(rx.with_device(1, [](DeviceModel& d) { d.spec().unified_battery.percent = 5; }));
    EXPECT_FALSE(rx.with_device(2, [](DeviceModel&) {}));
    EXPECT_EQ(test::NodeFixture::exchange(rx, hex("10 01 02 13 00 00 00")), Reports{"10 01 02 13 05 04 00"});
}

}  // namespace
}  // namespace quilmet::platform::sim::hidpp
