/*
 * Checks how sets of routes are compared and how the table that maps a node key to its routes and
 * channel reports changes. The table stores an entry only when the routes or the channel differ,
 * returns whether it did, and wakes subscribers in just that case. Entries keep their insertion
 * order and carry a generation that survives an update but is not reused after a removal. The
 * fixture's receiver marks a change as seen on each look, so the steps of a test depend on their
 * order.
 */
#include "quilmet/device/channel/route_table.hpp"

#include <gtest/gtest.h>

#include "quilmet/testing/fake_hid_transport.hpp"

namespace quilmet::device {
namespace {

using core::hid::DeviceRoute;

// Gives each caller a separate channel object on its own fake transport. The check is EXPECT
// because ASSERT cannot be used in a function that returns a value, so a failed open reports and
// yields null.
std::shared_ptr<hidpp::HidppChannel> open_channel() {
    auto channel = hidpp::open_hidpp_raw_channel(std::make_shared<quilmet::testing::FakeHidTransport>());
    EXPECT_TRUE(channel);
    return channel ? std::move(channel).value() : nullptr;
}

// The lists count as sets: {bolt1, bolt1, bolt2} equals {bolt2, bolt1}. Routes themselves compare
// exactly, so letter case matters here, unlike when a uid is looked up on hardware.
TEST(SameRouteSet, EqualityPerVariantIgnoringOrderAndRepeats) {
    const DeviceRoute bolt1 = DeviceRoute::Bolt{"ABC", 1};
    const DeviceRoute bolt2 = DeviceRoute::Bolt{"ABC", 2};
    const DeviceRoute unifying1 = DeviceRoute::Unifying{"ABC", 1};
    const DeviceRoute direct = DeviceRoute::Direct{0x046D, 0xB034};
    const DeviceRoute raw = DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:ab"};
    struct Case {
        std::vector<DeviceRoute> a, b;
        bool same;
    };
    const Case cases[] = {
        {{bolt1, bolt2}, {bolt2, bolt1}, true},
        {{bolt1, bolt1, bolt2}, {bolt2, bolt1}, true},
        {{bolt1}, {unifying1}, false},  // same uid and slot, other variant
        {{bolt1}, {DeviceRoute::Bolt{"abc", 1}}, false},  // the uid byte for byte
        {{bolt1}, {bolt1, bolt2}, false},
        {{direct}, {DeviceRoute::Direct{0x046D, 0xB035}}, false},
        {{raw}, {DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "serial:AB"}}, false},
        {{raw, direct}, {direct, raw}, true},
    };
    // Compares in both directions, since a one-way subset check would accept {bolt1} against
    // {bolt1, bolt2}.
    for (const auto& c : cases) {
        EXPECT_EQ(same_route_set(c.a, c.b), c.same) << fmt::format("{} vs {}", c.a.size(), c.b.size());
        EXPECT_EQ(same_route_set(c.b, c.a), c.same);
    }
}

class ChannelRouteTableTest : public ::testing::Test {
protected:
    // True once per change since the last look.
    bool signalled() { return changes.borrow_and_update().has_changed(); }
    std::uint64_t generation_of(std::string_view key) {
        for (const auto& e : table.entries())
            if (e.node_key == key) return e.generation;
        // Marks the test as failed; the 0 returned next only lets it carry on and is also a real
        // generation, so the failure message is what counts.
        ADD_FAILURE() << key << " has no entry";
        return 0;
    }

