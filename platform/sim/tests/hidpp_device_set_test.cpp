// Device sets from TOML, the default set and loading from QUILMET_SIM_DEVICES.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "hidpp_test_support.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/platform/sim/hidpp/device_set.hpp"

namespace quilmet::platform::sim::hidpp {
namespace {

using test::hex;
using test::long_report;
using test::show;
using Reports = std::vector<std::string>;

// at() throws on a missing key and std::get on a value that is not a number, so either mistake
// fails the test instead of comparing a default.
std::int64_t number(const PropertyMap& p, const char* key) { return std::get<PropertyNumber>(p.at(key)).value; }

// In TOML a [[receiver.slot]] belongs to the last [[receiver]] above it, and
// [receiver.slot.device] to the last slot, so moving a block changes its owner. Some checks below
// rest on keys that are left out here, such as the receivers' product IDs.
constexpr const char* kSample = R"(
[[receiver]]
family = "bolt"
uid = "ABCDEFGH"
pairing_count = 2
arrival_spacing_ms = 250

[[receiver.slot]]
slot = 1
kind = 2
wpid = 0xB034
unit_id = 0x01020304
name = "Mouse"
[receiver.slot.device]
profile = "mouse"
name = "Sim MX"
battery = { percent = 42, level = 2, status = 1 }

[[receiver.slot]]
slot = 3
kind = 1
online = false
name_bytes = [0x4B, 0xFF]
name_length = 20

[[receiver]]
family = "unifying"
uid = "12ab0cff"
offline = "silence"

[[receiver]]
offline = "connect_fail"
arrival_before_ack = true

[[direct]]
product_id = 0xB023
product = "Direct"
[direct.device]
serial_bytes = [0x41, 0x00, 0xFE]
features = [0x0001, { id = 0x2121, version = 1 }]
reply_form = "short"
error_form = "short"
answer_index = 0
transports = ["btle"]
hires_wheel = [0, 0x0C, 0, 0]

[[light]]
product_id = 0xC901
serial = "ABC"
vendor_interface = false
)";

TEST(HidppDeviceSet, ParsesEveryNodeKind) {
    auto set = parse_device_set(kSample);
    ASSERT_TRUE(set) << set.error().message;
    // Three receivers, one direct device and one light; vendor_interface = false keeps the light
    // to a single node.
    ASSERT_EQ(set->nodes.size(), 5u);

    const auto& bolt = std::get<ReceiverSpec>(set->nodes[0].model);
    // The sample gives no product ID for receivers; the family decides, C548 for bolt and C52B for
    // unifying.
    EXPECT_EQ(number(set->nodes[0].properties, "ProductID"), 0xC548);
    EXPECT_EQ(number(set->nodes[0].properties, "PrimaryUsagePage"), 0xFF00);
    // For bolt the uid is text, stored as character codes and filled with zeros to 16 bytes; for
    // unifying it is 8 hex digits that become 4 bytes.
    EXPECT_EQ(bolt.uid, (Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(bolt.pairing_count, 2);
    EXPECT_EQ(bolt.arrival_spacing, std::chrono::milliseconds(250));
    ASSERT_TRUE(bolt.slots[0] && bolt.slots[0]->device);
    EXPECT_EQ(bolt.slots[0]->unit_id, 0x01020304u);
    EXPECT_EQ(bolt.slots[0]->device->unified_battery.percent, 42);
    // The profile supplies the feature list, while the battery table beside it sets the percentage
    // to 42.
    EXPECT_EQ(bolt.slots[0]->device->features, mouse_profile().features);
    // Slots count from 1 in the file and from 0 in the array, so slot 3 is slots[2]. Without a
    // device table it has no model behind it.
    EXPECT_TRUE(bolt.slots[2] && !bolt.slots[2]->online && !bolt.slots[2]->device);
    EXPECT_EQ(bolt.slots[2]->name, (Bytes{0x4B, 0xFF}));
    // The length is stored as given although name holds 2 bytes, so a slot can claim a longer name
    // than it has.
    EXPECT_EQ(bolt.slots[2]->name_length, 20);

    const auto& unifying = std::get<ReceiverSpec>(set->nodes[1].model);
    EXPECT_EQ(number(set->nodes[1].properties, "ProductID"), 0xC52B);
    EXPECT_EQ(unifying.uid, (Bytes{0x12, 0xAB, 0x0C, 0xFF}));
    EXPECT_EQ(unifying.offline_answer, OfflineAnswer::Silence);
    // The first receiver names no offline mode, so this code is the default. In the other two,
    // silence changes offline_answer and connect_fail changes offline_error.
    EXPECT_EQ(bolt.offline_error, kErrResourceError);
    EXPECT_FALSE(bolt.arrival_before_ack);

    const auto& switched = std::get<ReceiverSpec>(set->nodes[2].model);
    EXPECT_EQ(switched.offline_error, kErrConnectFail);
    EXPECT_TRUE(switched.arrival_before_ack);

    const auto& direct = std::get<DeviceSpec>(set->nodes[3].model);
    EXPECT_EQ(number(set->nodes[3].properties, "PrimaryUsagePage"), 0xFF43);
    // A bare number stands for version 0 and no flags; the table form sets the version.
    EXPECT_EQ(direct.features, (std::vector<FeatureSpec>{{0x0001, 0, 0}, {0x2121, 0, 1}}));
    EXPECT_EQ(direct.reply_form, Form::Short);
    EXPECT_EQ(direct.error_form, Form::Short);
    EXPECT_EQ(direct.answer_index, 0);
    EXPECT_EQ(bolt.slots[0]->device->error_form, Form::Long);
    EXPECT_FALSE(bolt.slots[0]->device->answer_index);
    EXPECT_EQ(direct.information.transports, 0x02);
    // Three bytes at the front and zeros after them; the 00 in the middle does not end the serial.
    EXPECT_EQ(direct.information.serial, (std::array<std::uint8_t, 12>{0x41, 0x00, 0xFE}));

    EXPECT_TRUE(std::holds_alternative<LitraLightSpec>(set->nodes[4].model));
    EXPECT_EQ(std::get<std::string>(set->nodes[4].properties.at("SerialNumber")), "ABC");
}

TEST(HidppDeviceSet, RefusesWhatItCannotModel) {
    // Each row pairs a text with its exact message. Table positions in messages count from 0 while
    // slot numbers run from 1 to 6, and numbers print in decimal: 0x10000 is 65536, one past the
    // 16-bit maximum. The uid -1+1 1-1 has the right length of 8, so it is refused for its
    // characters and not its size.
    const std::pair<const char*, const char*> rows[] = {
        {"[[receiver]]\nfamily = \"lightspeed\"", "receiver[0]: family: expected \"bolt\" or \"unifying\""},
        {"[[receiver]]\nuid = \"0123456789ABCDEFG\"", "receiver[0]: uid: at most 16 bytes"},
        {"[[receiver]]\nuid_bytes = [256]", "receiver[0].uid_bytes[0]: 256 is out of range"},
        {"[[receiver]]\nfamily = \"unifying\"\nuid = \"12XY0CFF\"", "receiver[0]: uid: expected 8 hexadecimal digits"},
        {"[[receiver]]\nfamily = \"unifying\"\nuid = \"-1+1 1-1\"", "receiver[0]: uid: expected 8 hexadecimal digits"},
        {"[[receiver]]\n[[receiver.slot]]\nslot = 7", "receiver[0].slot[0]: slot: expected 1 to 6"},
        {"[[receiver]]\n[[receiver.slot]]\nslot = 1\n[[receiver.slot]]\nslot = 1",
         "receiver[0].slot[1]: slot: slot 1 is described twice"},
        {"[[receiver]]\n[[receiver.slot]]\nslot = 1\nwpid = 0x10000", "receiver[0].slot[0].wpid: 65536 is out of range"},
        {"[[direct]]\nproduct_id = 1", "direct[0]: device: missing"},
        {"[[direct]]\n[direct.device]\nserial = \"0123456789ABC\"", "direct[0].device: serial: at most 12 bytes"},
        {"[[direct]]\n[direct.device]\nprofile = \"tablet\"", "direct[0].device: profile: unknown profile \"tablet\""},
        {"[[direct]]\n[direct.device]\nfeatures = [-1]", "direct[0].device.features[0]: -1 is out of range"},
        {"[[direct]]\n[direct.device]\nbatery = 1", "direct[0].device: unknown key \"batery\""},
        {"[[light]]\ncolour = 1", "light[0]: unknown key \"colour\""},
        {"[[receiver]]\noffline = \"asleep\"",
         "receiver[0]: offline: expected \"error\", \"connect_fail\" or \"silence\""},
        {"[[direct]]\n[direct.device]\nerror_form = \"medium\"",
         "direct[0].device: error_form: expected \"short\" or \"long\""},
        {"receiver = 1", "receiver: expected an array of tables ([[receiver]])"},
    };
    for (const auto& [text, message] : rows) {
        auto set = parse_device_set(text);
        ASSERT_FALSE(set) << text;
        EXPECT_EQ(set.error().message, message) << text;
    }
    auto deep = parse_device_set("[[receiver]]\nuid_bytes = " + std::string(3000, '[') + std::string(3000, ']'));
    ASSERT_FALSE(deep);
    // The key, equals sign and spaces take 12 columns, so column 139 is the 127th opening bracket;
    // parsing stops there, long before the 3000th.
    EXPECT_EQ(deep.error().message, "line 2, column 139: keys and values nested more than 128 levels deep");
    auto broken = parse_device_set("[[receiver]\n");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message.rfind("line 1, column", 0), 0u) << broken.error().message;
}

TEST(HidppDeviceSet, DefaultSetDrivesABoltPairADirectMouseAndALight) {
    SimHidEnvironment env;
    auto clock = std::make_shared<testing::ManualClock>();
    SimHardware hw(env.hid, clock);
    auto nodes = attach_device_set(hw, default_device_set());
    ASSERT_EQ(nodes.size(), 3u);  // receiver, direct mouse, the light's report node
    ASSERT_TRUE(nodes[0].node && nodes[0].node->is_receiver());
    ASSERT_TRUE(nodes[1].node && !nodes[1].node->is_receiver());
    EXPECT_FALSE(nodes[2].node);
    EXPECT_TRUE(nodes[2].light);

    auto& rx = *nodes[0].node;
    rx.set_sink(nullptr);  // read the answers here instead of through the HID layer
    nodes[1].node->set_sink(nullptr);
    // The 02 fits the two paired devices read below; the one-slot receiver in the hardware tests
    // answers 01. The second byte of a request picks the addressee: FF for the receiver itself, 01
    // and 02 for its slots.
    EXPECT_EQ(test::NodeFixture::exchange(rx, hex("10 FF 81 02 00 00 00")), Reports{"10 FF 81 02 00 02 00"});
    EXPECT_EQ(test::NodeFixture::exchange(rx, hex("10 FF 83 FB 00 00 00")),
              Reports{show(long_report("FF 83 FB", "51 4D 53 49 4D 42 4F 4C 54 30 30 30 30 30 30 31"))});
    // Slot 1's mouse lists UnifiedBattery at index 4, slot 2's keyboard lists ChangeHost at 5.
    EXPECT_EQ(test::NodeFixture::exchange(rx, hex("10 01 00 0A 10 04 00")), Reports{"10 01 00 0A 04 00 03"});
    EXPECT_EQ(test::NodeFixture::exchange(rx, hex("10 02 00 0A 18 14 00")), Reports{"10 02 00 0A 05 00 01"});
    EXPECT_EQ(test::NodeFixture::exchange(*nodes[1].node, hex("10 FF 03 2A 00 00 00")), Reports{"10 FF 03 2A 03 00 00"});
}

TEST(HidppDeviceSet, EnvironmentNamesTheFile) {
    const auto path = std::filesystem::temp_directory_path() / "quilmet-simhw-device-set-test.toml";
    {
        // The block closes the stream, so the text is in the file before it is read.
        std::ofstream out(path);
        out << "[[light]]\nproduct_id = 0xC900\n";
    }
    ::setenv(std::string(kDeviceSetVariable).c_str(), path.c_str(), 1);
    auto set = device_set_from_environment();
    ASSERT_TRUE(set) << set.error().message;
    // One light entry makes two nodes when vendor_interface is not turned off.
    EXPECT_EQ(set->nodes.size(), 2u);

    ::setenv(std::string(kDeviceSetVariable).c_str(), "/nonexistent/quilmet-sim.toml", 1);
    auto missing = device_set_from_environment();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "could not read simulated device set /nonexistent/quilmet-sim.toml");

    SimHidEnvironment env;
    auto clock = std::make_shared<testing::ManualClock>();
    // Reads the variable by itself and passes the loader's error on unchanged.
    auto failed = start_sim_hardware(env.hid, clock);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, missing.error().message);

    ::unsetenv(std::string(kDeviceSetVariable).c_str());
    // With the variable gone the built-in set is used. The variable is read again on each load,
    // which is why the three loads here differ.
    auto fallback = device_set_from_environment();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->nodes.size(), default_device_set().nodes.size());
    auto started = start_sim_hardware(env.hid, clock);
    ASSERT_TRUE(started);
    EXPECT_EQ((*started)->nodes().size(), default_device_set().nodes.size());
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace quilmet::platform::sim::hidpp
