#include "quilmet/ipc/frame.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace quilmet::ipc {

IoError frame_too_big_error() { return IoError{IoErrorKind::InvalidData, "frame size too big"}; }

IoError bytes_remaining_error() { return IoError{IoErrorKind::Other, "bytes remaining on stream"}; }

namespace {
std::uint32_t load_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::atomic<std::size_t>& read_buffer_gauge() {
    static std::atomic<std::size_t> bytes{0};
    return bytes;
}

// Rooms up to this size come from the heap; larger ones from the system. Keeping large blocks
// out of the allocator keeps its mmap threshold where it was: once raised, freed frames would
// stay in its arenas.
constexpr std::size_t kHeapRoomLimit = 64 * 1024;

std::size_t page_round(std::size_t n) {
    static const std::size_t page = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
    }();
    return (n + page - 1) / page * page;
}

// Uninitialised: untouched until read into.
std::uint8_t* heap_room(std::size_t bytes) {
    void* p = std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<std::uint8_t*>(p);
}

// Address space only: nothing is resident or committed until made usable.
std::uint8_t* reserve_pages(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANON, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}
}  // namespace

std::size_t frame_read_buffer_bytes() { return read_buffer_gauge().load(std::memory_order_relaxed); }

namespace detail {

FrameRoom::FrameRoom(std::size_t size) { reset(size); }

FrameRoom::~FrameRoom() { release(); }

FrameRoom::FrameRoom(FrameRoom&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

FrameRoom& FrameRoom::operator=(FrameRoom&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

void FrameRoom::release() {
    if (data_ == nullptr) return;
    read_buffer_gauge().fetch_sub(size_, std::memory_order_relaxed);
    if (mapped_ != 0) {
        ::munmap(data_, mapped_);
    } else {
        std::free(data_);
    }
    data_ = nullptr;
    size_ = mapped_ = 0;
}

void FrameRoom::reset(std::size_t size) {
    release();
    data_ = heap_room(size);
    size_ = size;
    read_buffer_gauge().fetch_add(size_, std::memory_order_relaxed);
}

void FrameRoom::grow(std::size_t size, std::size_t keep, std::size_t reserve) {
    if (size <= size_) return;
    keep = std::min(keep, size_);
    std::uint8_t* fresh = nullptr;
    std::size_t mapped = 0;
    if (mapped_ != 0 && size <= mapped_) {
        // In place: only the new pages become usable, and none is touched here.
        const std::size_t from = page_round(size_);
        const std::size_t to = page_round(size);
        if (to == from || ::mprotect(data_ + from, to - from, PROT_READ | PROT_WRITE) == 0) {
            fresh = data_;
            mapped = mapped_;
        }
    } else if (mapped_ == 0 && size <= kHeapRoomLimit) {
        // The allocator can often extend the block where it is, and copies it otherwise.
        void* moved = std::realloc(data_, size);
        if (moved == nullptr) throw std::bad_alloc();
        data_ = static_cast<std::uint8_t*>(moved);
        fresh = data_;
    }
    if (fresh == nullptr && size > kHeapRoomLimit) {
        mapped = page_round(std::max(size, reserve));
        fresh = reserve_pages(mapped);
        if (fresh != nullptr && ::mprotect(fresh, page_round(size), PROT_READ | PROT_WRITE) != 0) {
            ::munmap(fresh, mapped);
            fresh = nullptr;
        }
        if (fresh == nullptr) mapped = 0;  // the system refused: the heap may still have room
    }
    if (fresh == nullptr) fresh = heap_room(size);
    if (fresh != data_) {
        if (keep != 0) std::memcpy(fresh, data_, keep);
        release();
    }
    read_buffer_gauge().fetch_add(size - size_, std::memory_order_relaxed);
    data_ = fresh;
    size_ = size;
    mapped_ = mapped;
}

}  // namespace detail

FrameReader::FrameReader() : buf_(FRAME_BUFFER_SIZE) {}

void FrameReader::release_handed_out() {
    start_ += handed_out_;
    handed_out_ = 0;
    if (start_ == end_) start_ = end_ = 0;
}

void FrameReader::idle() {
    release_handed_out();
    // A large frame's room is not kept for a connection that may stay idle for hours; while
    // bytes keep coming it is, so that back-to-back frames do not each pay for fresh pages.
    if (start_ == end_ && buf_.size() > FRAME_BUFFER_SIZE) buf_.reset(FRAME_BUFFER_SIZE);
}

// Room for `size` bytes with the unread ones at the front.
void FrameReader::grow_to(std::size_t size, std::size_t reserve) {
    compact();
    buf_.grow(size, end_, reserve);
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
        // The frame's total is reserved as address space only, so later steps grow in place.
        std::size_t grown = buf_.size() + std::max(buf_.size(), FRAME_BUFFER_SIZE);
        std::size_t reserve = grown;
        if (buffered() >= FRAME_HEADER_SIZE) {
            const std::size_t total = FRAME_HEADER_SIZE + load_be32(buf_.data());
            if (total > buf_.size() && total <= FRAME_HEADER_SIZE + MAX_FRAME_LENGTH) {
                grown = std::min(grown, total);
                reserve = total;
            }
        }
        grow_to(grown, reserve);
    }
    return {buf_.data() + end_, buf_.size() - end_};
}

void FrameReader::commit(std::size_t n) { end_ += std::min(n, buf_.size() - end_); }

void FrameReader::feed(std::span<const std::uint8_t> bytes) {
    release_handed_out();
    if (buf_.size() - end_ < bytes.size()) compact();
    if (buf_.size() - end_ < bytes.size()) grow_to(end_ + bytes.size(), end_ + bytes.size());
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
