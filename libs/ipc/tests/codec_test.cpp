/*
 * Pins the wire encoding byte for byte, in both directions, along with the exact text of decoding
 * errors. Most tests encode a value and compare it with a hex string, or decode hex written by
 * hand to reach forms the writer does not produce, such as overlong integers, false counts and
 * repeated keys. Integers, lengths, counts and tags share one variable-length form, so its
 * boundaries return in the tests for text, durations, lists and results. The separate size
 * calculation is checked against the bytes really written.
 */
#include "quilmet/ipc/codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

#include "hex.hpp"

namespace quilmet::ipc {
namespace {

using test::hex;

// Gives the error text of a decode that should fail. A decode that succeeds yields "<decoded>", so
// the comparison fails with a readable value instead of reaching for an error that is not there.
template <class T>
std::string decode_failure(const std::vector<std::uint8_t>& bytes) {
    auto r = decode_from_bytes<T>(bytes);
    if (r) return "<decoded>";
    return r.error().message;
}

struct VarintCase {
    std::uint64_t value;
    const char* bytes;
};

// Values up to 250 are a single byte. Above that a marker tells the width of the little-endian
// number after it: FB for two bytes, FC for four, FD for eight. So 300, which is 0x012C, becomes
// FB 2C 01, and each boundary is tested on both sides.
TEST(VarintTest, WriterUsesShortestFormAndSizePassAgrees) {
    const VarintCase cases[] = {
        {0, "00"},
        {250, "FA"},
        {251, "FB FB 00"},
        {300, "FB 2C 01"},
        {65535, "FB FF FF"},
        {65536, "FC 00 00 01 00"},
        {70000, "FC 70 11 01 00"},
        {4294967295u, "FC FF FF FF FF"},
        {4294967296u, "FD 00 00 00 00 01 00 00 00"},
        {std::numeric_limits<std::uint64_t>::max(), "FD FF FF FF FF FF FF FF FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto bytes = encode_to_bytes(c.value);
        EXPECT_EQ(bytes, hex(c.bytes));
        EXPECT_EQ(encoded_size(c.value), bytes.size());
        EXPECT_EQ(Writer::varint_size(c.value), bytes.size());
        auto back = decode_from_bytes<std::uint64_t>(bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, c.value);
    }
}

// The reader judges the value and not the width it was written in: 300 in the eight-byte form
// still fits a 16-bit target.
TEST(VarintTest, ReaderAcceptsLongerFormsForAnyWidth) {
    EXPECT_EQ(*decode_from_bytes<std::uint16_t>(hex("FB 05 00")), 5);
    EXPECT_EQ(*decode_from_bytes<std::uint32_t>(hex("FC 07 00 00 00")), 7u);
    EXPECT_EQ(*decode_from_bytes<std::uint16_t>(hex("FD 2C 01 00 00 00 00 00 00")), 300);
    EXPECT_EQ(*decode_from_bytes<std::uint64_t>(hex("FB 01 00")), 1u);
}

TEST(DecodeErrorTest, FailureTexts) {
    struct Case {
        const char* name;
        std::string actual;
        std::string expected;
    };
    // In the UTF-8 cases the reported length counts the bytes that were acceptable up to the
    // fault: E2 82 41 breaks at its third byte and gives 2, ED A0 breaks at its second and gives
    // 1. E2 82 at the end of the text is called incomplete instead, and the index is where the
    // sequence starts.
    const Case cases[] = {
        {"u8 at end", decode_failure<std::uint8_t>({}), "io error: unexpected end of file"},
        {"bytes after marker", decode_failure<std::uint16_t>(hex("FB 01")), "io error: unexpected end of file"},
        {"float short", decode_failure<float>(hex("00 00 80")), "io error: unexpected end of file"},
        {"fixed array short", decode_failure<std::array<std::uint8_t, 6>>(hex("01 02 03 04 05")),
         "io error: unexpected end of file"},
        {"text past end", decode_failure<std::string>(hex("05 61 62 63")), "io error: "},
        {"marker 254", decode_failure<std::uint64_t>(hex("FE 00 00")),
         "Invalid value (u128 range): you may have a version or configuration disagreement?"},
        {"marker 255", decode_failure<std::uint64_t>(hex("FF")),
         "byte 255 is reserved as an extension point of the encoding\n"
         "and must not encode any value;\n"
         "do the peers run mismatched versions or configurations of the encoding?"},
        {"u16 too wide", decode_failure<std::uint16_t>(hex("FC 00 00 01 00")),
         "Invalid u16 65536: you may have a version disagreement?"},
        {"u32 too wide", decode_failure<std::uint32_t>(hex("FD 00 00 00 00 01 00 00 00")),
         "Invalid u32 4294967296: you may have a version disagreement?"},
        {"bool 2", decode_failure<bool>(hex("02")), "invalid u8 while decoding bool, expected 0 or 1, found 2"},
        {"option tag 2", decode_failure<std::optional<std::uint8_t>>(hex("02")),
         "tag for enum is not valid, found 2"},
        {"invalid utf-8 lead", decode_failure<std::string>(hex("03 61 FF 62")),
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
        {"bad continuation", decode_failure<std::string>(hex("04 61 E2 82 41")),
         "string is not valid utf8: invalid utf-8 sequence of 2 bytes from index 1"},
        {"incomplete sequence", decode_failure<std::string>(hex("03 61 E2 82")),
         "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
        {"surrogate", decode_failure<std::string>(hex("03 ED A0 80")),
         "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"trailing", decode_failure<std::uint8_t>(hex("01 02")), "Slice had bytes remaining after deserialization"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(DecodeErrorTest, EnumAndResultIndexTexts) {
    // With two variants the valid indexes are 0 and 1, so 2 is the first one refused.
    const auto r_bytes = hex("02");
    Reader r(r_bytes);
    std::uint32_t index = 0;
    EXPECT_EQ(r.read_variant_index(index, 2).error().message,
              "invalid value: integer `2`, expected variant index 0 <= i < 2");

    // 2^32 does not fit the 32-bit index, so the width error is reported before the range of
    // variants is considered.
    const auto wide_bytes = hex("FD 00 00 00 00 01 00 00 00");
    Reader wide(wide_bytes);
    EXPECT_EQ(wide.read_variant_index(index, 2).error().message,
              "Invalid u32 4294967296: you may have a version disagreement?");

    const auto result_bytes = hex("02");
    Reader result(result_bytes);
    bool is_error = false;
    EXPECT_EQ(result.read_result_tag(is_error).error().message,
              "invalid value: integer `2`, expected `Ok` or `Err`");
}

TEST(TextTest, Utf8RoundTripAndEmptyText) {
    const std::string text = "h\xC3\xA9llo \xF0\x9F\x98\x80";
    EXPECT_EQ(*decode_from_bytes<std::string>(encode_to_bytes(text)), text);
    EXPECT_EQ(encode_to_bytes(std::string()), hex("00"));
}

TEST(TextTest, SizePassAgreesAcrossLengthPrefixWidths) {
    // The lengths sit on both sides of two prefix steps: 250 takes one byte, 251 and 65535 take
    // three, and 65536 takes five, for a total of 65541.
    for (std::size_t len : {250u, 251u, 65535u, 65536u}) {
        const std::string text(len, 'q');
        const auto bytes = encode_to_bytes(text);
        EXPECT_EQ(bytes.size(), encoded_size(text)) << len;
        EXPECT_EQ(bytes.size(), len + Writer::varint_size(len)) << len;
        EXPECT_EQ(*decode_from_bytes<std::string>(bytes), text);
    }
}

TEST(DurationTest, CarriesNanosecondsAndRejectsOverflow) {
    // The nanoseconds read 0x59682F00, or 1,500,000,000. A whole second is carried over, leaving 2
    // s and 500,000,000 ns.
    const auto carry_bytes = hex("01 FC 00 2F 68 59");
    Reader carry(carry_bytes);  // 1 s + 1,500,000,000 ns
    WireDuration d;
    ASSERT_TRUE(carry.read_duration(d));
    EXPECT_EQ(d, (WireDuration{2, 500'000'000}));

    // The seconds are already the largest 64-bit value and the nanoseconds are exactly
    // 1,000,000,000, so the carry of one second has nowhere to go.
    const auto overflow_bytes = hex("FD FF FF FF FF FF FF FF FF FC 00 CA 9A 3B");
    Reader overflow(overflow_bytes);
    EXPECT_EQ(overflow.read_duration(d).error().message, "overflow deserializing Duration");

    const auto wide_nanos_bytes = hex("00 FD 00 00 00 00 01 00 00 00");
    Reader wide_nanos(wide_nanos_bytes);
    EXPECT_EQ(wide_nanos.read_duration(d).error().message,
              "Invalid u32 4294967296: you may have a version disagreement?");
}

TEST(FloatTest, LittleEndianSinglePrecision) {
    // 1.5 is 0x3FC00000 in single precision, written lowest byte first and without a marker.
    EXPECT_EQ(encode_to_bytes(1.5f), hex("00 00 C0 3F"));
    EXPECT_EQ(*decode_from_bytes<float>(hex("00 00 C0 3F")), 1.5f);
}

TEST(ListTest, FalseCountFailsAtEndWithoutReservingIt) {
    // A count of 2^60 with three elements present: the reservation stays within 1 MiB.
    auto r = decode_from_bytes<std::vector<std::uint16_t>>(hex("FD 00 00 00 00 00 00 00 10 01 02 03"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "io error: unexpected end of file");
    // The cap counts elements, not bytes: 1 MiB divided by two bytes gives 524288, and by one byte
    // 1048576.
    EXPECT_EQ(list_reservation_cap<std::uint16_t>(), 524288u);
    EXPECT_EQ(list_reservation_cap<std::uint8_t>(), 1048576u);
}

TEST(MapTest, KeysAscendingAndLaterDuplicateWins) {
    // Key 3 is listed first, but std::map iterates in key order, so the entry for 1 is written
    // first, after the count of 2.
    std::map<std::uint8_t, std::string> m{{3, "c"}, {1, "a"}};
    EXPECT_EQ(encode_to_bytes(m), hex("02 01 01 61 03 01 63"));
    // The count says two entries and both have key 1; the second replaces "a" with "b", and the
    // map ends up smaller than its count.
    auto back = decode_from_bytes<std::map<std::uint8_t, std::string>>(hex("02 01 01 61 01 01 62"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 1u);
    EXPECT_EQ(back->at(1), "b");
}

TEST(ResultCodecTest, OkAndErrorBranches) {
    using R = Result<std::uint16_t, std::string>;
    // A tag comes first, 00 for a value and 01 for an error, followed by the content in its usual
    // form: 300 as a varint, "x" as length 1 and 78.
    EXPECT_EQ(encode_to_bytes(R(std::uint16_t{300})), hex("00 FB 2C 01"));
    EXPECT_EQ(encode_to_bytes(R(err(std::string("x")))), hex("01 01 78"));
    auto back = decode_from_bytes<Result<void, std::string>>(hex("01 01 78"));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->error(), "x");
    using VoidResult = Result<void, std::string>;
    EXPECT_EQ(decode_failure<VoidResult>(hex("02")),
              "invalid value: integer `2`, expected `Ok` or `Err`");
}

}  // namespace
}  // namespace quilmet::ipc
