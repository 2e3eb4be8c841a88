/*
 * Keeps a per-node record of failed checks and of the last good inventory, and decides what to
 * show when a check fails. record_node_check_failure raises the counts and either replays the
 * stored inventory or passes the live one through, while record_node_check_success clears the
 * counts and replaces the stored copy. Both maps are keyed by node, and retain_nodes prunes them
 * to the nodes still present.
 */
#include "quilmet/device/inventory/ledger.hpp"

#include "quilmet/runtime/log.hpp"

namespace quilmet::device {

namespace {

// Stays at 255 instead of wrapping to 0, which would drop a long-failing node back below its
// thresholds.
void add_saturating(std::uint8_t& counter) {
    if (counter != UINT8_MAX) ++counter;
}

void log_decision(log::Level level, std::string_view message, const NodeFailureCounts& counts,
                  std::uint8_t kind_count, NodeCheckFailureKind kind) {
    if (!log::enabled(level, kLedgerTarget)) return;
    log::write(level, kLedgerTarget, message,
               {{"failures", counts.failures},
                {"channel_failures", kind_count},
                {"failure_kind", node_check_failure_kind_word(kind)}});
}

}  // namespace

std::string_view node_check_failure_kind_word(NodeCheckFailureKind kind) {
    return kind == NodeCheckFailureKind::Probe ? "probe" : "arrival replay";
}

// Applies two separate limits: the count for this kind of failure decides whether the channel is
// retired, and the count over both kinds decides how long the old inventory is replayed. With a
// threshold of 2, the second probe failure asks for retirement, and so does each further one until
// a success or a replay failure resets that count.
LedgerDecision record_node_check_failure(NodeCheckLedger& ledger, std::string_view node_key,
                                         std::optional<core::hid::ReceiverInfo> live, std::uint8_t retire_threshold,
                                         NodeCheckFailureKind kind) {
    auto counts_it = ledger.failure_counts.find(node_key);
    if (counts_it == ledger.failure_counts.end())
        counts_it = ledger.failure_counts.emplace(std::string(node_key), NodeFailureCounts{}).first;
    NodeFailureCounts& counts = counts_it->second;

    std::uint8_t kind_count = 0;
    if (kind == NodeCheckFailureKind::Probe) {
        add_saturating(counts.probe_failures);
        kind_count = counts.probe_failures;
    } else {
        add_saturating(counts.replay_failures);
        // A replay failure breaks a run of probe failures, so probe, replay, probe leaves the
        // probe count at 1. The reverse does not hold: probe failures leave the replay count
        // alone.
        counts.probe_failures = 0;
        kind_count = counts.replay_failures;
    }
    add_saturating(counts.failures);

    LedgerDecision decision;
    decision.retire_channel = kind_count >= retire_threshold;
    auto good = ledger.last_good.find(node_key);
    if (counts.failures > kReplayGraceFailures) {
        if (good != ledger.last_good.end()) {
            // Erasing the entry also means the warning appears once per outage, as later failures
            // find nothing left to erase.
            ledger.last_good.erase(good);
            log_decision(log::Level::Warn, "node check failures exhausted the replay grace — surfacing the live result",
                         counts, kind_count, kind);
        }
        decision.inventory = std::move(live);
    } else if (good != ledger.last_good.end()) {
        log_decision(log::Level::Debug, "node check incomplete — replaying its last good inventory", counts,
                     kind_count, kind);
        // Copied, not moved, because the next failure within the grace period replays the same
        // entry.
        decision.inventory = good->second;
    } else {
        decision.inventory = std::move(live);
    }
    return decision;
}

// A success without an inventory also drops the stored one, so a later failure cannot bring back a
// receiver that a good check found gone.
void record_node_check_success(NodeCheckLedger& ledger, std::string_view node_key,
                               std::optional<core::hid::ReceiverInfo> info) {
    if (auto it = ledger.failure_counts.find(node_key); it != ledger.failure_counts.end())
        ledger.failure_counts.erase(it);
    auto good = ledger.last_good.find(node_key);
    if (!info) {
        if (good != ledger.last_good.end()) ledger.last_good.erase(good);
    } else if (good != ledger.last_good.end()) {
        good->second = std::move(*info);
    } else {
        ledger.last_good.emplace(std::string(node_key), std::move(*info));
    }
}

std::optional<core::hid::ReceiverInfo> last_good_inventory(const NodeCheckLedger& ledger, std::string_view node_key) {
    auto it = ledger.last_good.find(node_key);
    if (it == ledger.last_good.end()) return std::nullopt;
    return it->second;
}

// Prunes both maps by the same set, so a node that returns after an absence starts with neither
// old failures nor an old inventory.
void retain_nodes(NodeCheckLedger& ledger, const std::set<std::string, std::less<>>& present) {
    std::erase_if(ledger.last_good, [&](const auto& entry) { return !present.contains(entry.first); });
    std::erase_if(ledger.failure_counts, [&](const auto& entry) { return !present.contains(entry.first); });
}

}  // namespace quilmet::device
