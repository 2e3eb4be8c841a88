#pragma once
// 64-bit FNV-1a: the lock files' key names and the RPC in-flight tables hash with it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quilmet::runtime {

inline constexpr std::uint64_t FNV1A_64_OFFSET = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t FNV1A_64_PRIME = 0x100000001b3ULL;

constexpr std::uint64_t fnv1a_64(std::span<const std::uint8_t> bytes) {
    std::uint64_t hash = FNV1A_64_OFFSET;
    for (std::uint8_t byte : bytes) {
        hash ^= byte;
        hash *= FNV1A_64_PRIME;
    }
    return hash;
}

constexpr std::uint64_t fnv1a_64(std::string_view text) {
    std::uint64_t hash = FNV1A_64_OFFSET;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= FNV1A_64_PRIME;
    }
    return hash;
}

// Over the 8 bytes of `value`, least significant first.
constexpr std::uint64_t fnv1a_64(std::uint64_t value) {
    std::uint64_t hash = FNV1A_64_OFFSET;
    for (int i = 0; i < 8; ++i) {
        hash ^= (value >> (8 * i)) & 0xff;
        hash *= FNV1A_64_PRIME;
    }
    return hash;
}

// A hasher for maps keyed by 64-bit ids.
struct Fnv1a64Hash {
    std::size_t operator()(std::uint64_t value) const noexcept {
        return static_cast<std::size_t>(fnv1a_64(value));
    }
};

}  // namespace quilmet::runtime
