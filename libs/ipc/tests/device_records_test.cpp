/*
 * Pins the wire form of the device, lighting, inventory, snapshot and action ring records. Golden
 * byte strings fix what the encoder writes, round trips show that decoding restores the value, and
 * malformed input is matched against the exact error text. Integers below 251 take one byte;
 * larger ones carry a marker, FB for 16 bits, FC for 32 and FD for 64, followed by the value in
 * little-endian order. Enums and variants are written as an index, optionals as 00 or 01 before
 * the value, and texts as a byte length before the characters.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "hex.hpp"
#include "quilmet/ipc/records.hpp"
#include "round_trip.hpp"

namespace quilmet::ipc {
namespace {

using test::concat;
using test::expect_round_trip;
using test::failure;
using test::hex;
using test::text_bytes;

// The first byte selects the alternative: 00 Bolt, 02 Direct, 03 RawHid. Reordering the
// alternatives would change these bytes.
TEST(DeviceRouteCodecTest, GoldenBytesAndRoundTrips) {
    const DeviceRoute raw = DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:abc"};
    // 0x046D exceeds 250 and becomes FB 6D 04. The text is preceded by 0A, its length of ten
    // bytes.
    EXPECT_EQ(encode_to_bytes(raw),
              concat(hex("03 FB 6D 04 FB 00 C9 FB 43 FF FB 02 02 0A"), text_bytes("serial:abc")));
    // The slot is a plain byte, so 255 is the single byte FF. As a variable-length integer it
    // would have been FB FF 00.
    EXPECT_EQ(encode_to_bytes(DeviceRoute(DeviceRoute::Bolt{"AB", 255})),
              concat(hex("00 02"), concat(text_bytes("AB"), hex("FF"))));
    EXPECT_EQ(encode_to_bytes(DeviceRoute(DeviceRoute::Direct{0x046D, 0xB034})), hex("02 FB 6D 04 FB 34 B0"));
    for (const DeviceRoute& route :
         {DeviceRoute(DeviceRoute::Bolt{"3F2A", 1}), DeviceRoute(DeviceRoute::Unifying{"", 6}),
          DeviceRoute(DeviceRoute::Direct{0, 0xFFFF}), raw})
        expect_round_trip(route);
}

// Each input breaks at a different point: the variant index, the width of an integer, the end of
// the data, or the text encoding.
TEST(DeviceRouteCodecTest, DecoderChecks) {
    EXPECT_EQ(failure<DeviceRoute>(hex("04")),
              "invalid value: integer `4`, expected variant index 0 <= i < 4");
    // The index is checked against 32 bits before it is compared with the number of variants, so
    // 4294967296 gives the width error and not the variant one.
    EXPECT_EQ(failure<DeviceRoute>(hex("FD 00 00 00 00 01 00 00 00")),
              "Invalid u32 4294967296: you may have a version disagreement?");
    EXPECT_EQ(failure<DeviceRoute>(hex("02 FC 00 00 01 00 00")),
              "Invalid u16 65536: you may have a version disagreement?");
    // Bolt with the text "A" is complete up to the slot byte, which is absent.
    EXPECT_EQ(failure<DeviceRoute>(hex("00 01 41")), "io error: unexpected end of file");
    EXPECT_EQ(failure<DeviceRoute>(hex("00 01 FF 01")),
              "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0");
}

// Three plain bytes: the mode, the threshold and the torque. FF as threshold means permanent, and
// 00 as torque means that no torque is given, so neither field needs an optional marker.
TEST(SmartShiftCodecTest, WireFormAndThreshold) {
    auto ratchet = decode_from_bytes<SmartShift>(hex("01 FF 00"));
    ASSERT_TRUE(ratchet);
    EXPECT_EQ(ratchet->mode, SmartShiftMode::Ratchet);
    EXPECT_TRUE(ratchet->auto_disengage.is_permanent());
    EXPECT_FALSE(ratchet->tunable_torque);

    auto free = decode_from_bytes<SmartShift>(hex("00 0A 32"));
    ASSERT_TRUE(free);
    EXPECT_EQ(free->mode, SmartShiftMode::Free);
    // 0A is a threshold of 10 and 32 a torque of 50; encoding the result must reproduce the same
    // three bytes.
    EXPECT_EQ(free->auto_disengage.threshold_value()->value(), 10);
    EXPECT_EQ(free->tunable_torque->value, 50);
    EXPECT_EQ(encode_to_bytes(*free), hex("00 0A 32"));
    EXPECT_EQ(encode_to_bytes(*ratchet), hex("01 FF 00"));

    // Zero is refused as a threshold although it is valid in the torque position right after it.
    EXPECT_EQ(failure<SmartShift>(hex("00 00 00")),
              "SmartShiftThreshold is too small. The value must be greater or equal to 1.");
    EXPECT_EQ(failure<SmartShift>(hex("02 0A 00")),
              "invalid value: integer `2`, expected variant index 0 <= i < 2");
    EXPECT_EQ(failure<SmartShift>(hex("00 0A")), "io error: unexpected end of file");
}

// The layout is the enabled byte, the colour as hex text, then the brightness. The decoder is more
// lenient than the encoder: it accepts upper case and a leading '#', while the encoder writes six
// lower-case digits without one.
TEST(LightingCodecTest, WireFormAndChecks) {
    const Lighting orange{true, {0xFF, 0x80, 0x00}, 100};
    EXPECT_EQ(encode_to_bytes(orange), hex("01 06 66 66 38 30 30 30 64"));
    EXPECT_EQ(*decode_from_bytes<Lighting>(concat(hex("01 06"), concat(text_bytes("FF8000"), hex("64")))),
              orange);
    EXPECT_EQ(*decode_from_bytes<Lighting>(concat(hex("01 07"), concat(text_bytes("#ff8000"), hex("64")))),
              orange);
    EXPECT_EQ(encode_to_bytes(Lighting{false, {1, 2, 3}, 0}),
              concat(hex("00 06"), concat(text_bytes("010203"), hex("00"))));

    EXPECT_EQ(failure<Lighting>(hex("01 06 66 66 38 30 30 30 65")),
              "brightness must be between 0 and 100, got 101");
    // Seven characters are accepted only when the first is '#'; here all seven are digits.
    EXPECT_EQ(failure<Lighting>(concat(hex("01 07"), concat(text_bytes("ff80001"), hex("64")))),
              "invalid RGB color \"ff80001\": expected 6 hex digits (\"RRGGBB\", no '#')");
    // The colour is read before the brightness, and the enabled byte before both.
    EXPECT_EQ(failure<Lighting>(concat(hex("01 06"), concat(text_bytes("gg0000"), hex("C8")))),
              "invalid RGB color \"gg0000\": expected 6 hex digits (\"RRGGBB\", no '#')");
    EXPECT_EQ(failure<Lighting>(concat(hex("02 06"), concat(text_bytes("gg0000"), hex("C8")))),
              "invalid u8 while decoding bool, expected 0 or 1, found 2");
}

// A range is written as minimum, maximum, step and unit, and the decoder validates it as it reads,
// so a well-formed byte sequence can still be refused for its values.
TEST(LightCapabilitiesCodecTest, RangesAreCheckedOnReading) {
    expect_round_trip(test::light_capabilities());
    // power, brightness 0..=100 step 1 percent, no temperature, colour, zones
    EXPECT_TRUE(decode_from_bytes<LightCapabilities>(hex("01 01 00 64 01 00 00 00 00")));

    struct Case {
        const char* bytes;
        const char* message;
    };
    // In order: 100 is not a multiple of 3; the minimum 10 lies above the maximum 5; the step is
    // 0; FB C8 00 is 200, too much for a percentage; and the last input leaves brightness absent,
    // so the unit index 3 belongs to the temperature range.
    const Case cases[] = {
        {"01 01 00 64 03 00 00 00 00", "light range 0..=100 is not aligned to step 3"},
        {"01 01 0A 05 01 00 00 00 00", "light range minimum 10 is greater than maximum 5"},
        {"01 01 00 64 00 00 00 00 00", "light range step must be non-zero"},
        {"01 01 00 FB C8 00 01 00 00 00 00", "percentage light range 0..=200 exceeds 0..=100"},
        {"01 00 01 00 64 01 03 00 00", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure<LightCapabilities>(hex(c.bytes)), c.message) << c.bytes;
}

// Checks the smallest encoding and the first index past the end of several enums, where a changed
// enumerator count would show up.
TEST(InventoryRecordsTest, MinimalPairedDeviceAndEnumBounds) {
    PairedDevice minimal;
    minimal.slot = 1;
    // The slot followed by seven zero bytes: the default kind is index 0, online is false, and the
    // optional fields take one byte each for being absent.
    EXPECT_EQ(encode_to_bytes(minimal), hex("01 00 00 00 00 00 00 00"));
    // The kind is the fourth byte, and 0E is 14, one past the last valid index.
    EXPECT_EQ(failure<PairedDevice>(hex("01 00 00 0E 00 00 00 00")),
              "invalid value: integer `14`, expected variant index 0 <= i < 14");
    // 32 is 50 percent, then level 5 is out of range. The next input has the valid level 4 and
    // fails on status 6 instead.
    EXPECT_EQ(failure<BatteryInfo>(hex("32 05 00")),
              "invalid value: integer `5`, expected variant index 0 <= i < 5");
    EXPECT_EQ(failure<BatteryInfo>(hex("32 04 06")),
              "invalid value: integer `6`, expected variant index 0 <= i < 6");
    // The data stops after three of the four transport flags.
    EXPECT_EQ(failure<DeviceModelInfo>(hex("01 00 01 02 03 04 01 01 01")),
              "io error: unexpected end of file");
    // Nine valid flags come first, so the error proves that the tenth is read and checked too.
    EXPECT_EQ(failure<Capabilities>(hex("01 01 01 01 01 01 01 01 01 02")),
              "invalid u8 while decoding bool, expected 0 or 1, found 2");
    EXPECT_EQ(encode_to_bytes(DeviceKind::Light), hex("0D"));
    // Unknown is index 12 and sits before Light at 13, so it is not the last enumerator.
    EXPECT_EQ(encode_to_bytes(DeviceKind::Unknown), hex("0C"));
}

// The unit id is four raw bytes without a length because its size is fixed. The model ids are
// variable-length: 0x4082 is FB 82 40, 0 is 00 and 300 is FB 2C 01.
TEST(InventoryRecordsTest, ModelInfoLayout) {
    // entity count, serial present "S", unit id, four transports, three model ids, extended id
    EXPECT_EQ(encode_to_bytes(
                  DeviceModelInfo{2, "S", {1, 2, 3, 4}, {true, false, true, false}, {0x4082, 0, 300}, 9}),
              hex("02 01 01 53 01 02 03 04 01 00 01 00 FB 82 40 00 FB 2C 01 09"));
}

TEST(SnapshotCodecTest, FullFixtureRoundTrips) {
    const auto snap = test::full_snapshot();
    expect_round_trip(snap);
    expect_round_trip(AgentSnapshot{});
    // At start: the status, two empty lists, then false, absent, absent, empty.
    const auto start = encode_to_bytes(AgentSnapshot{});
    // The status is encoded separately so that this check fixes only the six bytes behind it and
    // does not depend on the layout of the status.
    const auto status = encode_to_bytes(AgentStatus{});
    EXPECT_EQ(start, concat(status, hex("00 00 00 00 00 00")));
}

TEST(ActionRingCodecTest, InvocationLayoutAndChecks) {
    ActionRingInvocation ring;
    ring.invocation_id = 300;
    ring.slots[RingSlot::Right] = RingSlotEntry{"Copy", true, RingIcon::Copy};
    ring.slots[RingSlot::Top] = RingSlotEntry{"", false, RingIcon::Ban};
    ring.target_app = "com.apple.finder";
    expect_round_trip(std::optional<ActionRingInvocation>(ring));

    ActionRingInvocation small;
    small.invocation_id = 7;
    small.slots[RingSlot::Bottom] = RingSlotEntry{"X", true, RingIcon::Paste};
    // Read as present, id 7, one slot, Bottom as 04, the one-byte label "X", enabled, Paste as 03,
    // and no target app.
    EXPECT_EQ(encode_to_bytes(std::optional<ActionRingInvocation>(small)), hex("01 07 01 04 01 58 01 03 00"));
    EXPECT_EQ(encode_to_bytes(std::optional<ActionRingInvocation>()), hex("00"));

    // Top twice: the later entry stays.
    auto twice = decode_from_bytes<ActionRingInvocation>(hex("07 02 00 01 41 00 00 00 01 42 01 35 00"));
    ASSERT_TRUE(twice) << twice.error().message;
    ASSERT_EQ(twice->slots.size(), 1u);
    // Icon byte 35 is 53, the last valid index, which is Ban. The entry is replaced as a whole:
    // label, flag and icon all come from the second one.
    EXPECT_EQ(twice->slots.at(RingSlot::Top), (RingSlotEntry{"B", true, RingIcon::Ban}));

    EXPECT_EQ(failure<RingSlotEntry>(hex("00 00 36")),
              "invalid value: integer `54`, expected variant index 0 <= i < 54");
    EXPECT_EQ(failure<RingSlotEntry>(hex("00 02 00")),
              "invalid u8 while decoding bool, expected 0 or 1, found 2");
    // The slot index is read before its entry, so 8 is refused there and the zeros behind it do
    // not matter.
    EXPECT_EQ(failure<ActionRingInvocation>(hex("07 01 08 00 00 00 00")),
              "invalid value: integer `8`, expected variant index 0 <= i < 8");
}

}  // namespace
}  // namespace quilmet::ipc
