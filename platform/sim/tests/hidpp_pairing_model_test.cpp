// Scripted pairing on receiver models: the notifications each pairing register write brings, and
// the slots it pairs and unpairs.

#include <gtest/gtest.h>

#include "hidpp_test_support.hpp"

namespace quilmet::platform::sim::hidpp {
namespace {

using namespace std::chrono_literals;
using test::hex;
using test::long_report;
using test::show;
using Reports = std::vector<std::string>;

// Both ids have two distinct bytes, so the reports show their order: product_id 0xB35B goes out
// low byte first as 5B B3, and discovery_id 0x0201 splits into 01 in the report header and 02 as
// the first parameter.
PairingDevice device() {
    PairingDevice d;
    d.discovery_id = 0x0201;
    d.kind_byte = 1;
    d.product_id = 0xB35B;
    d.address = {1, 2, 3, 4, 5, 6};
    d.auth = 0x81;
    d.name = {'K', 'B'};
    d.passkey = Bytes{'4', '2'};
    return d;
}

// Slots are numbered from 1 on the wire but stored from index 0, so slot 0 must not be passed.
bool slot_paired(SimNode& node, std::uint8_t slot) {
    bool paired = false;
    node.with_receiver([&](ReceiverModel& r) { paired = r.spec().slots[slot - 1].has_value(); });
    return paired;
}

TEST(HidppPairingModel, UnifyingLockPairingAndUnpair) {
    test::NodeFixture fx;
    ReceiverSpec spec;
    spec.family = ReceiverFamily::Unifying;
    spec.uid = {1, 2, 3, 4};
    spec.pairing.devices = {device()};
    // The arrival report carries this slot as its device index, the 04 in 10 04 41.
    spec.pairing.slot = 4;
    SimNode node(spec, fx.clock);
    // 0x1E is 30, the lock time in seconds that the timeout case below waits out.
    EXPECT_EQ(test::NodeFixture::exchange(node, hex("10 FF 80 B2 01 00 1E")),
              (Reports{"10 FF 80 B2 00 00 00", "10 FF 4A 01 00 00 00", "10 04 41 04 21 5B B3", "10 FF 4A 00 00 00 00"}));
    EXPECT_TRUE(slot_paired(node, 4));
    EXPECT_EQ(test::NodeFixture::exchange(node, hex("10 FF 80 B2 03 04 00")), Reports{"10 FF 80 B2 00 00 00"});
    EXPECT_FALSE(slot_paired(node, 4));
    EXPECT_EQ(test::NodeFixture::exchange(node, hex("10 FF 80 B2 07 00 00")), Reports{"10 FF 8F 80 B2 03 00"});

    // With this ending no device joins, so the lock opens and the closing report waits for the
    // clock.
    node.with_receiver([](ReceiverModel& r) { r.spec().pairing.end = PairingEnd::LockTimeout; });
    EXPECT_EQ(test::NodeFixture::exchange(node, hex("10 FF 80 B2 01 00 1E")),
              (Reports{"10 FF 80 B2 00 00 00", "10 FF 4A 01 00 00 00"}));
    fx.clock->advance(30s);
    node.deliver_due();
    EXPECT_EQ(test::show_all(node.take_output()), Reports{"10 FF 4A 00 00 00 00"});
}

TEST(HidppPairingModel, BoltDiscoveryPasskeyAndPairing) {
    test::NodeFixture fx;
    ReceiverSpec spec;
    spec.uid.assign(16, 'B');
    spec.pairing.devices = {device()};
    SimNode node(spec, fx.clock);
    // Discovery reports one device in two parts: part 00 holds product, address and auth, part 01
    // holds name length 02 and the letters 4B 42.
    EXPECT_EQ(test::NodeFixture::exchange(node, hex("10 FF 80 C0 1E 01 00")),
              (Reports{"10 FF 80 C0 00 00 00", "10 FF 53 00 00 00 00",
                       show(long_report("FF 4F 01", "02 00 00 01 5B B3 01 02 03 04 05 06 00 00 81")),
                       show(long_report("FF 4F 01", "02 01 02 4B 42"))}));
    // The pairing write repeats the discovered address and the auth byte 81; the passkey digits 4
    // and 2 come back as ASCII 34 32 ahead of the address.
    EXPECT_EQ(test::NodeFixture::exchange(node, long_report("FF 82 C1", "01 00 01 02 03 04 05 06 81 14")),
              (Reports{"10 FF 82 C1 00 00 00", show(long_report("FF 4D 00", "34 32 00 00 00 00 01 02 03 04 05 06")),
                       show(long_report("FF 54 02", "00 00 00 00 00 00 00 01")), "10 01 41 10 21 5B B3"}));
    EXPECT_TRUE(slot_paired(node, 1));
    EXPECT_EQ(test::NodeFixture::exchange(node, long_report("FF 82 C1", "03 01")), Reports{"10 FF 82 C1 00 00 00"});
    EXPECT_FALSE(slot_paired(node, 1));
}

}  // namespace
}  // namespace quilmet::platform::sim::hidpp
