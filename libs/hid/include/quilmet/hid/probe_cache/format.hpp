#pragma once
// The content of "probe-cache.json": a versioned list of entries, each under its device's 4-byte
// unit id. The writer produces compact JSON with every key in declared order; the reader is
// strict (duplicate keys, integer widths, variant words) and accepts every record in its array
// form as well. A document is accepted or rejected whole.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilmet/hid/probe_cache/records.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::hid {

// The file's key of an entry; its one variant is Bolt.
struct PersistedKey {
    struct Bolt {
        std::array<std::uint8_t, 4> unit_id{};
        friend bool operator==(const Bolt&, const Bolt&) = default;
    };
    Bolt bolt;
    friend bool operator==(const PersistedKey&, const PersistedKey&) = default;
};

struct PersistedEntry {
    PersistedKey key;
    ProbedFeatures probe;  // battery_unavailable is not persisted
    std::optional<BatteryFeatureKind> battery;
    EventFeatureIndices events;
    friend bool operator==(const PersistedEntry&, const PersistedEntry&) = default;
};

struct ProbeCacheSnapshot {
    std::uint32_t version = 0;
    std::vector<PersistedEntry> entries;
    friend bool operator==(const ProbeCacheSnapshot&, const ProbeCacheSnapshot&) = default;
};

// Compact, no trailing line break.
std::string write_probe_cache_document(const ProbeCacheSnapshot& snapshot);
// The snapshot, or why the document is rejected. Reading does not look at the version.
Result<ProbeCacheSnapshot, std::string> read_probe_cache_document(std::string_view text);

}  // namespace quilmet::hid
