// The replay grace and the retire thresholds of receiver nodes whose checks fail.

#include <gtest/gtest.h>

#include "quilmet/device/inventory/ledger.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::device {
namespace {

using core::hid::ReceiverInfo;

// Messages are compared in full, so a change of wording in the ledger has to be made here too.
constexpr std::string_view kReplay = "node check incomplete — replaying its last good inventory";
constexpr std::string_view kExhausted = "node check failures exhausted the replay grace — surfacing the live result";
constexpr std::string_view kNode = "RegistryEntryId(42)";

// Only the uid differs between two of these, so it alone shows in a comparison whether the
// remembered inventory or the live one came back.
ReceiverInfo receiver(std::string uid) {
    ReceiverInfo info;
    info.receiver_uid = std::move(uid);
    info.usb_ids = {0x046D, 0xC52B};
    info.name = "Unifying Receiver";
    return info;
}

TEST(NodeCheckLedger, ProbeFailuresReplayForThreeThenSurfaceTheLiveResult) {
    struct Step {
        bool replays;  // the remembered information comes back
        bool retire;
        std::string_view event;  // "" for none
    };
    // With a threshold of 2 the channel is to be retired from the second failure on, while the
    // replay lasts through the third. Failure 4 ends the grace with one warning; failures 5 and 6
    // still pass the live result but log nothing.
    const Step steps[] = {
        {true, false, kReplay}, {true, true, kReplay}, {true, true, kReplay},
        {false, true, kExhausted}, {false, true, ""}, {false, true, ""},
    };
    NodeCheckLedger ledger;
    record_node_check_success(ledger, kNode, receiver("GOOD"));
    testing::LogCapture logs;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i + 1);
        logs.clear();
        auto d = record_node_check_failure(ledger, kNode, receiver("LIVE"), 2, NodeCheckFailureKind::Probe);
        EXPECT_EQ(d.inventory, receiver(steps[i].replays ? "GOOD" : "LIVE"));
        EXPECT_EQ(d.retire_channel, steps[i].retire);
        auto records = logs.records();
        std::erase_if(records, [](const log::Record& r) { return r.target != kLedgerTarget; });
        if (steps[i].event.empty()) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, steps[i].event);
        EXPECT_EQ(records[0].level, steps[i].event == kReplay ? log::Level::Debug : log::Level::Warn);
        ASSERT_EQ(records[0].fields.size(), 3u);
        EXPECT_EQ(records[0].fields[0].name, "failures");
        EXPECT_EQ(records[0].fields[0].value, std::to_string(i + 1));
        EXPECT_EQ(records[0].fields[1].name, "channel_failures");
        // Every failure here is of the probe kind, so the count for that kind keeps step with the
        // total.
        EXPECT_EQ(records[0].fields[1].value, std::to_string(i + 1));
        EXPECT_EQ(records[0].fields[2].name, "failure_kind");
        EXPECT_EQ(records[0].fields[2].value, "probe");
    }
    // The end of the grace also drops the remembered inventory, so a later failure cannot replay
    // it.
    EXPECT_FALSE(last_good_inventory(ledger, kNode));
}

TEST(NodeCheckLedger, FirstFailureWithoutMemoryPassesTheLiveResultSilently) {
    NodeCheckLedger ledger;
    testing::LogCapture logs;
    auto d = record_node_check_failure(ledger, kNode, std::nullopt, 2, NodeCheckFailureKind::Probe);
    EXPECT_EQ(d, LedgerDecision{});
    // The counts are probe failures, arrival replay failures and all failures, in this order.
    EXPECT_EQ(ledger.failure_counts.at(std::string(kNode)), (NodeFailureCounts{1, 0, 1}));
    EXPECT_FALSE(logs.contains(kReplay));
}

TEST(NodeCheckLedger, ReplayFailureResetsTheProbeCountButNotTheGrace) {
    NodeCheckLedger ledger;
    record_node_check_success(ledger, kNode, receiver("GOOD"));
    testing::LogCapture logs;
    EXPECT_FALSE(record_node_check_failure(ledger, kNode, {}, 2, NodeCheckFailureKind::Probe).retire_channel);
    auto replay = record_node_check_failure(ledger, kNode, {}, 4, NodeCheckFailureKind::ArrivalReplay);
    EXPECT_FALSE(replay.retire_channel);
    EXPECT_EQ(*logs.find(kReplay).back().field("failure_kind"), "arrival replay");
    // channel_failures is the count of the failing kind, 1 for the first arrival replay, though it
    // is the second failure in all.
    EXPECT_EQ(*logs.find(kReplay).back().field("channel_failures"), "1");
    auto probe = record_node_check_failure(ledger, kNode, {}, 2, NodeCheckFailureKind::Probe);
    EXPECT_FALSE(probe.retire_channel);
    EXPECT_EQ(probe.inventory, receiver("GOOD"));
    // The arrival replay failure in between set the probe count back to 0, so this second probe
    // failure counts as 1 and misses the threshold of 2. The probe failure does not clear the
    // arrival replay count, and the total of 3 is the last that still replays.
    EXPECT_EQ(ledger.failure_counts.at(std::string(kNode)), (NodeFailureCounts{1, 1, 3}));
    // The fourth failure ends the grace whatever its kind.
    auto fourth = record_node_check_failure(ledger, kNode, {}, 4, NodeCheckFailureKind::ArrivalReplay);
    // The total is now 4, past the grace, so the live result is returned, which is empty here.
    // Only 2 arrival replay failures stand against the threshold of 4, so the channel stays.
    EXPECT_EQ(fourth.inventory, std::nullopt);
    EXPECT_FALSE(fourth.retire_channel);
    EXPECT_EQ(logs.count(kExhausted), 1u);
}

