/*
 * Holds the wire format of the IPC records in place from three sides. Golden bytes fix the layout,
 * round trips show that encoder and decoder agree, and short damaged inputs fix the text of each
 * refusal. Golden bytes are needed besides round trips because a change made to both directions at
 * once would still round trip. The text parsers and range checks that go with the records are
 * tested here too.
 */
#include "quilmet/ipc/records.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "round_trip.hpp"

namespace quilmet::ipc {
namespace {

using core::CoreError;
using core::FeatureErrorCode;
using core::HidppOperation;
using test::expect_round_trip;
using test::failure;
using test::hex;

TEST(CoreErrorCodecTest, GoldenBytes) {
    // Read as variant 6, operation 4, a u16, then code 8. FB announces a two-byte value with the
    // low byte first, so 0x2201 becomes FB 01 22.
    EXPECT_EQ(encode_to_bytes(CoreError(CoreError::HidppFeature{HidppOperation::WriteDpi, 0x2201, FeatureErrorCode::Busy})),
              hex("06 04 FB 01 22 08"));
    EXPECT_EQ(encode_to_bytes(CoreError(CoreError::FeatureUnsupported{0x2201})), hex("03 FB 01 22"));
    using ReadDpi = Result<DpiReading, CoreError>;
    // A result starts with 00 for success or 01 for an error. Then come 1600 (0x0640) as FB 40 06,
    // the list count 02, and the elements 800 (0x0320) and 1600.
    EXPECT_EQ(encode_to_bytes(ReadDpi(DpiReading{1600, {800, 1600}})), hex("00 FB 40 06 02 FB 20 03 FB 40 06"));
    EXPECT_EQ(encode_to_bytes(ReadDpi(err(CoreError(CoreError::FeatureUnsupported{0x2201})))),
              hex("01 03 FB 01 22"));
}

TEST(CoreErrorCodecTest, EveryVariantRoundTrips) {
    // The values stand in the order of the variants, one for each of the 14, because the loop
    // compares each position with the variant's index. A new variant needs its value at the
    // matching place.
    const CoreError values[] = {
        CoreError::Hid{"hid down"},
        CoreError::DeviceNotFound{},
        CoreError::DeviceUnreachable{3},
        CoreError::FeatureUnsupported{0x19B0},
        CoreError::EmptyDpiList{},
        CoreError::Hidpp{"Timeout"},
        CoreError::HidppFeature{HidppOperation::WritePointerScaling, 0x2202, FeatureErrorCode::Unrecognized},
        CoreError::UnsupportedResponse{HidppOperation::ReadBacklight, 0x1982},
        CoreError::RequestTimedOut{HidppOperation::ReadSmartShift},
        CoreError::RuntimeInit{"no runtime"},
        CoreError::AgentUnavailable{},
        CoreError::InvalidLightValue{"temperature_kelvin", 9000},
        CoreError::LightUnsupported{"brightness_native"},
        CoreError::AmbiguousRawDevice{},
    };
    for (std::size_t i = 0; i < std::size(values); ++i) {
        SCOPED_TRACE(i);
        // The index is what goes on the wire. Swapping two variants would still round trip, so
        // only this line notices it.
        EXPECT_EQ(values[i].index(), i);
        expect_round_trip(values[i]);
    }
}

TEST(CoreErrorCodecTest, DecoderChecks) {
    // 0E is 14, one past the last variant.
    EXPECT_EQ(failure<CoreError>(hex("0E")), "invalid value: integer `14`, expected variant index 0 <= i < 14");
    // The outer index, the operation and the u16 are valid, so the refusal comes from the feature
    // code 0B, and the message carries that inner enum's bound of 11.
    EXPECT_EQ(failure<CoreError>(hex("06 04 FB 01 22 0B")),
              "invalid value: integer `11`, expected variant index 0 <= i < 11");
    // Variant 8 holds only an operation, and 0x12 is 18, the first operation index refused.
    EXPECT_EQ(failure<CoreError>(hex("08 12")), "invalid value: integer `18`, expected variant index 0 <= i < 18");
    // FC announces four bytes, low byte first: 00 00 01 00 is 65536, one more than a u16 holds. It
    // is refused, not cut down to 0.
    EXPECT_EQ(failure<CoreError>(hex("03 FC 00 00 01 00")),
              "Invalid u16 65536: you may have a version disagreement?");
}

TEST(ColorTextTest, AcceptedForms) {
    // Either case is accepted, with at most one leading hash.
    for (const char* text : {"ff8800", "FF8800", "#ff8800", "#Ff8800"}) {
        auto rgb = parse_color_text(text);
        ASSERT_TRUE(rgb) << text;
        EXPECT_EQ(*rgb, (std::array<std::uint8_t, 3>{255, 136, 0})) << text;
    }
    // Output is lower case without a hash, and each channel is padded to two digits: 8 becomes
    // "08".
    EXPECT_EQ(format_color_text(255, 8, 0), "ff0800");
}

TEST(ColorTextTest, RejectedFormsShowTheTextAfterOneHash) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // "##ff880" loses one hash and keeps six characters, so the second hash is what fails. The
    // three accented letters take six bytes, so a test of byte length alone would pass them.
    // Quotes, tabs and control characters are escaped in the shown text. The literal is split
    // before "80" because a hex escape would swallow the digits that follow it.
    const Case cases[] = {
        {"##ff880", "\"#ff880\""},
        {"", "\"\""},
        {"gg0000", "\"gg0000\""},
        {"ff80001", "\"ff80001\""},
        {"#ff800", "\"ff800\""},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", "\"\xC3\xA9\xC3\xA9\xC3\xA9\""},
        {"ff\"80\t", "\"ff\\\"80\\t\""},
        // U+0085 and U+009F are control characters; U+00A0 is not.
        {"ff\xC2\x85" "80", "\"ff\\u{85}80\""},
        {"\xC2\x9F\xC2\xA0", "\"\\u{9f}\xC2\xA0\""},
    };
    for (const auto& c : cases) {
        auto rgb = parse_color_text(c.text);
        ASSERT_FALSE(rgb) << c.text;
        EXPECT_EQ(rgb.error().message,
                  "invalid RGB color " + c.shown + ": expected 6 hex digits (\"RRGGBB\", no '#')");
    }
}

