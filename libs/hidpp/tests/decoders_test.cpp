// The notification decoders, the receiver decoders and the status values they carry.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quilmet/hidpp/decoders.hpp"
#include "quilmet/hidpp/feature_call.hpp"
#include "quilmet/hidpp/status.hpp"

namespace quilmet::hidpp {
namespace {

constexpr std::uint8_t kDev = 2;
constexpr std::uint8_t kFeat = 7;

// Builds an event for the decoders; the defaults give a short message with software id 0 from kDev
// and kFeat, and a test changes just the part it is about.
HidppMessage event(std::uint8_t function, std::vector<std::uint8_t> params, bool is_long = false,
                   std::uint8_t sw = 0, std::uint8_t dev = kDev, std::uint8_t feat = kFeat) {
    // The function takes the high nibble and the software id the low one: function 2 with software
    // id 1 becomes 0x21.
    const auto b2 = static_cast<std::uint8_t>(function << 4 | sw);
    return is_long ? HidppMessage::make_long(dev, feat, b2, params) : HidppMessage::make_short(dev, feat, b2, params);
}

using AnyDecoder = std::function<bool(const HidppMessage&, bool, std::uint8_t, std::uint8_t)>;

// The decoders return optionals of different event types. Reducing each to whether it has a value
// gives them one signature, so that a single parameterised suite can run them all.
template <class F>
AnyDecoder any(F f) {
    return [f](const HidppMessage& m, bool matched, std::uint8_t d, std::uint8_t ft) {
        return f(m, matched, d, ft).has_value();
    };
}

// The name becomes part of the test name, so it has to be unique in the suite and made of
// characters gtest accepts there.
struct PrefixCase {
    std::string name;
    AnyDecoder decode;
};

class CommonPrefix : public ::testing::TestWithParam<PrefixCase> {};

// Every feature decoder takes this message at function 0 and drops it once any prefix rule fails.
TEST_P(CommonPrefix, TakesOnlyUnmatchedSwZeroEventsOfItsDeviceAndFeature) {
    const auto& decode = GetParam().decode;
    // Chosen so that every decoder in the suite accepts it at function 0. The first byte 1 suits
    // the dual platform decoder, which refuses 2; 8 is a valid battery level; and 5 is allowed
    // both as a battery status and as the third backlight byte. Changing one of these could make a
    // prefix check pass for the wrong reason.
    const std::vector<std::uint8_t> p{1, 8, 5, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    // The accepted case comes first because the refusals below mean something only if this same
    // payload decodes when the prefix is right.
    EXPECT_TRUE(decode(event(0, p, true), false, kDev, kFeat));
    EXPECT_FALSE(decode(event(0, p, true), true, kDev, kFeat)) << "matched";
    EXPECT_FALSE(decode(event(0, p, true, 0, kDev + 1), false, kDev, kFeat)) << "device";
    EXPECT_FALSE(decode(event(0, p, true, 0, kDev, kFeat + 1), false, kDev, kFeat)) << "feature";
    EXPECT_FALSE(decode(event(0, p, true, 1), false, kDev, kFeat)) << "software id";
    // Function 15 is listed by none of these decoders, so the refusal comes from the function and
    // not from the payload.
    EXPECT_FALSE(decode(event(15, p, true), false, kDev, kFeat)) << "unlisted function";
}

INSTANTIATE_TEST_SUITE_P(
    AllFeatureDecoders, CommonPrefix,
    ::testing::Values(PrefixCase{"UnifiedBattery", any(decode_unified_battery_event)},
                      PrefixCase{"Backlight", any(decode_backlight_event)},
                      PrefixCase{"Illumination", any(decode_illumination_event)},
                      PrefixCase{"ReprogControls", any(decode_reprog_controls_event)},
                      PrefixCase{"WirelessStatus", any(decode_wireless_status_event)},
                      PrefixCase{"HiResWheel", any(decode_hires_wheel_event)},
                      PrefixCase{"Thumbwheel", any(decode_thumbwheel_event)},
                      PrefixCase{"ExtendedDpi", any(decode_extended_dpi_event)},
                      PrefixCase{"SolarDashboard", any(decode_solar_dashboard_event)},
                      PrefixCase{"DualPlatform", any(decode_dual_platform_event)},
                      PrefixCase{"Crown", any(decode_crown_event)},
                      PrefixCase{"TouchpadRawXy", any(decode_touchpad_raw_xy_event)},
                      PrefixCase{"TouchPoints", any(decode_touch_points_event)},
                      PrefixCase{"ColorLedEffects", any(decode_color_led_effects_event)},
                      PrefixCase{"RgbEffects", any(decode_rgb_effects_event)}),
    [](const auto& info) { return info.param.name; });

// Exact bytes for single decoders, picked at the edges of what each accepts and to show which byte
// lands in which field.
TEST(FeatureDecoders, ListedCases) {
    using W = HiResWheelEvent;
    // 0x15 splits into bit 4, the flag, and the low nibble 5. The next two bytes are big-endian:
    // 0x0102 is 258.
    EXPECT_EQ(decode_hires_wheel_event(event(0, {0x15, 0x01, 0x02}), false, kDev, kFeat),
              (W{W::WheelMovement{true, 5, 258}}));
    // The same bytes with software id 1 are an answer to some program's request, not an event, and
    // must not decode.
    EXPECT_FALSE(decode_hires_wheel_event(event(0, {0x15, 0x01, 0x02}, false, 1), false, kDev, kFeat));
    EXPECT_EQ(decode_hires_wheel_event(event(1, {0x01}), false, kDev, kFeat), (W{W::RatchetSwitch{true}}));

    // Level 3 and level 16 are refused, and so is status 8 with a valid level. Level 8 with status
    // 7 is still accepted; the event lists level and status before the percentage, although 50
    // comes first in the message.
    EXPECT_FALSE(decode_unified_battery_event(event(0, {50, 3, 0}), false, kDev, kFeat));
    EXPECT_FALSE(decode_unified_battery_event(event(0, {50, 16, 0}), false, kDev, kFeat));
    EXPECT_FALSE(decode_unified_battery_event(event(0, {50, 8, 8}), false, kDev, kFeat));
    EXPECT_EQ(decode_unified_battery_event(event(0, {50, 8, 7}), false, kDev, kFeat),
              (UnifiedBatteryEvent{8, 7, 50}));

    auto wireless = decode_wireless_status_event(event(0, {1, 1, 1}), false, kDev, kFeat);
    ASSERT_TRUE(wireless);
    EXPECT_EQ(fmt::format("{:?}", *wireless),
              "WirelessDeviceStatusBroadcast { status: Reconnection, request: SoftwareReconfigurationNeeded, "
              "reason: PowerSwitchActivated }");
    // Values outside the list do not reject the event. Status 2 and reason 7 are kept with their
    // numbers as Other, so nothing the device sent is lost.
    wireless = decode_wireless_status_event(event(0, {2, 0, 7}), false, kDev, kFeat);
    ASSERT_TRUE(wireless);
    EXPECT_EQ(fmt::format("{:?}", *wireless),
              "WirelessDeviceStatusBroadcast { status: Other(2), request: NoRequest, reason: Other(7) }");
    // Reason 0 has a name of its own, Unknown, and is not the same as Other, which stands for a
    // number without one.
    EXPECT_EQ(fmt::format("{:?}", *decode_wireless_status_event(event(0, {1, 0, 0}), false, kDev, kFeat)),
              "WirelessDeviceStatusBroadcast { status: Reconnection, request: NoRequest, reason: Unknown }");

    using R = ReprogControlsEvent;
    // Function 3 lies between functions the decoder takes, 2 and 4, and is refused all the same.
    EXPECT_FALSE(decode_reprog_controls_event(event(3, {1, 2, 3}), false, kDev, kFeat));
    // One entry is a two-byte control id and one further byte, so the three parameters of a short
    // message hold exactly one: 0x0102 and 3.
    R analytics{R::AnalyticsKeys{{R::AnalyticsKey{0x0102, 3}}}};
    EXPECT_EQ(decode_reprog_controls_event(event(2, {1, 2, 3}), false, kDev, kFeat), analytics);
    // Four big-endian control ids are read from the first eight bytes. The slots not in use read
    // as 0 and stay in the result, so its length does not change with the number of buttons held.
    EXPECT_EQ(decode_reprog_controls_event(event(0, {0, 0x52, 0, 0x53}, true), false, kDev, kFeat),
              (R{R::DivertedButtons{{0x52, 0x53, 0, 0}}}));
    // The deltas are signed 16-bit values, high byte first: 0xFFFE is -2. Read as unsigned, a
    // small move back would become 65534.
    EXPECT_EQ(decode_reprog_controls_event(event(1, {0xFF, 0xFE, 0, 2}, true), false, kDev, kFeat),
              (R{R::RawXy{-2, 2}}));
    // 0x13 has bit 4 set for the flag and 3 in the low nibble, the same split as in the wheel
    // event above; 0xFFFF is -1.
    EXPECT_EQ(decode_reprog_controls_event(event(4, {0x13, 0xFF, 0xFF}), false, kDev, kFeat),
              (R{R::RawWheel{3, true, -1}}));

    using T = TouchPointsEvent;
    const std::vector<std::uint8_t> all_ff(16, 0xFF);
    // A slot filled with 0xFF means no finger there, so a report of sixteen such bytes still
    // decodes, to four empty points.
    EXPECT_EQ(decode_touch_points_event(event(0, all_ff, true), false, kDev, kFeat), (T{T::Points{}}));
    auto first = all_ff;
    // Clearing one bit makes the first slot a real point. The first byte supplies the upper eight
    // bits of a 12-bit coordinate, hence 0xFEF, while the other three slots remain empty.
    first[0] = 0xFE;
    T one{T::Points{{TouchPoint{0xFEF, 0xFFF, 15, 15}, std::nullopt, std::nullopt, std::nullopt}}};
    EXPECT_EQ(decode_touch_points_event(event(0, first, true), false, kDev, kFeat), one);

    // The first two bytes are signed, so 0xFFFF is a rotation of -1. Status 9 is not a listed
    // value and is kept with its mark set. The last byte has bit 0 alone, which belongs to none of
    // the three touch flags.
    auto thumb = decode_thumbwheel_event(event(0, {0xFF, 0xFF, 0, 9, 9, 0x01}, true), false, kDev, kFeat);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->rotation, -1);
    EXPECT_EQ(thumb->rotation_status, (ListedByte{9, true}));
    EXPECT_FALSE(thumb->touch || thumb->proximity || thumb->single_tap);
    // 0x0E sets bits 1 to 3, which turns on touch, proximity and single tap together.
    thumb = decode_thumbwheel_event(event(0, {0, 0, 0, 0, 2, 0x0E}, true), false, kDev, kFeat);
    EXPECT_TRUE(thumb->touch && thumb->proximity && thumb->single_tap);

    using D = ExtendedDpiEvent;
    // Each resolution is a big-endian pair after the sensor byte: 0x0320 is 800, once for each
    // axis.
    EXPECT_EQ(decode_extended_dpi_event(event(0, {0, 0x03, 0x20, 0x03, 0x20, 4}, true), false, kDev, kFeat),
              (D{D::SensorDpi{0, 800, 800, ListedByte{0, true}}}));

    // Pins the upper bounds: the third byte may be at most 5 and the fourth at most 6, and one
    // step above either refuses the event. The accepted case shows that these two come first in
    // the result, followed by bytes 0 and 1.
    EXPECT_FALSE(decode_backlight_event(event(0, {0, 0, 6}), false, kDev, kFeat));
    EXPECT_FALSE(decode_backlight_event(event(0, {0, 0, 5, 7}, true), false, kDev, kFeat));
    EXPECT_EQ(decode_backlight_event(event(0, {9, 8, 5, 6}, true), false, kDev, kFeat),
              (BacklightEvent{5, 6, 9, 8}));

    EXPECT_FALSE(decode_dual_platform_event(event(0, {2}), false, kDev, kFeat));
    // The function number is part of the result, since the decoder takes more than one function;
    // function 3 is already outside its range. The last two bytes are big-endian.
    EXPECT_EQ(decode_solar_dashboard_event(event(2, {7, 1, 2}), false, kDev, kFeat),
              (SolarDashboardEvent{2, 7, 0x0102}));
    EXPECT_FALSE(decode_solar_dashboard_event(event(3, {7, 1, 2}), false, kDev, kFeat));

    using G = RgbEffectsEvent;
    std::vector<std::uint8_t> rgb(16, 0);
    rgb[0] = 0xAA;
    rgb[12] = 0x0B;  // bits 2-3 = 2, low bits 3
    auto data = decode_rgb_effects_event(event(2, rgb, true), false, kDev, kFeat);
    ASSERT_TRUE(data);
    // Bits 2 and 3 of byte 12 select the alternative, and the value 2 gives Data2. This has to be
    // an ASSERT, because std::get throws if another alternative is held.
    ASSERT_TRUE(std::holds_alternative<G::Data2>(data->value));
    EXPECT_EQ(std::get<G::Data2>(data->value).bytes[0], 0xAA);
    EXPECT_EQ(std::get<G::Data2>(data->value).low_bits, 3);
}

TEST(FeatureDecoders, TouchpadFingersAndCrownReadTheirBytes) {
    // Two bytes of timestamp, then seven bytes for each finger. A coordinate pair keeps two bits
    // of other data on top of 14 bits of position: 0xC123 gives 3 and 0x0123, 0x4234 gives 1 and
    // 0x0234. The last byte of a finger has its id in the high nibble, 5 from 0x55 and 7 from
    // 0x72.
    const std::vector<std::uint8_t> p{0x01, 0x02, 0xC1, 0x23, 0x42, 0x34, 9, 8, 0x55,
                                      0x3F, 0xFF, 0x00, 0x01, 3, 4, 0x72};
    auto e = decode_touchpad_raw_xy_event(event(0, p, true), false, kDev, kFeat);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->timestamp, 0x0102);
    EXPECT_EQ(e->fingers[0], (TouchpadFinger{0x0123, 3, 0x0234, 1, 9, 8, 5}));
    EXPECT_EQ(e->fingers[1], (TouchpadFinger{0x3FFF, 0, 0x0001, 0, 3, 4, 7}));
    // These come from the low nibble of the first finger's last byte, 5 in 0x55, and the finger
    // count from the same nibble of the second finger's, 2 in 0x72.
    EXPECT_TRUE(e->end_of_frame);
    EXPECT_TRUE(e->button);
    EXPECT_EQ(e->finger_count, 2);

