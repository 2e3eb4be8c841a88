/*
 * Checks the keyed hash against fixed reference values and checks that the run id does not change
 * between calls.
 */
#include "quilmet/agent/identity.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace quilmet::agent {
namespace {

TEST(SipHash, MatchesTheReferenceVectorsWithTwoAndFourRounds) {
    // The reference key 00..0f and messages 00..(n-1).
    const std::uint64_t k0 = 0x0706050403020100ULL;
    // Key bytes 08 to 0f read as a little-endian number, so the last byte, 0f, comes first in the
    // literal.
    const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ULL;
    std::array<std::uint8_t, 15> message{};
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
    const std::span<const std::uint8_t> all(message);
    EXPECT_EQ(siphash(2, 4, k0, k1, all.first(0)), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(siphash(2, 4, k0, k1, all.first(1)), 0x74f839c593dc67fdULL);
    // Eight bytes fill exactly one 64-bit word, leaving no tail bytes.
    EXPECT_EQ(siphash(2, 4, k0, k1, all.first(8)), 0x93f5f5799a932462ULL);
    // Shows that the round counts take effect.
    EXPECT_NE(siphash(1, 3, k0, k1, all.first(4)), siphash(2, 4, k0, k1, all.first(4)));
}

TEST(AgentRunId, IsComputedOnceAndStaysTheSame) {
    const auto first = agent_run_id();
    EXPECT_EQ(agent_run_id(), first);
}

}  // namespace
}  // namespace quilmet::agent