    const DeviceRoute slot1 = DeviceRoute::Bolt{"R1", 1};
    const DeviceRoute slot2 = DeviceRoute::Bolt{"R1", 2};
    std::shared_ptr<hidpp::HidppChannel> channel_a = open_channel();
    std::shared_ptr<hidpp::HidppChannel> channel_b = open_channel();
    ChannelRouteTable table;
    // Must stay below table, because members are initialised in declaration order and this one
    // subscribes to it.
    ChannelRouteTable::ChangeReceiver changes = table.subscribe_changes();
};

TEST_F(ChannelRouteTableTest, OnlyRealChangesSignalAndGenerationsNeverRepeat) {
    EXPECT_TRUE(table.upsert_channel_routes("node-a", {slot1, slot2}, channel_a));
    // Looking also consumes the change, so each later check speaks only about the step just before
    // it.
    EXPECT_TRUE(signalled());
    EXPECT_TRUE(table.upsert_channel_routes("node-b", {DeviceRoute::Direct{0x046D, 0xB034}}, channel_b));
    EXPECT_TRUE(signalled());
    EXPECT_EQ(generation_of("node-a"), 0U);
    EXPECT_EQ(generation_of("node-b"), 1U);

    // The same routes in another order on the same channel: silent.
    EXPECT_FALSE(table.upsert_channel_routes("node-a", {slot2, slot1}, channel_a));
    EXPECT_FALSE(signalled());

    // Equal routes on a new channel object: replaced in place, generation kept, signalled.
    const auto b_uses = channel_b.use_count();
    EXPECT_TRUE(table.upsert_channel_routes("node-a", {slot1, slot2}, channel_b));
    EXPECT_TRUE(signalled());
    EXPECT_EQ(generation_of("node-a"), 0U);
    EXPECT_EQ(channel_b.use_count(), b_uses + 1);
    EXPECT_EQ(channel_a.use_count(), 1);  // the old handle was released
    EXPECT_EQ(table.entries().front().node_key, "node-a");  // still first

    // Removing a node without an entry: silent. Removing and re-adding: a larger generation.
    EXPECT_FALSE(table.remove_channel_routes("node-c"));
    EXPECT_FALSE(signalled());
    EXPECT_TRUE(table.remove_channel_routes("node-a"));
    EXPECT_TRUE(signalled());
    EXPECT_TRUE(table.upsert_channel_routes("node-a", {slot1}, channel_a));
    EXPECT_TRUE(signalled());
    // Generations 0 and 1 went to the first two entries, so the re-added node gets 2 instead of
    // its old 0. A holder of the old number can tell that the entry was replaced.
    EXPECT_EQ(generation_of("node-a"), 2U);
    EXPECT_EQ(table.entries().back().node_key, "node-a");

    // Retaining every present node: silent. An empty set empties the table with one signal.
    EXPECT_FALSE(table.retain_channel_routes({"node-a", "node-b", "node-z"}));
    EXPECT_FALSE(signalled());
    const auto version = changes.seen_version();
    EXPECT_TRUE(table.retain_channel_routes({}));
    EXPECT_TRUE(signalled());
    // Two entries go at once but the version rises by one, so subscribers wake once for the whole
    // call.
    EXPECT_EQ(changes.seen_version(), version + 1);
    EXPECT_TRUE(table.entries().empty());
    EXPECT_FALSE(table.retain_channel_routes({}));
    EXPECT_FALSE(signalled());
}

TEST_F(ChannelRouteTableTest, RetainKeepsTheOrderOfThePresentNodes) {
    for (const char* key : {"n1", "n2", "n3", "n4"}) table.upsert_channel_routes(key, {slot1}, channel_a);
    // The argument is only a set of keys to keep. Its order differs from the table's on purpose:
    // n2 goes and the others stay as inserted.
    EXPECT_TRUE(table.retain_channel_routes({"n4", "n1", "n3"}));
    std::vector<std::string> keys;
    for (const auto& e : table.entries()) keys.push_back(e.node_key);
    EXPECT_EQ(keys, (std::vector<std::string>{"n1", "n3", "n4"}));
}

TEST_F(ChannelRouteTableTest, TheChannelIdentityFunctionDecidesWhatCountsAsTheSameChannel) {
    // The function passed in replaces the comparison of channel objects. With one that accepts any
    // pair, a new channel with equal routes is no change, and the entry keeps channel_a.
    ChannelRouteTable any_channel([](const auto&, const auto&) { return true; });
    auto rx = any_channel.subscribe_changes();
    EXPECT_TRUE(any_channel.upsert_channel_routes("n", {slot1}, channel_a));
    EXPECT_FALSE(any_channel.upsert_channel_routes("n", {slot1}, channel_b));
    EXPECT_EQ(any_channel.entries().front().channel, channel_a);
}

// A receiver may outlive its table. Once the table is gone, changed() returns false, which lets a
// waiting loop end.
TEST(ChannelRouteTableLifetime, DroppingTheTableClosesItsNotification) {
    auto table = std::make_unique<ChannelRouteTable>();
    auto rx = table->subscribe_changes();
    EXPECT_FALSE(rx.is_closed());
    table.reset();
    EXPECT_TRUE(rx.is_closed());
    EXPECT_FALSE(rx.changed());  // no unseen change, the writer is gone
}

}  // namespace
}  // namespace quilmet::device