    // Bytes 0 and 6 get values outside their lists, 4 and 6, and byte 5 a listed one, 2. The event
    // decodes either way; the second member of ListedByte tells the two cases apart.
    std::vector<std::uint8_t> c(16, 0);
    c[0] = 4;
    c[5] = 2;
    c[6] = 6;
    c[14] = 0x12;
    c[15] = 0x34;
    auto crown = decode_crown_event(event(0, c, true), false, kDev, kFeat);
    ASSERT_TRUE(crown);
    EXPECT_EQ(crown->state0, (ListedByte{4, true}));
    EXPECT_EQ(crown->state5, (ListedByte{2, false}));
    EXPECT_EQ(crown->state6, (ListedByte{6, true}));
    // The value is the big-endian pair in bytes 14 and 15, the end of a long message, so the short
    // form has no room for it.
    EXPECT_EQ(crown->value, 0x1234);
}

TEST(ReceiverDecoders, UnifyingConnection) {
    // The device-type nibble reads through the receivers' one kind table, bit 3 included.
    const auto p48 = HidppMessage::make_short(3, 0x41, 0x04, std::vector<std::uint8_t>{0x48, 0x4B, 0x40});
    EXPECT_EQ(decode_unifying_connection_event(p48, false),
              (UnifyingConnectionEvent{0x404B, 3, ReceiverDeviceKind::Trackball, false, false}));
    // The reverse of the flags in the case before: 0x22 has bit 5 set and bit 6 clear, and both
    // booleans are true. 0x48 has bit 6 set and bit 5 clear, and both are false, so a set bit 6
    // stands for false.
    const auto p22 = HidppMessage::make_short(1, 0x41, 0x04, std::vector<std::uint8_t>{0x22, 0x01, 0x10});
    EXPECT_EQ(decode_unifying_connection_event(p22, false),
              (UnifyingConnectionEvent{0x1001, 1, ReceiverDeviceKind::Mouse, true, true}));
    // The high nibble stays at 2, so only the kind changes. Kind 5 has no entry in the table and
    // still decodes, as Unknown.
    const std::vector<std::pair<std::uint8_t, ReceiverDeviceKind>> kinds{
        {0x27, ReceiverDeviceKind::Remote}, {0x29, ReceiverDeviceKind::Touchpad}, {0x25, ReceiverDeviceKind::Unknown},
        {0x2D, ReceiverDeviceKind::Headset}};
    for (const auto& [flags, kind] : kinds) {
        const auto m = HidppMessage::make_short(2, 0x41, 0x04, std::vector<std::uint8_t>{flags, 0, 0});
        EXPECT_EQ(decode_unifying_connection_event(m, false)->kind, kind) << int{flags};
    }
    // A message already matched to a request is refused even if its bytes would decode, and so is
    // one whose second byte is not 0x41.
    EXPECT_FALSE(decode_unifying_connection_event(p22, true));
    EXPECT_FALSE(decode_unifying_connection_event(HidppMessage::make_short(1, 0x40, 0x04), false));
}

TEST(ReceiverDecoders, BoltPassesTheMessageToThePairingParser) {
    // A status byte of 0 reads as active here, so the flag is not a plain copy of the byte.
    const auto m = HidppMessage::make_short(0xFF, 0x53, 0x00, std::vector<std::uint8_t>{0x00});
    auto n = decode_bolt_receiver_event(m, false);
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->get_if<ReceiverPairingNotification::DiscoveryStatus>()->active);
    EXPECT_FALSE(decode_bolt_receiver_event(m, true));
}

