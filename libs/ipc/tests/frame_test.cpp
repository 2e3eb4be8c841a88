/*
 * Tests how a byte stream is cut into frames of a four-byte big-endian length and a payload, and
 * how such frames are queued for writing. FrameReader takes bytes through feed, or through prepare
 * and commit, and hands out payloads with next_frame, whose result separates an error, no complete
 * frame yet, and a frame. finish tells whether the stream ended between frames. Besides the
 * contents, the tests follow the size of the read buffer and the writer's flush threshold.
 */
#include "quilmet/ipc/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "hex.hpp"

namespace quilmet::ipc {
namespace {

using test::hex;

// Builds a frame of the given payload length, with the most significant length byte first.
std::vector<std::uint8_t> frame_of(std::size_t length, std::uint8_t fill = 0xAB) {
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                                     static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.resize(4 + length, fill);
    return out;
}

TEST(FrameReaderTest, YieldsPayloadsInOrderAndEndsNormallyBetweenFrames) {
    FrameReader reader;
    // Three frames arrive in one piece: two bytes, none, and one. The empty frame must come out as
    // an empty payload and not be mistaken for "no frame yet".
    reader.feed(hex("00 00 00 02 01 02 00 00 00 00 00 00 00 01 07"));
    std::vector<std::vector<std::uint8_t>> payloads;
    while (true) {
        auto next = reader.next_frame();
        ASSERT_TRUE(next);
        if (!*next) break;
        // Copied at once, because the payload is a view into the reader's buffer.
        payloads.emplace_back((*next)->begin(), (*next)->end());
    }
    EXPECT_EQ(payloads, (std::vector<std::vector<std::uint8_t>>{hex("01 02"), {}, hex("07")}));
    EXPECT_TRUE(reader.finish());
}

// The first input stops inside the header, the second after one of three payload bytes. Neither is
// an error for next_frame, since more could still come; only finish knows that the stream has
// ended.
TEST(FrameReaderTest, PartialFrameAtEndOfStreamFails) {
    for (const char* bytes : {"00 00", "00 00 00 03 01"}) {
        FrameReader reader;
        reader.feed(hex(bytes));
        auto next = reader.next_frame();
        ASSERT_TRUE(next);
        EXPECT_FALSE(*next);
        auto end = reader.finish();
        ASSERT_FALSE(end) << bytes;
        EXPECT_EQ(end.error().message, "bytes remaining on stream");
    }
}

// Refusing on the header means an oversized frame is turned away before its payload is collected.
// The length exactly at the limit must still pass.
TEST(FrameReaderTest, LimitIsCheckedOnTheLengthAlone) {
    FrameReader over;
    over.feed(hex("00 80 00 01"));  // 8,388,609, no payload yet
    auto refused = over.next_frame();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "frame size too big");
    EXPECT_EQ(refused.error().kind, IoErrorKind::InvalidData);

    FrameReader at_limit;
    at_limit.feed(frame_of(MAX_FRAME_LENGTH));
    auto accepted = at_limit.next_frame();
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(*accepted);
    EXPECT_EQ((*accepted)->size(), MAX_FRAME_LENGTH);
}

// The frame is larger than the initial buffer and arrives in pieces of at most 3,000 bytes, so
// prepare has to enlarge the buffer while keeping what has already come.
TEST(FrameReaderTest, PrepareGrowsTheBufferToFitOneFrame) {
    FrameReader reader;
    EXPECT_EQ(reader.capacity(), FRAME_BUFFER_SIZE);
    const auto bytes = frame_of(20000, 0x11);
    std::size_t fed = 0;
    std::optional<std::vector<std::uint8_t>> payload;
    while (!payload) {
        auto space = reader.prepare();
        ASSERT_FALSE(space.empty());
        const std::size_t n = std::min<std::size_t>({space.size(), bytes.size() - fed, 3000});
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(fed), n, space.begin());
        reader.commit(n);
        fed += n;
        auto next = reader.next_frame();
        ASSERT_TRUE(next);
        if (*next) payload.emplace((*next)->begin(), (*next)->end());
    }
    EXPECT_EQ(payload->size(), 20000u);
    // Growth stops at the size of this frame, 4 + 20,000, and does not run on to the next
    // doubling.
    EXPECT_EQ(reader.capacity(), 20004u);
    EXPECT_TRUE(reader.finish());
}

