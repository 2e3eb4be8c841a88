/*
 * Produces a 64-bit identifier that stays the same for the life of the process. It hashes the
 * process id with SipHash under two random keys, so a reused process id still gives a different
 * value in practice.
 */
#include "quilmet/agent/identity.hpp"

#include <unistd.h>

#include <array>
#include <bit>
#include <random>

namespace quilmet::agent {

namespace {

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    // The word is mixed in on both sides of the rounds, into v3 before and v0 after.
    void absorb(std::uint64_t m, int c) {
        v3 ^= m;
        for (int i = 0; i < c; ++i) round();
        v0 ^= m;
    }
};

// Reads n bytes, lowest first: 0x01, 0x02 gives 0x0201. n must not exceed 8, and 0 gives 0.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t out = 0;
    for (std::size_t i = 0; i < n; ++i) out |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return out;
}

}  // namespace

std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    // For 20 bytes this is 16: two full words are absorbed and 4 bytes are left for the tail.
    const std::size_t whole = data.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(data.data() + i, 8), c);
    const auto tail = load_le(data.data() + whole, data.size() - whole);
    // The tail has at most 7 bytes, so the length in the top byte never overlaps it. Empty input
    // still absorbs this one word.
    s.absorb(tail | (static_cast<std::uint64_t>(data.size() & 0xff) << 56), c);
    s.v2 ^= 0xff;
    for (int i = 0; i < d; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t agent_run_id() {
    // Initialised once, even with concurrent first calls. A forked child that inherits it keeps
    // the parent's value.
    static const std::uint64_t id = [] {
        std::random_device random;
        const auto word = [&] { return (static_cast<std::uint64_t>(random()) << 32) | random(); };
        const std::uint64_t k0 = word();
        const std::uint64_t k1 = word();
        const auto pid = static_cast<std::uint32_t>(::getpid());
        const std::array<std::uint8_t, 4> bytes = {
            static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8),
            static_cast<std::uint8_t>(pid >> 16), static_cast<std::uint8_t>(pid >> 24)};
        return siphash(1, 3, k0, k1, bytes);
    }();
    return id;
}

}  // namespace quilmet::agent