TEST(MatchFeatureNotification, TakesSwZeroMessagesOfTheControl) {
    // The first two bytes are one big-endian control id, 0x00C3, which the decoder puts in the
    // first of its slots.
    const std::array<std::uint8_t, 3> p{0x00, 0xC3, 0x00};
    const auto diverted = V20Message::make_short(V20Header{kDev, kFeat, 0, 0}, p);
    auto e = match_feature_notification(diverted, kDev, kFeat);
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<ReprogControlsEvent::DivertedButtons>(e->value).control_ids[0], 0x00C3);
    // Each refusal changes one thing about the accepted message: the software id, then the device,
    // then the function. Function 3 is one the reprogrammable controls decoder does not take.
    EXPECT_FALSE(match_feature_notification(V20Message::make_short(V20Header{kDev, kFeat, 0, 3}, p), kDev, kFeat));
    EXPECT_FALSE(match_feature_notification(diverted, kDev + 1, kFeat));
    EXPECT_FALSE(match_feature_notification(V20Message::make_short(V20Header{kDev, kFeat, 3, 0}, p), kDev, kFeat));
}

TEST(StatusTypes, ReceiverDeviceKindFromNibble) {
    // Covers the gaps in the table, 5, 6, 14 and 15, as well as its named entries. 0x92 shows that
    // the high nibble is ignored: the 2 below it still gives Mouse, so a caller may pass the whole
    // flags byte.
    const std::vector<std::pair<std::uint8_t, ReceiverDeviceKind>> cases{
        {0, ReceiverDeviceKind::Unknown},   {1, ReceiverDeviceKind::Keyboard}, {2, ReceiverDeviceKind::Mouse},
        {4, ReceiverDeviceKind::Presenter}, {5, ReceiverDeviceKind::Unknown},  {6, ReceiverDeviceKind::Unknown},
        {7, ReceiverDeviceKind::Remote},    {13, ReceiverDeviceKind::Headset}, {14, ReceiverDeviceKind::Unknown},
        {15, ReceiverDeviceKind::Unknown},  {0x92, ReceiverDeviceKind::Mouse}};
    for (const auto& [nibble, kind] : cases) EXPECT_EQ(receiver_device_kind_from_nibble(nibble), kind) << int{nibble};
    // to_device_kind has an overload for each of the two kind types, and both lead to the same
    // configuration type.
    EXPECT_EQ(to_device_kind(ReceiverDeviceKind::Headset), core::config::DeviceKind::Headset);
    EXPECT_EQ(to_device_kind(ReceiverDeviceKind::Unknown), core::config::DeviceKind::Unknown);
    EXPECT_EQ(to_device_kind(UnifyingDeviceKind::Touchpad), core::config::DeviceKind::Touchpad);
    // Unifying kinds by name; those it lacks show as Unknown.
    const std::vector<std::pair<ReceiverDeviceKind, UnifyingDeviceKind>> unifying{
        {ReceiverDeviceKind::Remote, UnifyingDeviceKind::Remote},
        {ReceiverDeviceKind::Trackball, UnifyingDeviceKind::Trackball},
        {ReceiverDeviceKind::Touchpad, UnifyingDeviceKind::Touchpad},
        {ReceiverDeviceKind::Presenter, UnifyingDeviceKind::Presenter},
        {ReceiverDeviceKind::Tablet, UnifyingDeviceKind::Unknown},
        {ReceiverDeviceKind::Headset, UnifyingDeviceKind::Unknown}};
    for (const auto& [from, to] : unifying) EXPECT_EQ(unifying_device_kind(from), to) << int(from);
    EXPECT_EQ(fmt::format("{:?}", ReceiverDeviceKind::Tablet), "Tablet");
    EXPECT_EQ(fmt::format("{:?}", UnifyingDeviceKind::Remote), "Remote");
}