// A claimed length costs nothing until its bytes come: the buffer grows with them (at most
// doubling what it held) and shrinks back once the frame has been taken and the stream is idle.
TEST(FrameReaderTest, TheBufferFollowsTheBytesThatCameNotTheLengthClaimed) {
    // Measured first because the count covers all readers, and others may already exist; the
    // checks compare against this baseline.
    const std::size_t before = frame_read_buffer_bytes();
    {
        FrameReader reader;
        const auto bytes = frame_of(MAX_FRAME_LENGTH, 0x5A);
        std::size_t fed = 0;
        std::optional<std::span<const std::uint8_t>> payload;
        while (!payload) {
            auto space = reader.prepare();
            ASSERT_FALSE(space.empty());
            // After the four header bytes, for example, the bound is 2 * 4 + 8,192 = 8,200,
            // although the header has announced the maximum length.
            EXPECT_LE(reader.capacity(), 2 * fed + FRAME_BUFFER_SIZE) << "after " << fed << " bytes";
            EXPECT_EQ(frame_read_buffer_bytes(), before + reader.capacity());
            // The first piece is the header alone, which isolates the effect of the claimed length
            // from that of the payload bytes.
            const std::size_t n = std::min<std::size_t>(
                {space.size(), bytes.size() - fed, fed == 0 ? std::size_t{4} : std::size_t{65536}});
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(fed), n, space.begin());
            reader.commit(n);
            fed += n;
            if (fed == 4) {
                EXPECT_EQ(reader.capacity(), FRAME_BUFFER_SIZE);  // the header alone
            }
            auto next = reader.next_frame();
            ASSERT_TRUE(next);
            // This keeps a view, not a copy, so the contents are checked below before the reader
            // is used again.
            payload = *next;
        }
        ASSERT_EQ(payload->size(), MAX_FRAME_LENGTH);
        EXPECT_TRUE(std::all_of(payload->begin(), payload->end(), [](std::uint8_t b) { return b == 0x5A; }));
        EXPECT_EQ(reader.capacity(), FRAME_HEADER_SIZE + MAX_FRAME_LENGTH);
        auto none = reader.next_frame();
        ASSERT_TRUE(none);
        EXPECT_FALSE(*none);
        // Gives the large buffer back. Views handed out earlier must not be used after this.
        reader.idle();
        EXPECT_EQ(reader.capacity(), FRAME_BUFFER_SIZE);
        EXPECT_EQ(frame_read_buffer_bytes(), before + FRAME_BUFFER_SIZE);
    }
    // The reader is gone with its scope, so its share of the count must be gone too.
    EXPECT_EQ(frame_read_buffer_bytes(), before);
}

TEST(FrameWriterTest, AppendsLengthAndPayloadAndRefusesOversize) {
    FrameWriter writer;
    ASSERT_TRUE(writer.write_frame(hex("01 00 00 23")));
    EXPECT_EQ(std::vector<std::uint8_t>(writer.pending().begin(), writer.pending().end()),
              hex("00 00 00 04 01 00 00 23"));

    // One byte over the limit is refused, and the 8 bytes already pending stay as they were.
    // Removing that byte gives the largest payload that is accepted.
    std::vector<std::uint8_t> big(MAX_FRAME_LENGTH + 1);
    auto refused = writer.write_frame(big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "frame size too big");
    EXPECT_EQ(writer.pending().size(), 8u);

    big.pop_back();
    EXPECT_TRUE(writer.write_frame(big));
    EXPECT_TRUE(writer.should_flush());
    writer.consume(writer.pending().size());
    EXPECT_TRUE(writer.empty());
}

// The length prefix counts towards the threshold: 8,187 payload bytes and 4 of prefix make 8,191,
// one short. An empty frame then adds its own prefix, which brings the total to 8,195.
TEST(FrameWriterTest, FlushThresholdIsTheBufferSize) {
    FrameWriter writer;
    std::vector<std::uint8_t> payload(FRAME_BUFFER_SIZE - 5);
    ASSERT_TRUE(writer.write_frame(payload));
    EXPECT_FALSE(writer.should_flush());  // 8,191 bytes
    ASSERT_TRUE(writer.write_frame({}));
    EXPECT_TRUE(writer.should_flush());
}

}  // namespace
}  // namespace quilmet::ipc
