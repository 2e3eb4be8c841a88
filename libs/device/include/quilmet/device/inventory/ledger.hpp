#pragma once
// What a receiver node publishes while its checks fail. Per node key the ledger keeps the
// receiver information of the last complete check and counts the failed checks since: for three
// failures the remembered information is replayed, from the fourth the failed checks' own results
// are published until a check completes. It also says when failures of one kind reached the
// threshold at which the probe pass retires the node's channel.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quilmet/core/hid/inventory.hpp"

namespace quilmet::device {

inline constexpr std::string_view kLedgerTarget = "quilmet_device::inventory::ledger";
// Failures since the last complete check that still replay the remembered information.
inline constexpr std::uint8_t kReplayGraceFailures = 3;

// Each counter saturates at 255.
struct NodeFailureCounts {
    std::uint8_t probe_failures = 0;   // since the later of the last complete check and the last replay failure
    std::uint8_t replay_failures = 0;  // since the last complete check
    std::uint8_t failures = 0;         // all, since the last complete check
    friend bool operator==(const NodeFailureCounts&, const NodeFailureCounts&) = default;
};

enum class NodeCheckFailureKind : std::uint8_t { Probe, ArrivalReplay };

// "probe", "arrival replay".
std::string_view node_check_failure_kind_word(NodeCheckFailureKind kind);

struct LedgerDecision {
    std::optional<core::hid::ReceiverInfo> inventory;  // what the pass publishes for the node
    bool retire_channel = false;
    friend bool operator==(const LedgerDecision&, const LedgerDecision&) = default;
};

// Keys compare byte for byte.
struct NodeCheckLedger {
    std::map<std::string, core::hid::ReceiverInfo, std::less<>> last_good;
    std::map<std::string, NodeFailureCounts, std::less<>> failure_counts;
};

LedgerDecision record_node_check_failure(NodeCheckLedger& ledger, std::string_view node_key,
                                         std::optional<core::hid::ReceiverInfo> live, std::uint8_t retire_threshold,
                                         NodeCheckFailureKind kind);
// The node's check completed: its counters go; `info` becomes its last good information, or
// without one the remembered information goes too.
void record_node_check_success(NodeCheckLedger& ledger, std::string_view node_key,
                               std::optional<core::hid::ReceiverInfo> info);
std::optional<core::hid::ReceiverInfo> last_good_inventory(const NodeCheckLedger& ledger, std::string_view node_key);
// Forgets every node not in `present`.
void retain_nodes(NodeCheckLedger& ledger, const std::set<std::string, std::less<>>& present);

}  // namespace quilmet::device