TEST(StatusTypes, SmartShiftStatus) {
    // A reply to a request, unlike the events above, carries a software id other than 0; here it
    // is 1.
    auto reply = [](std::uint8_t p0, std::uint8_t p1, std::uint8_t p2) {
        return V20Message::make_short(V20Header{1, 5, 0, 1}, {p0, p1, p2});
    };
    using core::SmartShiftWheelMode;
    // Mode bytes 0 and 2 both read as Ratchet and 1 as Free, so a mode byte of 0 does not make the
    // status invalid.
    EXPECT_EQ(decode_smartshift_status(0x2110, reply(0, 30, 0))->mode, SmartShiftWheelMode::Ratchet);
    EXPECT_EQ(decode_smartshift_status(0x2110, reply(2, 30, 0))->mode, SmartShiftWheelMode::Ratchet);
    EXPECT_EQ(decode_smartshift_status(0x2110, reply(1, 30, 0))->mode, SmartShiftWheelMode::Free);
    // The second byte has two special values. 255 means permanent and carries no threshold, while
    // 0 is not a threshold at all and refuses the whole status; 1 is the lowest one accepted.
    EXPECT_TRUE(decode_smartshift_status(0x2110, reply(1, 255, 0))->auto_disengage.is_permanent());
    EXPECT_EQ(decode_smartshift_status(0x2110, reply(1, 1, 0))->auto_disengage.threshold_value()->value(), 1);
    EXPECT_FALSE(decode_smartshift_status(0x2110, reply(1, 0, 0)));
    // Torque exists for feature 0x2111 only, and a third byte of 0 there means none. For 0x2110
    // the byte is ignored, so 50 yields no torque, and neither does the 9 in the formatted case
    // below.
    EXPECT_FALSE(decode_smartshift_status(0x2111, reply(1, 30, 0))->tunable_torque);
    EXPECT_EQ(decode_smartshift_status(0x2111, reply(1, 30, 50))->tunable_torque, core::TunableTorque{50});
    EXPECT_FALSE(decode_smartshift_status(0x2110, reply(1, 30, 50))->tunable_torque);
    EXPECT_EQ(fmt::format("{:?}", *decode_smartshift_status(0x2110, reply(2, 30, 9))),
              "SmartShiftStatus { mode: Ratchet, auto_disengage: Threshold(SmartShiftThreshold(30)), "
              "tunable_torque: None }");
}

}  // namespace
}  // namespace quilmet::hidpp