TEST(NodeCheckLedger, ArrivalReplayRetiresAtItsFourthFailure) {
    NodeCheckLedger ledger;
    for (int i = 1; i <= 4; ++i) {
        auto d = record_node_check_failure(ledger, kNode, {}, 4, NodeCheckFailureKind::ArrivalReplay);
        EXPECT_EQ(d.retire_channel, i == 4) << i;
    }
}

TEST(NodeCheckLedger, SuccessStartsANewGraceOrForgetsTheMemory) {
    NodeCheckLedger ledger;
    record_node_check_success(ledger, kNode, receiver("OLD"));
    // Three failures use up the grace. Without the reset by the next success, the failure after it
    // would be the fourth and give LIVE instead of NEW.
    for (int i = 0; i < 3; ++i) record_node_check_failure(ledger, kNode, {}, 2, NodeCheckFailureKind::Probe);
    record_node_check_success(ledger, kNode, receiver("NEW"));
    EXPECT_FALSE(ledger.failure_counts.contains(kNode));
    auto d = record_node_check_failure(ledger, kNode, receiver("LIVE"), 2, NodeCheckFailureKind::Probe);
    EXPECT_EQ(d.inventory, receiver("NEW"));
    EXPECT_FALSE(d.retire_channel);
    EXPECT_EQ(ledger.failure_counts.at(std::string(kNode)).failures, 1);

    // A success without an inventory forgets the old one, so the next failure, though within the
    // grace, has nothing to replay.
    record_node_check_success(ledger, kNode, std::nullopt);
    EXPECT_EQ(last_good_inventory(ledger, kNode), std::nullopt);
    EXPECT_EQ(record_node_check_failure(ledger, kNode, receiver("LIVE"), 2, NodeCheckFailureKind::Probe).inventory,
              receiver("LIVE"));
}

TEST(NodeCheckLedger, CountersSaturate) {
    NodeCheckLedger ledger;
    record_node_check_success(ledger, kNode, receiver("GOOD"));
    LedgerDecision d;
    for (int i = 0; i < 300; ++i) d = record_node_check_failure(ledger, kNode, {}, 2, NodeCheckFailureKind::Probe);
    // The counts stop at 255. Wrapping round would leave 300 - 256 = 44 here, and the next failure
    // would then miss the threshold of 255.
    EXPECT_EQ(ledger.failure_counts.at(std::string(kNode)), (NodeFailureCounts{255, 0, 255}));
    EXPECT_TRUE(d.retire_channel);
    EXPECT_EQ(d.inventory, std::nullopt);
    // A threshold of 255 is still reached by a saturated count.
    EXPECT_TRUE(record_node_check_failure(ledger, kNode, {}, 255, NodeCheckFailureKind::Probe).retire_channel);
}

TEST(NodeCheckLedger, RetainNodesForgetsUnlistedNodes) {
    NodeCheckLedger ledger;
    // Node a has only an inventory, b an inventory and counts, and c only counts, so both maps
    // have to be pruned for the checks to pass.
    record_node_check_success(ledger, "a", receiver("A"));
    record_node_check_success(ledger, "b", receiver("B"));
    record_node_check_failure(ledger, "b", {}, 2, NodeCheckFailureKind::Probe);
    record_node_check_failure(ledger, "c", {}, 2, NodeCheckFailureKind::Probe);
    retain_nodes(ledger, {"b"});
    EXPECT_EQ(ledger.last_good.size(), 1u);
    EXPECT_EQ(last_good_inventory(ledger, "b"), receiver("B"));
    EXPECT_EQ(ledger.failure_counts.size(), 1u);
    EXPECT_TRUE(ledger.failure_counts.contains("b"));
    // A node that comes back finds nothing to replay.
    EXPECT_EQ(record_node_check_failure(ledger, "a", receiver("LIVE"), 2, NodeCheckFailureKind::Probe).inventory,
              receiver("LIVE"));

    retain_nodes(ledger, {});
    EXPECT_TRUE(ledger.last_good.empty());
    EXPECT_TRUE(ledger.failure_counts.empty());
}

// The key is used as it stands: a change of case or a trailing space makes it another node.
TEST(NodeCheckLedger, KeysCompareExactly) {
    NodeCheckLedger ledger;
    record_node_check_success(ledger, "RegistryEntryId(1)", receiver("A"));
    EXPECT_EQ(last_good_inventory(ledger, "registryentryid(1)"), std::nullopt);
    EXPECT_EQ(last_good_inventory(ledger, "RegistryEntryId(1) "), std::nullopt);
}

}  // namespace
}  // namespace quilmet::device
