// Receiver models: the register rows of both families, the arrival trigger and slot forwarding.

#include <gtest/gtest.h>

#include <chrono>

#include "hidpp_test_support.hpp"

namespace quilmet::platform::sim::hidpp {
namespace {

using namespace std::chrono_literals;
using test::hex;
using test::long_report;
using test::show;
using Reports = std::vector<std::string>;

DeviceSpec small_mouse() {
    DeviceSpec d;
    d.features = {{feature::kFeatureSet, 0, 0}};
    return d;
}

// The array index is the slot number minus one: this pairs slots 1 and 3 and leaves slot 2 empty,
// so one spec covers an online, an offline and an empty slot.
ReceiverSpec bolt_spec() {
    ReceiverSpec r;
    r.family = ReceiverFamily::Bolt;
    r.uid = {'B', 'O', 'L', 'T', '0', '0', '0', '1', 0, 0, 0, 0, 0, 0, 0, 0};
    // The kind is the low part of the status byte, with 0x20 added for an encrypted link and 0x40
    // for an offline slot, so this slot reads 0x22. The id 0x78563412 goes out low byte first as
    // 12 34 56 78.
    r.slots[0] = SlotSpec{2, true, true, 0x78563412, 0xB034, {'M', 'X', ' ', 'M'}, std::nullopt, small_mouse()};
    // The optional 20 replaces the real name length in the reply, which then says 0x14 for a
    // three-byte name. The status is 0x41: kind 1, offline, not encrypted.
    r.slots[2] = SlotSpec{1, false, false, 0, 0xB35B, {'K', 'B', 0xFF}, std::uint8_t{20}, std::nullopt};
    return r;
}

struct Row {
    const char* what;
    Bytes request;
    Reports replies;
};

// Rows run in order on one node, so a write in one row is visible to the rows after it; reordering
// the notification flag rows of BoltRegisters would change their answers. An empty replies list
// demands silence.
void run_rows(SimNode& node, std::initializer_list<Row> rows) {
    for (const auto& row : rows) EXPECT_EQ(test::NodeFixture::exchange(node, row.request), row.replies) << row.what;
}

TEST(HidppReceiverModel, BoltRegisters) {
    test::NodeFixture fx;
    SimNode node(bolt_spec(), fx.clock);
    // An error reply repeats two request bytes after the 8F and then gives the code: 01 for a 2.0
    // request to the receiver, 02 for an unsupported register, 03 for a bad argument, 08 for an
    // empty slot and 09 for an offline one.
    run_rows(node, {
        {"uid", hex("10 FF 83 FB 00 00 00"), {show(long_report("FF 83 FB", "42 4F 4C 54 30 30 30 31"))}},
        {"pairing count", hex("10 FF 81 02 00 00 00"), {"10 FF 81 02 00 02 00"}},
        {"notification flags off", hex("10 FF 81 00 00 00 00"), {"10 FF 81 00 00 00 00"}},
        {"enable notifications", hex("10 FF 80 00 00 01 00"), {"10 FF 80 00 00 00 00"}},
        {"notification flags on", hex("10 FF 81 00 00 00 00"), {"10 FF 81 00 00 01 00"}},
        {"pairing info slot 1", hex("10 FF 83 B5 51 00 00"), {show(long_report("FF 83 B5", "51 22 34 B0 12 34 56 78"))}},
        {"pairing info of an offline, unencrypted slot 3", hex("10 FF 83 B5 53 00 00"),
         {show(long_report("FF 83 B5", "53 41 5B B3 00 00 00 00"))}},
        {"pairing info of an empty slot", hex("10 FF 83 B5 52 00 00"), {"10 FF 8F 83 B5 03 00"}},
        {"name slot 1", hex("10 FF 83 B5 61 01 00"), {show(long_report("FF 83 B5", "61 01 04 4D 58 20 4D"))}},
        {"name with a long length and invalid bytes", hex("10 FF 83 B5 63 01 00"),
         {show(long_report("FF 83 B5", "63 01 14 4B 42 FF"))}},
        {"unknown register", hex("10 FF 81 F1 00 00 00"), {"10 FF 8F 81 F1 02 00"}},
        {"HID++ 2.0 request to the receiver itself", hex("10 FF 00 1A 00 00 5A"), {"10 FF 8F 00 1A 01 00"}},
        {"pairing register long write", long_report("FF 82 C1", "02"), {"10 FF 82 C1 00 00 00"}},
        {"long write of another register", long_report("FF 82 C0", "02"), {"10 FF 8F 82 C0 02 00"}},
        {"forwarded to the slot's device", hex("10 01 00 1A 00 00 5A"), {"10 01 00 1A 04 05 5A"}},
        {"offline slot", hex("10 03 00 1A 00 00 5A"), {"10 03 8F 00 1A 09 00"}},
        {"empty slot", hex("10 02 01 05 00 00 00"), {"10 02 8F 01 05 08 00"}},
    });
}

TEST(HidppReceiverModel, OfflineSlotsCanStaySilentAndCountCanBeSet) {
    test::NodeFixture fx;
    auto spec = bolt_spec();
    spec.offline_answer = OfflineAnswer::Silence;
    // Without this override the count is the number of paired slots, 2 for this spec.
    spec.pairing_count = 5;
    SimNode node(spec, fx.clock);
    run_rows(node, {
        {"offline slot", hex("10 03 00 1A 00 00 5A"), {}},
        {"count override", hex("10 FF 81 02 00 00 00"), {"10 FF 81 02 00 05 00"}},
    });
}

TEST(HidppReceiverModel, OfflineCodeIsSwitchableTheEmptySlotKeepsItsOwn) {
    test::NodeFixture fx;
    auto spec = bolt_spec();
    // The offline answer moves from 09 to 04, while an empty slot is still told 08.
    spec.offline_error = kErrConnectFail;
    SimNode node(spec, fx.clock);
    run_rows(node, {
        {"offline slot", hex("10 03 00 1A 00 00 5A"), {"10 03 8F 00 1A 04 00"}},
        {"empty slot", hex("10 02 00 1A 00 00 5A"), {"10 02 8F 00 1A 08 00"}},
    });
}

TEST(HidppReceiverModel, TriggerCanAnnounceBeforeItAcks) {
    test::NodeFixture fx;
    auto spec = bolt_spec();
    spec.arrival_spacing = 400ms;
    spec.arrival_before_ack = true;
    SimNode node(spec, fx.clock);
    // With the ack held back, the trigger itself yields nothing; the ack comes right after the
    // last arrival, here 800 ms later.
    EXPECT_TRUE(test::NodeFixture::exchange(node, hex("10 FF 80 02 02 00 00")).empty());
    fx.clock->advance(400ms);
    node.deliver_due();
    EXPECT_EQ(test::show_all(node.take_output()), Reports{"10 01 41 10 22 34 B0"});
    fx.clock->advance(400ms);
    node.deliver_due();
    EXPECT_EQ(test::show_all(node.take_output()), (Reports{"10 03 41 10 41 5B B3", "10 FF 80 02 00 00 00"}));
    EXPECT_FALSE(node.next_due());
}

TEST(HidppReceiverModel, TriggerAcksThenAnnouncesEachPairedSlotSpacedInTime) {
    test::NodeFixture fx;
    auto spec = bolt_spec();
    spec.arrival_spacing = 400ms;
    SimNode node(spec, fx.clock);
    EXPECT_EQ(test::NodeFixture::exchange(node, hex("10 FF 80 02 02 00 00")), Reports{"10 FF 80 02 00 00 00"});
    // The first arrival is itself one spacing after the trigger, so 399 ms must stay quiet and one
    // more brings it.
    fx.clock->advance(399ms);
    node.deliver_due();
    EXPECT_TRUE(node.take_output().empty());
    fx.clock->advance(1ms);
    node.deliver_due();
    EXPECT_EQ(test::show_all(node.take_output()), Reports{"10 01 41 10 22 34 B0"});
    // The empty slot 2 takes up no interval: slot 3 follows slot 1 by a single spacing.
    fx.clock->advance(400ms);
    node.deliver_due();
    EXPECT_EQ(test::show_all(node.take_output()), Reports{"10 03 41 10 41 5B B3"});
    EXPECT_FALSE(node.next_due());
}

TEST(HidppReceiverModel, TriggerWithOtherValueIsRefused) {
    test::NodeFixture fx;
    SimNode node(bolt_spec(), fx.clock);
    EXPECT_EQ(test::NodeFixture::exchange(node, hex("10 FF 80 02 01 00 00")), Reports{"10 FF 8F 80 02 03 00"});
    EXPECT_FALSE(node.next_due());
}

ReceiverSpec unifying_spec() {
    ReceiverSpec r;
    r.family = ReceiverFamily::Unifying;
    r.uid = {0x12, 0xAB, 0x0C, 0xFF};
    // Index 1 is slot 2. Codename pages count from 0x40 for slot 1, so this name is read at page
    // 0x41, and page 0x40 belongs to an empty slot.
    r.slots[1] = SlotSpec{2, true, true, 0, 0x4082, {'M', '7', '2', '0'}, std::nullopt, small_mouse()};
    r.announce_only_when_enabled = true;
    r.arrival_spacing = 10ms;
    return r;
}

TEST(HidppReceiverModel, UnifyingRegisters) {
    test::NodeFixture fx;
    SimNode node(unifying_spec(), fx.clock);
    run_rows(node, {
        {"uid page 3", hex("10 FF 83 B5 03 00 00"), {show(long_report("FF 83 B5", "03 12 AB 0C FF"))}},
        {"no Bolt uid register", hex("10 FF 83 FB 00 00 00"), {"10 FF 8F 83 FB 02 00"}},
        {"pairing count", hex("10 FF 81 02 00 00 00"), {"10 FF 81 02 00 01 00"}},
        {"codename slot 2", hex("10 FF 83 B5 41 00 00"), {show(long_report("FF 83 B5", "41 04 4D 37 32 30"))}},
        {"codename of an empty slot", hex("10 FF 83 B5 40 00 00"), {"10 FF 8F 83 B5 03 00"}},
        {"unknown page", hex("10 FF 83 B5 20 00 00"), {"10 FF 8F 83 B5 03 00"}},
    });
}

TEST(HidppReceiverModel, UnifyingAnnouncesOnlyOnceNotificationsAreOn) {
    test::NodeFixture fx;
    SimNode node(unifying_spec(), fx.clock);
    EXPECT_EQ(test::NodeFixture::exchange(node, hex("10 FF 80 02 02 00 00")), Reports{"10 FF 80 02 00 00 00"});
    // The trigger was acked, yet no arrival was queued, because the notification flags are still
    // off.
    EXPECT_FALSE(node.next_due());
    // The read-modify-write of register 0x00 the probe does, then the second chance.
    EXPECT_EQ(test::NodeFixture::exchange(node, hex("10 FF 80 00 00 01 00")), Reports{"10 FF 80 00 00 00 00"});
    // Turning the flags on does not replay the skipped announcement; the trigger has to be written
    // again.
    EXPECT_EQ(test::NodeFixture::exchange(node, hex("10 FF 80 02 02 00 00")), Reports{"10 FF 80 02 00 00 00"});
    fx.clock->advance(10ms);
    node.deliver_due();
    EXPECT_EQ(test::show_all(node.take_output()), Reports{"10 02 41 04 22 82 40"});
}

TEST(HidppReceiverModel, SlotsChangeAtRunTime) {
    test::NodeFixture fx;
    SimNode node(bolt_spec(), fx.clock);
    EXPECT_TRUE(node.set_slot_online(1, false));
    // The report is ready at once, without deliver_due. The status moves from 0x22 to 0x62 as the
    // offline bit 0x40 is added.
    EXPECT_EQ(test::show_all(node.take_output()), Reports{"10 01 41 10 62 34 B0"});
    EXPECT_EQ(test::NodeFixture::exchange(node, hex("10 01 00 1A 00 00 5A")), Reports{"10 01 8F 00 1A 09 00"});
    EXPECT_FALSE(node.set_slot_online(2, true));  // empty
    // set_slot takes the slot number, not the array index: filling empty slot 2 raises the count
    // from 2 to 3.
    node.with_receiver([](ReceiverModel& r) { r.set_slot(2, SlotSpec{}); });
    EXPECT_EQ(test::NodeFixture::exchange(node, hex("10 FF 81 02 00 00 00")), Reports{"10 FF 81 02 00 03 00"});
}

}  // namespace
}  // namespace quilmet::platform::sim::hidpp
