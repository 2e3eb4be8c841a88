/*
 * Hashes a probe cache key by folding the fields of its active alternative, one after another,
 * into a seed that starts from the alternative's index.
 */
#include "quilmet/hid/probe_cache/records.hpp"

#include <string_view>

namespace quilmet::hid {

namespace {

// The running seed is shifted into the mix, so swapping two values changes the result.
std::size_t combine(std::size_t seed, std::size_t value) {
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

}  // namespace

std::size_t hash_value(const ProbeCacheKey& key) {
    return std::visit(
        [&](const auto& k) -> std::size_t {
            using K = std::decay_t<decltype(k)>;
            // Starting from the index gives alternatives that carry the same text different seeds.
            std::size_t seed = key.value.index();
            if constexpr (std::is_same_v<K, ProbeCacheKey::BoltUnit>) {
                for (auto b : k.unit_id) seed = combine(seed, b);
            } else if constexpr (std::is_same_v<K, ProbeCacheKey::UnifyingSlot>) {
                seed = combine(seed, std::hash<std::string_view>{}(k.receiver_identity));
                seed = combine(seed, k.slot);
            } else {
                seed = combine(seed, std::hash<std::string_view>{}(k.node_key));
            }
            return seed;
        },
        key.value);
}

}  // namespace quilmet::hid
