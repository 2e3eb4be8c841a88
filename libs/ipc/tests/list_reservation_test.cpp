// What an announced list count can make the decoder allocate before its elements arrive. The
// allocation sizes are seen through a replacement of the global operator new, which
// ThreadSanitizer's runtime does not allow: there the test is left out (it runs no threads).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "quilmet/ipc/codec.hpp"

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILMET_NO_NEW_REPLACEMENT 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QUILMET_NO_NEW_REPLACEMENT 1
#endif

#ifndef QUILMET_NO_NEW_REPLACEMENT

namespace {
std::atomic<bool> recording{false};
std::atomic<std::size_t> first_allocation{0};
}  // namespace

void* operator new(std::size_t size) {
    if (recording.load(std::memory_order_relaxed)) {
        std::size_t none = 0;
        first_allocation.compare_exchange_strong(none, size);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// Every form that pairs with the deletes above, or a sanitizer's own forms free into them.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quilmet::ipc {
namespace {

// The first allocation of decoding `bytes` as a list of T: the reservation for the count.
template <class T>
std::size_t reservation_of(const std::vector<std::uint8_t>& bytes) {
    first_allocation = 0;
    recording = true;
    auto decoded = decode_from_bytes<std::vector<T>>(bytes);
    recording = false;
    EXPECT_FALSE(decoded) << "the count is false: the list ends early";
    return first_allocation.load();
}

// The count 2^28 (a u32 varint) followed by `elements` one-byte elements.
std::vector<std::uint8_t> false_count_then(std::size_t elements) {
    std::vector<std::uint8_t> bytes{0xFC, 0x00, 0x00, 0x00, 0x10};
    bytes.resize(bytes.size() + elements, 0x00);
    return bytes;
}

TEST(ListReservationTest, AFalseCountReservesNoMoreThanOneMebibyteNorTheBytesLeft) {
    // 2^28 announced, 3 bytes left: room for 3 elements at most.
    EXPECT_LE(reservation_of<std::uint8_t>(false_count_then(3)), 3u);
    EXPECT_LE(reservation_of<std::string>(false_count_then(3)), 3 * sizeof(std::string));
    // 2^28 announced, 64 KiB left: 64 Ki strings would take 2 MiB; the reservation stays at 1 MiB.
    EXPECT_LE(reservation_of<std::string>(false_count_then(64 * 1024)), MAX_LIST_RESERVATION_BYTES);
    // 2^28 announced, 1.5 MiB left of one-byte elements: 1 MiB reserved.
    EXPECT_LE(reservation_of<std::uint8_t>(false_count_then(1536 * 1024)), MAX_LIST_RESERVATION_BYTES);
}

}  // namespace
}  // namespace quilmet::ipc

#endif  // QUILMET_NO_NEW_REPLACEMENT