TEST(FieldChecksTest, BrightnessAndThreshold) {
    EXPECT_TRUE(check_brightness(100));
    EXPECT_EQ(check_brightness(101).error().message, "brightness must be between 0 and 100, got 101");
    // 1 and 255 are the accepted ends; zero lies just below.
    EXPECT_TRUE(check_smartshift_auto_disengage(1));
    EXPECT_TRUE(check_smartshift_auto_disengage(255));
    EXPECT_EQ(check_smartshift_auto_disengage(0).error().message,
              "SmartShiftThreshold is too small. The value must be greater or equal to 1.");
}

TEST(PairingCodecTest, NextPairingPayloads) {
    EXPECT_EQ(encode_to_bytes(std::optional<PairingEvent>()), hex("00"));
    // 01 marks a present value, 03 is the Paired variant and 02 its payload.
    EXPECT_EQ(encode_to_bytes(std::optional<PairingEvent>(PairingEvent{PairingEvent::Paired{2}})), hex("01 03 02"));
    // A bad presence tag has its own wording, unlike a bad variant index.
    EXPECT_EQ(failure<std::optional<PairingEvent>>(hex("02")), "tag for enum is not valid, found 2");
    EXPECT_EQ(failure<PairingEvent>(hex("05")), "invalid value: integer `5`, expected variant index 0 <= i < 5");
    EXPECT_EQ(failure<PairingFailure>(hex("0D")), "invalid value: integer `13`, expected variant index 0 <= i < 13");
    EXPECT_EQ(failure<PairingError>(hex("05")), "invalid value: integer `5`, expected variant index 0 <= i < 5");
    // The address is six bytes with no count before it, so five bytes run out inside it.
    EXPECT_EQ(failure<DiscoveredDevice>(hex("01 02 03 04 05")), "io error: unexpected end of file");
}

