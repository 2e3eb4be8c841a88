#include "quilmet/ipc/frame.hpp"

#include <algorithm>
#include <cstring>

namespace quilmet::ipc {

IoError frame_too_big_error() { return IoError{IoErrorKind::InvalidData, "frame size too big"}; }

IoError bytes_remaining_error() { return IoError{IoErrorKind::Other, "bytes remaining on stream"}; }

namespace {
std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
}  // namespace

std::atomic<std::size_t>& detail::frame_read_buffer_gauge() {
    static std::atomic<std::size_t> bytes{0};
    return bytes;
}

std::size_t frame_read_buffer_bytes() { return detail::frame_read_buffer_gauge().load(std::memory_order_relaxed); }

FrameReader::FrameReader() : buf_(FRAME_BUFFER_SIZE) {}

void FrameReader::release_handed_out() {
    start_ += handed_out_;
    handed_out_ = 0;
    if (start_ != end_) return;
    start_ = end_ = 0;
    // A large frame's room is not kept for a connection that may stay idle for hours.
    if (buf_.size() > FRAME_BUFFER_SIZE) {
        decltype(buf_) fresh(FRAME_BUFFER_SIZE);
        buf_.swap(fresh);
    }
}

// A buffer of exactly `size` bytes with the unread ones at the front: a vector's own growth
// would allocate up to twice what is asked.
void FrameReader::grow_to(std::size_t size) {
    compact();
    decltype(buf_) grown;
    grown.reserve(size);
    grown.resize(size);
    std::memcpy(grown.data(), buf_.data(), end_);
    buf_.swap(grown);
}

// Moves the unread bytes to the front.
void FrameReader::compact() {
    if (start_ == 0) return;
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
}

std::span<std::uint8_t> FrameReader::prepare() {
    release_handed_out();
    if (end_ == buf_.size()) compact();
    if (end_ == buf_.size()) {
        // Full with part of one frame: grow with what has come, up to what the frame still needs.
        std::size_t grown = buf_.size() + std::max(buf_.size(), FRAME_BUFFER_SIZE);
        if (buffered() >= FRAME_HEADER_SIZE) {
            const std::size_t total = FRAME_HEADER_SIZE + load_be32(buf_.data());
            if (total > buf_.size() && total <= FRAME_HEADER_SIZE + MAX_FRAME_LENGTH) grown = std::min(grown, total);
        }
        grow_to(grown);
    }
    return std::span(buf_).subspan(end_);
}

void FrameReader::commit(std::size_t n) { end_ += std::min(n, buf_.size() - end_); }

void FrameReader::feed(std::span<const std::uint8_t> bytes) {
    release_handed_out();
    if (buf_.size() - end_ < bytes.size()) compact();
    if (buf_.size() - end_ < bytes.size()) grow_to(end_ + bytes.size());
    if (!bytes.empty()) std::memcpy(buf_.data() + end_, bytes.data(), bytes.size());
    end_ += bytes.size();
}

Result<std::optional<std::span<const std::uint8_t>>, IoError> FrameReader::next_frame() {
    release_handed_out();
    if (buffered() < FRAME_HEADER_SIZE) return std::optional<std::span<const std::uint8_t>>{};
    const std::size_t length = load_be32(buf_.data() + start_);
    if (length > MAX_FRAME_LENGTH) return err(frame_too_big_error());
    if (buffered() < FRAME_HEADER_SIZE + length) return std::optional<std::span<const std::uint8_t>>{};
    handed_out_ = FRAME_HEADER_SIZE + length;
    return std::optional<std::span<const std::uint8_t>>(
        std::span<const std::uint8_t>(buf_.data() + start_ + FRAME_HEADER_SIZE, length));
}

Result<void, IoError> FrameReader::finish() const {
    if (buffered() > handed_out_) return err(bytes_remaining_error());
    return ok;
}

FrameWriter::FrameWriter() { buf_.reserve(FRAME_BUFFER_SIZE); }

Result<void, IoError> FrameWriter::write_frame(std::span<const std::uint8_t> payload) {
    if (payload.size() > MAX_FRAME_LENGTH) return err(frame_too_big_error());
    const auto n = static_cast<std::uint32_t>(payload.size());
    const std::uint8_t header[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    buf_.insert(buf_.end(), header, header + 4);
    buf_.insert(buf_.end(), payload.begin(), payload.end());
    return ok;
}

void FrameWriter::consume(std::size_t n) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(std::min(n, buf_.size())));
}

}  // namespace quilmet::ipc
