/*
 * Checks the battery code along the path a reading takes: choosing a feature from the device's
 * list, decoding its reply, and merging the outcome with the previous reading. These rules are
 * tested as pure functions with tables of cases, each carrying a text that is printed on failure.
 * The last test runs the whole read against a simulated device and counts the requests it sends.
 */
#include "quilmet/device/inventory/battery.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "sim_device.hpp"

namespace quilmet::device {
namespace {

using core::hid::BatteryInfo;
using core::hid::BatteryLevel;
using core::hid::BatteryStatus;
using hid::BatteryFeatureKind;
using Kind = hid::BatteryFeatureKind::Kind;

// The order of preference is Unified (0x1004), Legacy (0x1000), Voltage (0x1001), Adc (0x1F20),
// whatever their order in the list. In the first case Unified comes last and still wins, with
// index 3. Within one kind the lowest index is taken.
TEST(BatteryFeatureChoice, PriorityThenLowestIndexWithinTheFirst255Entries) {
    struct Case {
        const char* what;
        std::vector<std::uint16_t> ids;  // entry i is index i + 1
        std::optional<BatteryFeatureKind> kind;
    };
    // The filler id is no battery feature. Position 254 is index 255, the last that fits in a
    // byte; position 255 would be index 256, so the feature there must be passed over and not wrap
    // to 0.
    std::vector<std::uint16_t> long_list(300, 0x0003);
    auto at_255 = long_list;
    at_255[254] = 0x1004;
    auto at_256 = long_list;
    at_256[255] = 0x1004;
    const Case cases[] = {
        {"unified wins", {0x1000, 0x1001, 0x1004}, BatteryFeatureKind{Kind::Unified, 3}},
        {"legacy before voltage", {0x0001, 0x0003, 0x1001, 0x0005, 0x2201, 0x1B04, 0x1000},
         BatteryFeatureKind{Kind::Legacy, 7}},
        {"voltage before adc", {0x1F20, 0x1001}, BatteryFeatureKind{Kind::Voltage, 2}},
        {"adc only", {0x0001, 0x1F20}, BatteryFeatureKind{Kind::Adc, 2}},
        {"the first of one kind", {0x1000, 0x0003, 0x1000}, BatteryFeatureKind{Kind::Legacy, 1}},
        {"none", {0x0001, 0x0003, 0x1D4B}, std::nullopt},
        {"empty", {}, std::nullopt},
        {"index 255 still counts", at_255, BatteryFeatureKind{Kind::Unified, 255}},
        {"beyond 255 is not looked at", at_256, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_battery_feature(c.ids), c.kind) << c.what;
}

// Here a repeated id takes its last index, unlike the battery choice above, which takes the first:
// 0x1D4B sits at 2 and 5 and gives 5, while 0x1004 gives 3 and 0x1F20 gives 6.
TEST(EventFeatureIndices, TheLastOccurrenceWins) {
    const std::vector<std::uint16_t> ids{0x0001, 0x1D4B, 0x1004, 0x0003, 0x1D4B, 0x1F20};
    EXPECT_EQ(collect_event_feature_indices(ids), (hid::EventFeatureIndices{5, 3, 6}));
    EXPECT_EQ(collect_event_feature_indices({}), hid::EventFeatureIndices{});
    // Position 255 is index 256, which no byte can hold, so the result equals the one for an empty
    // list.
    std::vector<std::uint16_t> long_list(256, 0x0003);
    long_list[255] = 0x1D4B;
    EXPECT_EQ(collect_event_feature_indices(long_list), hid::EventFeatureIndices{});
}

TEST(BatteryVoltage, CurveRoundedHalfUp) {
    const std::pair<std::uint16_t, std::uint8_t> cases[] = {
        {0, 0},     {3499, 0},  {3500, 0},  {3519, 0},  {3520, 1},  {3579, 2},  {3600, 3},  {3700, 16},
        {3800, 47}, {3811, 50}, {4000, 81}, {4066, 90}, {4067, 90}, {4185, 100}, {4186, 100}, {65535, 100},
    };
    for (auto [mv, percent] : cases) EXPECT_EQ(battery_voltage_to_percent(mv), percent) << mv;
    // Each pair sits on both sides of a boundary: Low begins at 20, Good at 50 and Full at 90.
    // Values above 100 still count as Full.
    const std::pair<std::uint8_t, BatteryLevel> levels[] = {
        {0, BatteryLevel::Critical}, {19, BatteryLevel::Critical}, {20, BatteryLevel::Low}, {49, BatteryLevel::Low},
        {50, BatteryLevel::Good},    {89, BatteryLevel::Good},     {90, BatteryLevel::Full}, {255, BatteryLevel::Full},
    };
    // The conversion to int makes a failure print a number, as a std::uint8_t would be streamed as
    // a character.
    for (auto [percent, level] : levels) EXPECT_EQ(battery_level_from_percent(percent), level) << int{percent};
}

// The header is the same for each reply, so differences in the decoded outcome come from the kind
// and the three parameter bytes.
hidpp::V20Message reply(std::uint8_t p0, std::uint8_t p1, std::uint8_t p2) {
    return hidpp::V20Message::make_short(hidpp::V20Header{0xFF, 4, 0, 1}, {p0, p1, p2});
}

// Covers how each kind reads the three bytes, which replies are refused, and what errors turn
// into. A failed outcome and an unavailable one must stay apart, because the refresh treats the
// previous reading differently for each.
TEST(BatteryDecode, EachKindsReplies) {
    const auto R = [](std::uint8_t pct, BatteryLevel l, BatteryStatus s) { return BatteryReadOutcome::of({pct, l, s}); };
    const auto failed = BatteryReadOutcome::failed();
    const auto unavailable = BatteryReadOutcome::unavailable();
    struct Case {
        const char* what;
        Kind kind;
        hidpp::V20Message message;
        BatteryReadOutcome outcome;
    };
    // Unified takes the percentage from byte 0, exactly one level bit from byte 1 and the status
    // from byte 2; two bits, none or 0x10 fail. Legacy derives the level from the percentage, so
    // 40 is Low. Voltage and Adc send millivolts high byte first: 0x0E, 0xE3 is 3811, which is 50
    // %. In the Voltage flags, 0x20 forces Critical over a full cell, and the low bits matter when
    // 0x80 is set: 0x81 is Full, but 0x01 is Discharging.
    const Case cases[] = {
        {"unified good", Kind::Unified, reply(55, 0x04, 0), R(55, BatteryLevel::Good, BatteryStatus::Discharging)},
        {"unified critical charging", Kind::Unified, reply(5, 0x01, 2), R(5, BatteryLevel::Critical, BatteryStatus::Charging)},
        {"unified full", Kind::Unified, reply(100, 0x08, 3), R(100, BatteryLevel::Full, BatteryStatus::Full)},
        {"unified two level bits", Kind::Unified, reply(55, 0x06, 0), failed},
        {"unified no level bit", Kind::Unified, reply(55, 0x00, 0), failed},
        {"unified level bit 4", Kind::Unified, reply(55, 0x10, 0), failed},
        {"unified status 4", Kind::Unified, reply(55, 0x04, 4), R(55, BatteryLevel::Good, BatteryStatus::ChargingSlow)},
        {"unified status 7", Kind::Unified, reply(55, 0x04, 7), R(55, BatteryLevel::Good, BatteryStatus::Error)},
        {"unified status 8", Kind::Unified, reply(55, 0x04, 8), failed},
        {"legacy 7 is unknown", Kind::Legacy, reply(40, 0, 7), R(40, BatteryLevel::Low, BatteryStatus::Unknown)},
        {"legacy 8", Kind::Legacy, reply(40, 0, 8), failed},
        {"legacy 150 %", Kind::Legacy, reply(150, 0, 0), R(150, BatteryLevel::Full, BatteryStatus::Discharging)},
        {"legacy 5 is error", Kind::Legacy, reply(60, 0, 5), R(60, BatteryLevel::Good, BatteryStatus::Error)},
        {"voltage full cell", Kind::Voltage, reply(0x10, 0x5A, 0x00), R(100, BatteryLevel::Full, BatteryStatus::Discharging)},
        {"voltage 0x20 is critical", Kind::Voltage, reply(0x10, 0x5A, 0x20), R(100, BatteryLevel::Critical, BatteryStatus::Discharging)},
        {"voltage 3499", Kind::Voltage, reply(0x0D, 0xAB, 0x00), R(0, BatteryLevel::Critical, BatteryStatus::Discharging)},
        {"voltage 3811", Kind::Voltage, reply(0x0E, 0xE3, 0x00), R(50, BatteryLevel::Good, BatteryStatus::Discharging)},
        {"voltage 0x80", Kind::Voltage, reply(0x0E, 0xE3, 0x80), R(50, BatteryLevel::Good, BatteryStatus::Charging)},
        {"voltage 0x88", Kind::Voltage, reply(0x0E, 0xE3, 0x88), R(50, BatteryLevel::Good, BatteryStatus::Charging)},
        {"voltage 0x90", Kind::Voltage, reply(0x0E, 0xE3, 0x90), R(50, BatteryLevel::Good, BatteryStatus::ChargingSlow)},
        {"voltage 0x81", Kind::Voltage, reply(0x0E, 0xE3, 0x81), R(50, BatteryLevel::Good, BatteryStatus::Full)},
        {"voltage 0x83", Kind::Voltage, reply(0x0E, 0xE3, 0x83), R(50, BatteryLevel::Good, BatteryStatus::Full)},
        {"voltage 0x82", Kind::Voltage, reply(0x0E, 0xE3, 0x82), R(50, BatteryLevel::Good, BatteryStatus::Error)},
        {"voltage 0x01", Kind::Voltage, reply(0x0E, 0xE3, 0x01), R(50, BatteryLevel::Good, BatteryStatus::Discharging)},
        {"adc 0 is unavailable", Kind::Adc, reply(0x0E, 0xE3, 0), unavailable},
        {"adc 1", Kind::Adc, reply(0x0E, 0xE3, 1), R(50, BatteryLevel::Good, BatteryStatus::Discharging)},
        {"adc 3", Kind::Adc, reply(0x0E, 0xE3, 3), R(50, BatteryLevel::Good, BatteryStatus::Charging)},
        {"adc 7", Kind::Adc, reply(0x10, 0x5A, 7), R(100, BatteryLevel::Full, BatteryStatus::Full)},
        {"adc 5", Kind::Adc, reply(0x0E, 0xE3, 5), failed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_battery_reply(c.kind, c.message), c.outcome) << c.what;
    }
    const auto device_error = [](hidpp::FeatureErrorCode code) -> Result<hidpp::V20Message, hidpp::FeatureError> {
        return err(hidpp::FeatureError(hidpp::FeatureError::Feature{code}));
    };
    // The kind and the error code must both fit to give unavailable: the same code on Voltage
    // fails, and so does Busy on Adc.
    EXPECT_EQ(decode_battery_reply(Kind::Adc, device_error(hidpp::FeatureErrorCode::LogitechInternal)), unavailable);
    EXPECT_EQ(decode_battery_reply(Kind::Voltage, device_error(hidpp::FeatureErrorCode::LogitechInternal)), failed);
    EXPECT_EQ(decode_battery_reply(Kind::Adc, device_error(hidpp::FeatureErrorCode::Busy)), failed);
    // An error that comes from the transport and not from the feature is a failed read, so the
    // previous value can be carried over.
    const Result<hidpp::V20Message, hidpp::FeatureError> timeout = err(hidpp::FeatureError(hidpp::HidppError(hidpp::HidppError::Timeout{})));
    EXPECT_EQ(decode_battery_reply(Kind::Unified, timeout), failed);
}

// While charging, Voltage and Adc readings give up their percentage and level for the previous
// ones and keep the new status, since charging raises the measured voltage. Legacy does so when it
// reports 0 %, and Unified readings stand as they are.
TEST(BatteryRefresh, ChargingRulesAndCarryOver) {
    const BatteryInfo good57{57, BatteryLevel::Good, BatteryStatus::Discharging};
    const BatteryPair with_57{false, good57};
    // The flag marks a battery that reported itself unavailable, which differs from a pair with no
    // reading yet, where it is false.
    const BatteryPair unavailable_before{true, std::nullopt};
    const auto reading = [](std::uint8_t pct, BatteryLevel l, BatteryStatus s) { return BatteryReadOutcome::of({pct, l, s}); };
    struct Case {
        const char* what;
        Kind kind;
        BatteryReadOutcome outcome;
        std::optional<BatteryPair> previous;
        BatteryPair result;
    };
    // In the Voltage case a reading of 90, Full, ChargingSlow after 57, Good gives 57, Good,
    // ChargingSlow. Without a previous reading, Voltage-like kinds fall back to 0 and Unknown,
    // while Legacy keeps its own 0 and Critical. A failed read returns the previous pair whole,
    // including its flag; an unavailable one drops the old reading.
    const Case cases[] = {
        {"legacy 0 % charging takes the previous", Kind::Legacy, reading(0, BatteryLevel::Critical, BatteryStatus::Charging),
         with_57, {false, BatteryInfo{57, BatteryLevel::Good, BatteryStatus::Charging}}},
        {"legacy 0 % charging without a previous", Kind::Legacy, reading(0, BatteryLevel::Critical, BatteryStatus::Charging),
         std::nullopt, {false, BatteryInfo{0, BatteryLevel::Critical, BatteryStatus::Charging}}},
        {"legacy 30 % charging stands", Kind::Legacy, reading(30, BatteryLevel::Low, BatteryStatus::Charging), with_57,
         {false, BatteryInfo{30, BatteryLevel::Low, BatteryStatus::Charging}}},
        {"voltage charging keeps the previous level", Kind::Voltage,
         reading(90, BatteryLevel::Full, BatteryStatus::ChargingSlow), with_57,
         {false, BatteryInfo{57, BatteryLevel::Good, BatteryStatus::ChargingSlow}}},
        {"adc charging without a previous is unknown", Kind::Adc, reading(81, BatteryLevel::Good, BatteryStatus::Charging),
         std::nullopt, {false, BatteryInfo{0, BatteryLevel::Unknown, BatteryStatus::Charging}}},
        {"unified charging stands", Kind::Unified, reading(20, BatteryLevel::Low, BatteryStatus::Charging), with_57,
         {false, BatteryInfo{20, BatteryLevel::Low, BatteryStatus::Charging}}},
        {"voltage discharging stands", Kind::Voltage, reading(47, BatteryLevel::Low, BatteryStatus::Discharging), with_57,
         {false, BatteryInfo{47, BatteryLevel::Low, BatteryStatus::Discharging}}},
        {"unavailable ignores the previous", Kind::Adc, BatteryReadOutcome::unavailable(), with_57, {true, std::nullopt}},
        {"failed carries the previous over", Kind::Unified, BatteryReadOutcome::failed(), with_57, with_57},
        {"failed carries an unavailable previous over", Kind::Adc, BatteryReadOutcome::failed(), unavailable_before,
         unavailable_before},
        {"failed without a previous", Kind::Legacy, BatteryReadOutcome::failed(), std::nullopt, {false, std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(apply_battery_refresh(c.kind, c.outcome, c.previous), c.result) << c.what;
}

using testing::SimDeviceTest;
namespace sim = testing::sim;

// Adds nothing to the base fixture; it gives the tests below a suite name of their own.
class ReadBattery : public SimDeviceTest {};

// Reads three features of one simulated device in turn and checks that each call costs a single
// request, with no feature lookup beforehand and no repeat after an error.
TEST_F(ReadBattery, OneRequestOnTheChosenFeature) {
    sim::DeviceSpec spec;
    // The order fixes the indices used below: the first entry is index 1, so Unified is 2, Voltage
    // is 3 and Adc is 4.
    spec.features = {{sim::feature::kFeatureSet, 0, 0},
                     {sim::feature::kUnifiedBattery, 0, 0},
                     {sim::feature::kBatteryVoltage, 0, 0},
                     {sim::feature::kAdcMeasurement, 0, 0}};
    // The two features hold different charges, 64 % here and 3811 mV, which is 50 %, so a read
    // from the wrong one would show in the result.
    spec.unified_battery = {64, 0x04, 1};
    spec.battery_voltage = {3811, 0x00};
    open_direct(spec);

    EXPECT_EQ(run(read_battery(channel, testing::kDirect, {Kind::Unified, 2})),
              BatteryReadOutcome::of({64, BatteryLevel::Good, BatteryStatus::Charging}));
    // Taking the requests also clears them, which is why the later checks expect one each and not
    // a running total.
    auto sent = take_requests();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0][2], 2);           // the feature index
    EXPECT_EQ(sent[0][3] >> 4, 1);      // function 1
    EXPECT_EQ(channel->listeners()->size(), 0U);  // the handle's listener went with the call

    EXPECT_EQ(run(read_battery(channel, testing::kDirect, {Kind::Voltage, 3})),
              BatteryReadOutcome::of({50, BatteryLevel::Good, BatteryStatus::Discharging}));
    EXPECT_EQ(take_requests().size(), 1U);

    // Makes function 0 of the Adc feature answer with an error, which the decoder turns into
    // unavailable.
    node->add_fault({.key = sim::RequestKey::feature(testing::kDirect, 4, 0), .error_code = 5});
    // The previous pair holds a reading, so the expected empty one shows that it was dropped and
    // not carried over as after a failed read.
    EXPECT_EQ(run(refresh_probe_battery(channel, testing::kDirect, {Kind::Adc, 4}, BatteryPair{false, BatteryInfo{}})),
              (BatteryPair{true, std::nullopt}));
    EXPECT_EQ(take_requests().size(), 1U);
}

}  // namespace
}  // namespace quilmet::device