TEST(PairingCodecTest, RoundTrips) {
    // Goes through the kinds by number up to VARIANT_COUNT, so a kind added within that count is
    // covered without a change here.
    for (std::uint8_t k = 0; k < PairingFailure::VARIANT_COUNT; ++k) {
        auto failure_value = PairingFailure::of(static_cast<PairingFailure::Kind>(k));
        // Three kinds get a payload, so that a codec that lost the message or the code would fail
        // the comparison.
        if (failure_value.kind == PairingFailure::Kind::Hid) failure_value.message = "pairing command is not supported";
        if (failure_value.kind == PairingFailure::Kind::Register) failure_value.message = "register write failed";
        if (failure_value.kind == PairingFailure::Kind::ReceiverReported) failure_value.code = 0xFE;
        SCOPED_TRACE(k);
        expect_round_trip(failure_value);
    }
    const DiscoveredDevice mx{{1, 2, 3, 4, 5, 6}, "MX Keys"};
    const PasskeyPrompt mouse{PasskeyPrompt::MousePasskey{"123456", {0, 1, 1, 0}}};
    expect_round_trip(PairingEvent{PairingEvent::Started{}});
    expect_round_trip(PairingEvent{PairingEvent::Discovered{mx}});
    expect_round_trip(PairingEvent{PairingEvent::Passkey{mouse}});
    expect_round_trip(PairingEvent{PairingEvent::Passkey{{PasskeyPrompt::KeyboardPasskey{"0042"}}}});
    expect_round_trip(PairingEvent{PairingEvent::PairingFailed{PairingFailure::receiver_reported(3)}});
    expect_round_trip(PairingStatus{PairingStatus::Started{}});
    // Two devices, the second with an empty name, cover both the list count and a text of length
    // zero.
    expect_round_trip(PairingStatus{PairingStatus::Discovered{{mx, {{9, 9, 9, 9, 9, 9}, ""}}}});
    expect_round_trip(PairingStatus{PairingStatus::PairRequested{}});
    expect_round_trip(PairingStatus{PairingStatus::Passkey{mouse}});
    expect_round_trip(PairingStatus{PairingStatus::Paired{4}});
    expect_round_trip(PairingStatus{PairingStatus::Failed{PairingFailure::hid("gone")}});
    // 01 is the Discovered variant, then six address bytes, then 07 as the length of "MX Keys".
    EXPECT_EQ(encode_to_bytes(PairingEvent{PairingEvent::Discovered{mx}}),
              test::concat(hex("01 01 02 03 04 05 06 07"), test::text_bytes("MX Keys")));
}

