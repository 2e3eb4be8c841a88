#pragma once
// Frames of the agent socket: a 4-byte big-endian payload length, then the payload. Both types
// are sans-I/O: the connection code moves bytes between them and the socket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quilmet/ipc/codec.hpp"
#include "quilmet/ipc/io_error.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::ipc {

inline constexpr std::size_t MAX_FRAME_LENGTH = 8 * 1024 * 1024;
inline constexpr std::size_t FRAME_BUFFER_SIZE = 8 * 1024;
inline constexpr std::size_t FRAME_HEADER_SIZE = 4;

// "frame size too big", invalid data.
IoError frame_too_big_error();
// "bytes remaining on stream".
IoError bytes_remaining_error();

// Bytes held by the read buffers of every FrameReader alive in this process.
std::size_t frame_read_buffer_bytes();

namespace detail {
// The read buffer's room. Small rooms come from the heap. A large one is address space taken
// straight from the system for the whole frame and made usable in place as the bytes come, so
// growing it copies nothing and freeing it hands its pages back, whatever the allocator keeps.
class FrameRoom {
public:
    explicit FrameRoom(std::size_t size);
    ~FrameRoom();
    FrameRoom(FrameRoom&& other) noexcept;
    FrameRoom& operator=(FrameRoom&& other) noexcept;

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    // Makes `size` bytes usable with the first `keep` unchanged. `reserve`: the most this room
    // will be asked for before its next reset (the frame's total), taken at once as address
    // space only.
    void grow(std::size_t size, std::size_t keep, std::size_t reserve);
    // A fresh heap room of `size` bytes; a large room goes back to the system.
    void reset(std::size_t size);

private:
    void release();

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;  // bytes of address space taken from the system; 0: a heap room
};
}  // namespace detail

class FrameReader {
public:
    FrameReader();

    // Free space to read socket bytes into; never empty; invalidates any payload handed out
    // before. The buffer grows with the bytes that have come (at most doubling, never past the
    // frame being read), so a claimed length alone costs nothing.
    std::span<std::uint8_t> prepare();
    // The stream has no bytes waiting (a read would block, or it ended): a buffer grown for a
    // large frame and holding nothing now goes back to FRAME_BUFFER_SIZE. Invalidates any payload
    // handed out before.
    void idle();
    // `n` bytes of the span from `prepare` were filled.
    void commit(std::size_t n);
    // Copies bytes in (tests, fuzzing, callers without their own read buffer).
    void feed(std::span<const std::uint8_t> bytes);

    // The next whole payload, cut out of the buffer in place and valid until the next call of
    // any member; none while more bytes are needed. A length above MAX_FRAME_LENGTH fails as soon
    // as the 4 length bytes are in, before any payload arrives.
    Result<std::optional<std::span<const std::uint8_t>>, IoError> next_frame();

    // The stream ended: normal between frames, "bytes remaining on stream" inside one.
    Result<void, IoError> finish() const;

    std::size_t buffered() const { return end_ - start_; }
    std::size_t capacity() const { return buf_.size(); }

private:
    void release_handed_out();
    void compact();
    void grow_to(std::size_t size, std::size_t reserve);

    detail::FrameRoom buf_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t handed_out_ = 0;  // bytes of the last payload (with its header) still in the buffer
};

class FrameWriter {
public:
    FrameWriter();

    // Appends the length and the payload; a payload over MAX_FRAME_LENGTH appends nothing.
    Result<void, IoError> write_frame(std::span<const std::uint8_t> payload);
    // Encodes the payload straight into the buffer with `encode_payload(Writer&)` and patches the
    // length in front of it afterwards. A payload over MAX_FRAME_LENGTH leaves the buffer as it
    // was; bytes past the limit are never stored.
    template <class EncodePayload>
    Result<void, IoError> encode_frame(EncodePayload&& encode_payload);

    // The buffer must go to the socket before a further frame is accepted.
    bool should_flush() const { return buf_.size() >= FRAME_BUFFER_SIZE; }
    std::span<const std::uint8_t> pending() const { return buf_; }
    // `n` bytes of `pending` reached the socket.
    void consume(std::size_t n);
    bool empty() const { return buf_.empty(); }

private:
    std::vector<std::uint8_t> buf_;
};

template <class EncodePayload>
Result<void, IoError> FrameWriter::encode_frame(EncodePayload&& encode_payload) {
    const std::size_t start = buf_.size();
    buf_.resize(start + FRAME_HEADER_SIZE);
    std::size_t length = 0;
    {
        Writer w(buf_, MAX_FRAME_LENGTH);
        encode_payload(w);
        length = w.finish();
    }
    if (length > MAX_FRAME_LENGTH) {
        buf_.resize(start);
        return err(frame_too_big_error());
    }
    for (std::size_t i = 0; i < FRAME_HEADER_SIZE; ++i)
        buf_[start + i] = static_cast<std::uint8_t>(length >> (8 * (FRAME_HEADER_SIZE - 1 - i)));
    return ok;
}

}  // namespace quilmet::ipc
