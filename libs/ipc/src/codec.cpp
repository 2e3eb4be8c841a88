/*
 * Encodes and decodes a compact little-endian binary format: an integer below 251 takes one byte,
 * a larger one a marker byte and then 2, 4 or 8 bytes. Reader moves pos_ through a byte span and
 * reports bad input through a DecodeStatus, with the messages built in decode_error. Writer
 * appends to the buffer behind out_ from start_ on, and once limit_ would be passed it stops
 * storing and only counts. Its finish() cuts the buffer to the bytes stored, so the output is
 * complete only after that call; Reader's finish() refuses leftover input.
 */
#include "quilmet/ipc/codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "quilmet/runtime/utf8.hpp"

namespace quilmet::ipc {

namespace decode_error {

namespace {
DecodeError make(DecodeErrorKind kind, std::string message) { return DecodeError{kind, std::move(message)}; }
}  // namespace

DecodeError unexpected_eof() { return make(DecodeErrorKind::UnexpectedEof, "io error: unexpected end of file"); }

// The announced length is refused before anything is allocated; the detail is empty on purpose.
DecodeError text_past_end() { return make(DecodeErrorKind::UnexpectedEof, "io error: "); }

DecodeError marker_u128() {
    return make(DecodeErrorKind::InvalidValue,
                "Invalid value (u128 range): you may have a version or configuration disagreement?");
}

DecodeError marker_reserved() {
    return make(DecodeErrorKind::InvalidValue,
                "byte 255 is reserved as an extension point of the encoding\n"
                "and must not encode any value;\n"
                "do the peers run mismatched versions or configurations of the encoding?");
}

DecodeError invalid_u16(std::uint64_t value) {
    return make(DecodeErrorKind::InvalidValue,
                fmt::format("Invalid u16 {}: you may have a version disagreement?", value));
}

DecodeError invalid_u32(std::uint64_t value) {
    return make(DecodeErrorKind::InvalidValue,
                fmt::format("Invalid u32 {}: you may have a version disagreement?", value));
}

DecodeError invalid_bool(std::uint8_t byte) {
    return make(DecodeErrorKind::InvalidValue,
                fmt::format("{}, expected 0 or 1, found {}", "invalid u8 while decoding bool", byte));
}

DecodeError invalid_option_tag(std::uint8_t byte) {
    return make(DecodeErrorKind::InvalidValue, fmt::format("{}, found {}", "tag for enum is not valid", byte));
}

DecodeError invalid_variant_index(std::uint64_t index, std::uint32_t count) {
    return make(DecodeErrorKind::InvalidValue,
                fmt::format("invalid value: {}, expected {}", fmt::format("integer `{}`", index),
                            fmt::format("variant index 0 <= i < {}", count)));
}

DecodeError invalid_result_tag(std::uint64_t index) {
    return make(DecodeErrorKind::InvalidValue,
                fmt::format("invalid value: {}, expected {}", fmt::format("integer `{}`", index), "`Ok` or `Err`"));
}

DecodeError duration_overflow() { return make(DecodeErrorKind::InvalidValue, "overflow deserializing Duration"); }

DecodeError trailing_bytes() {
    return make(DecodeErrorKind::TrailingBytes, "Slice had bytes remaining after deserialization");
}

DecodeError invalid_field(std::string message) { return make(DecodeErrorKind::InvalidValue, std::move(message)); }

}  // namespace decode_error

DecodeStatus Reader::read_bool_slow(bool& out) {
    std::uint8_t byte = 0;
    QUILMET_TRY_VOID(read_u8(byte));
    if (byte > 1) return err(decode_error::invalid_bool(byte));
    out = byte == 1;
    return ok;
}

namespace {
// Puts the lowest byte first: 0x2C, 0x01 gives 0x2C + (0x01 << 8) = 300. It checks no bounds, so
// callers compare remaining() with the width first, and width must not exceed 8 or the shift would
// leave the 64-bit range.
std::uint64_t load_le(const std::uint8_t* p, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}
}  // namespace

// The first byte is either the value itself, 0 to 250, or a marker that gives the width of what
// follows: 251, 0x2C, 0x01 reads as 300.
DecodeStatus Reader::read_varint_slow(std::uint64_t& out) {
    std::uint8_t first = 0;
    QUILMET_TRY_VOID(read_u8(first));
    std::size_t width = 0;
    switch (first) {
        case 251: width = 2; break;
        case 252: width = 4; break;
        case 253: width = 8; break;
        case 254: return err(decode_error::marker_u128());
        case 255: return err(decode_error::marker_reserved());
        default: out = first; return ok;
    }
    if (remaining() < width) return err(decode_error::unexpected_eof());
    out = load_le(data_.data() + pos_, width);
    pos_ += width;
    return ok;
}

DecodeStatus Reader::read_f32(float& out) {
    if (remaining() < 4) return err(decode_error::unexpected_eof());
    out = std::bit_cast<float>(static_cast<std::uint32_t>(load_le(data_.data() + pos_, 4)));
    pos_ += 4;
    return ok;
}

DecodeStatus Reader::read_bytes(std::span<std::uint8_t> out) {
    if (remaining() < out.size()) return err(decode_error::unexpected_eof());
    // An empty span may have a null data pointer, which memcpy must not get even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), data_.data() + pos_, out.size());
    pos_ += out.size();
    return ok;
}

// The view points into the reader's input rather than a copy, so it must not outlive those bytes;
// read_text is for callers that need to own the text.
DecodeStatus Reader::read_text_view(std::string_view& out) {
    std::uint64_t len = 0;
    QUILMET_TRY_VOID(read_varint(len));
    if (len > remaining()) return err(decode_error::text_past_end());
    const auto bytes = data_.subspan(pos_, static_cast<std::size_t>(len));
    if (auto bad = runtime::validate_utf8(bytes)) {
        std::string detail =
            bad->error_len
                ? fmt::format("invalid utf-8 sequence of {} bytes from index {}", *bad->error_len, bad->valid_up_to)
                : fmt::format("incomplete utf-8 byte sequence from index {}", bad->valid_up_to);
        return err(DecodeError{DecodeErrorKind::InvalidUtf8, "string is not valid utf8: " + detail});
    }
    out = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    pos_ += bytes.size();
    return ok;
}

DecodeStatus Reader::read_text(std::string& out) {
    std::string_view view;
    QUILMET_TRY_VOID(read_text_view(view));
    out.assign(view);
    return ok;
}

// count is exclusive: with 3 variants, 2 passes and 3 is refused.
DecodeStatus Reader::read_variant_index_slow(std::uint32_t& out, std::uint32_t count) {
    std::uint32_t index = 0;
    QUILMET_TRY_VOID(read_u32(index));
    if (index >= count) return err(decode_error::invalid_variant_index(index, count));
    out = index;
    return ok;
}

DecodeStatus Reader::read_result_tag(bool& is_error) {
    std::uint32_t index = 0;
    QUILMET_TRY_VOID(read_u32(index));
    if (index > 1) return err(decode_error::invalid_result_tag(index));
    is_error = index == 1;
    return ok;
}

DecodeStatus Reader::read_option_tag_slow(bool& present) {
    std::uint8_t tag = 0;
    QUILMET_TRY_VOID(read_u8(tag));
    if (tag > 1) return err(decode_error::invalid_option_tag(tag));
    present = tag == 1;
    return ok;
}

// The input may hold more than a second in nanos, and the excess is carried over: 1 s and
// 2,500,000,000 ns become 3 s and 500,000,000 ns. Comparing secs with the maximum minus the carry
// finds an overflow without the sum ever wrapping.
DecodeStatus Reader::read_duration(WireDuration& out) {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    QUILMET_TRY_VOID(read_u64(secs));
    QUILMET_TRY_VOID(read_u32(nanos));
    constexpr std::uint32_t kNanosPerSec = 1'000'000'000;
    const std::uint64_t carry = nanos / kNanosPerSec;
    if (secs > std::numeric_limits<std::uint64_t>::max() - carry) return err(decode_error::duration_overflow());
    out = WireDuration{secs + carry, nanos % kNanosPerSec};
    return ok;
}

DecodeStatus Reader::finish() const {
    if (remaining() != 0) return err(decode_error::trailing_bytes());
    return ok;
}

std::size_t Writer::finish() {
    if (!finished_) {
        kept_ = stored();
        finished_ = true;
        out_->resize(start_ + kept_);
        cur_ = end_ = nullptr;
    }
    return size();
}

// Makes room for n more bytes and returns where they go, or null when they are only counted. cur_
// is already moved past them, so the caller must fill the gap.
std::uint8_t* Writer::grow(std::size_t n) {
    const std::size_t used = stored();
    // Subtracting avoids the overflow that used + n could have. Once counted_ is above zero even a
    // write that would fit is refused, so the stored bytes stay an unbroken prefix.
    if (counted_ > 0 || n > limit_ - used) {
        // Past the limit everything from here on is counted only, so size() stays exact.
        counted_ += n;
        end_ = cur_;
        return nullptr;
    }
    // At least double, at least 256 bytes, never past the limit.
    std::size_t want = std::max({used + n, 2 * used, std::size_t{256}});
    // With 200 bytes used and 100 more asked for, want is 400; a limit of 350 lowers it to 350,
    // which still holds the 300 because of the check above.
    want = std::min(want, limit_);
    out_->resize(start_ + want);
    std::uint8_t* base = out_->data() + start_;
    cur_ = base + used + n;
    end_ = base + want;
    return base + used;
}

// Must agree with the markers in read_varint_slow: 250 takes 1 byte, 251 and 65,535 take 3, and
// 65,536 takes 5.
std::size_t Writer::varint_size(std::uint64_t value) {
    if (value < 251) return 1;
    if (value <= 0xFFFF) return 3;
    if (value <= 0xFFFF'FFFF) return 5;
    return 9;
}

// Expects a value of at least 251; a smaller one has size 1 and would go out as marker 253 with
// nothing behind it. For 300 the bytes are 251, 0x2C, 0x01.
void Writer::write_wide_varint(std::uint64_t value) {
    const std::size_t n = varint_size(value);
    std::uint8_t bytes[9];
    bytes[0] = n == 3 ? 251 : n == 5 ? 252 : 253;
    for (std::size_t i = 0; i + 1 < n; ++i) bytes[i + 1] = static_cast<std::uint8_t>(value >> (8 * i));
    write_bytes(std::span<const std::uint8_t>(bytes, n));
}

void Writer::write_f32(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                                   static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
    write_bytes(bytes);
}

}  // namespace quilmet::ipc