// A selector with or without text is written as a two-way choice. The bytes match those of an
// optional, but a bad first byte is refused as a variant index, not as an option tag.
TEST(PairingSelectorTest, ChoiceFormNotOptionTag) {
    EXPECT_EQ(encode_to_bytes(PairingSelector{}), hex("00"));
    EXPECT_EQ(encode_to_bytes(PairingSelector{"bolt"}), test::concat(hex("01 04"), test::text_bytes("bolt")));
    EXPECT_EQ(*decode_from_bytes<PairingSelector>(hex("00")), PairingSelector{});
    // Present but empty text has its own encoding, 01 00, apart from the 00 of no text.
    EXPECT_EQ(*decode_from_bytes<PairingSelector>(hex("01 00")), PairingSelector{""});
    // The index 1 is spelled here in the longer two-byte form, FB 01 00. The decoder accepts it as
    // equal to 01; the last 00 is the text's length.
    EXPECT_EQ(*decode_from_bytes<PairingSelector>(hex("FB 01 00 00")), PairingSelector{""});
    EXPECT_EQ(failure<PairingSelector>(hex("02")), "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

TEST(LightCommandTest, IndexesValuesAndChecks) {
    EXPECT_EQ(encode_to_bytes(LightCommand{LightCommand::Power{true}}), hex("00 01"));
    // 6500 is 0x1964, hence 64 19 after the FB marker.
    EXPECT_EQ(encode_to_bytes(LightCommand{LightCommand::TemperatureKelvin{6500}}), hex("02 FB 64 19"));
    // 0x96 is 150, above the 100 that check_brightness allows. Decoding does not apply that range,
    // so a caller has to check it separately.
    EXPECT_EQ(*decode_from_bytes<LightCommand>(hex("01 96")), LightCommand{LightCommand::BrightnessPercent{150}});
    expect_round_trip(LightCommand{LightCommand::BrightnessNative{400}});
    EXPECT_EQ(failure<LightCommand>(hex("04")), "invalid value: integer `4`, expected variant index 0 <= i < 4");
    // A bool takes 0 or 1 alone; 2 is not read as true.
    EXPECT_EQ(failure<LightCommand>(hex("00 02")), "invalid u8 while decoding bool, expected 0 or 1, found 2");
}

TEST(RingCodecTest, SlotsAndAnswers) {
    // TopLeft is the last of eight slots, so 08 is already out of range.
    EXPECT_EQ(encode_to_bytes(RingSlot::TopLeft), hex("07"));
    EXPECT_EQ(failure<RingSlot>(hex("08")), "invalid value: integer `8`, expected variant index 0 <= i < 8");
    EXPECT_EQ(encode_to_bytes(RingAnswer::taken()), hex("00"));
    // An answer is laid out like a result: 00 for taken, or 01 followed by the rejection's index.
    EXPECT_EQ(encode_to_bytes(RingAnswer::rejected(RingRejection::EmptySlot)), hex("01 01"));
    EXPECT_EQ(*decode_from_bytes<RingAnswer>(hex("01 00")), RingAnswer::rejected(RingRejection::UnknownRing));
    // The outer byte is refused in the wording for results, while a bad rejection in the next
    // check gets the variant wording.
    EXPECT_EQ(failure<RingAnswer>(hex("02")), "invalid value: integer `2`, expected `Ok` or `Err`");
    EXPECT_EQ(failure<RingAnswer>(hex("01 02")), "invalid value: integer `2`, expected variant index 0 <= i < 2");
}

TEST(StateRecordsTest, RoundTripsAndChecks) {
    const AgentStatus status{true, false, true, InventoryState::Probed, AGENT_PROTOCOL_VERSION, "0.1.0", true, false};
    // Three bools, 01 for Probed, 0x23 for version 35, and 05 as the text's length; the last two
    // bools follow the text.
    EXPECT_EQ(encode_to_bytes(status), test::concat(hex("01 00 01 01 23 05"), test::concat(test::text_bytes("0.1.0"), hex("01 00"))));
    expect_round_trip(status);
    // Three valid bools lead up to the inventory state, where 3 is the first index refused.
    EXPECT_EQ(failure<AgentStatus>(hex("00 00 00 03")), "invalid value: integer `3`, expected variant index 0 <= i < 3");
    // A 48-bit value exceeds a u32, so it exercises the wider integer form.
    expect_round_trip(AgentIdentity{0xFFFF'FFFF'FFFF, AGENT_PROTOCOL_VERSION});
    expect_round_trip(TextPair{"a", "b"});
    // 1.5 and -2 are exact in binary, so comparing with == after the trip is sound.
    expect_round_trip(std::vector<MonitorEvent>{{MonitorEvent::Text{"x", true}}, {MonitorEvent::Pair{1.5f, -2.0f}},
                                                {MonitorEvent::Empty{}}});
    EXPECT_EQ(encode_to_bytes(std::vector<MonitorEvent>{}), hex("00"));
    // 00 00 C0 3F is 1.5 with the low byte first; the second float then has three of its four
    // bytes.
    EXPECT_EQ(failure<MonitorEvent>(hex("01 00 00 C0 3F 00 00 80")), "io error: unexpected end of file");
    EXPECT_EQ(failure<MonitorEvent>(hex("00 00 02")), "invalid u8 while decoding bool, expected 0 or 1, found 2");
    EXPECT_EQ(failure<MonitorEvent>(hex("03")), "invalid value: integer `3`, expected variant index 0 <= i < 3");
}

TEST(DeviceRecordsTest, RoundTripsAndChecks) {
    expect_round_trip(WheelMode{WheelInversion::Inverted, true, WheelTarget::Diverted});
    EXPECT_EQ(failure<WheelMode>(hex("02")), "invalid value: integer `2`, expected variant index 0 <= i < 2");
    expect_round_trip(BacklightState{true, 3, 5, 250, 255});
    // Single-byte fields are written raw: 250 and 255 stay FA and FF, with no marker such as FB
    // before them.
    EXPECT_EQ(encode_to_bytes(BacklightState{true, 3, 5, 250, 255}), hex("01 03 05 FA FF"));
    EXPECT_EQ(failure<BacklightState>(hex("01 04")), "invalid value: integer `4`, expected variant index 0 <= i < 4");
    EXPECT_EQ(failure<BacklightState>(hex("01 03 06")), "invalid value: integer `6`, expected variant index 0 <= i < 6");
    expect_round_trip(FnLockState{true, false});
    expect_round_trip(DpiReading{800, {400, 800, 1600, 3200}});
    // The u16 range check also holds for list elements: the reading 1600 and the count 1 pass,
    // then 65536 is refused.
    EXPECT_EQ(failure<DpiReading>(hex("FB 40 06 01 FC 00 00 01 00")),
              "Invalid u16 65536: you may have a version disagreement?");
}

}  // namespace
}  // namespace quilmet::ipc
