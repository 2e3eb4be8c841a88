// HID++ 2.0 device model: request bytes in, reply bytes out, for every modelled feature.

#include <gtest/gtest.h>

#include "hidpp_test_support.hpp"

namespace quilmet::platform::sim::hidpp {
namespace {

using test::hex;
using test::long_report;
using test::show;

// A device with known values for the features in the request table. Requests name a feature by its
// place in this list counted from 1, index 0 being the root feature, so inserting an entry shifts
// the index byte of the rows for those after it.
DeviceSpec table_device() {
    DeviceSpec d;
    d.protocol_major = 4;
    d.protocol_minor = 5;
    d.features = {{feature::kFeatureSet, 0, 0},            // 1
                  {feature::kDeviceInformation, 0, 4},     // 2
                  {feature::kDeviceTypeAndName, 0, 3},     // 3
                  {feature::kUnifiedBattery, 0, 3},        // 4
                  {feature::kBatteryStatus, 0, 0},         // 5
                  {feature::kBatteryVoltage, 0, 0},        // 6
                  {feature::kHiResWheel, 0, 1},            // 7
                  {feature::kGestures2, 0, 0},             // 8
                  {feature::kReprogControls5, 0, 6},       // 9
                  {feature::kAdjustableDpi, 0x80, 2},      // 10
                  {feature::kExtendedAdjustableDpi, 0, 1}, // 11
                  {feature::kHapticFeedback, 0, 0},        // 12
                  {feature::kWirelessDeviceStatus, 0, 0},  // 13
                  {feature::kAdcMeasurement, 0, 0}};       // 14
    // Multi-byte numbers go out high byte first: 0xB034 appears as B0 34 in the reply, and 0x0A is
    // widened to 00 0A.
    d.information = {1, {0x12, 0x34, 0x56, 0x78}, 0x0A, {0xB034, 0x4082, 0x0000}, 0x07,
                     std::array<std::uint8_t, 12>{0, 0, 'A', 'B', 'C', 'D', ' ', ' ', 0, 0, 0, 0}};
    // 20 characters, four more than the 16 a long reply carries, so the name takes two reads: 16
    // from offset 0 and 4 from offset 0x10.
    d.name = {'M', 'X', ' ', 'M', 'a', 's', 't', 'e', 'r', ' ', '3', 'S', ' ', 'f', 'o', 'r', ' ', 'M', 'a', 'c'};
    d.device_type = 3;
    d.unified_battery = {80, 0x04, 2};
    d.battery_status = {50, 20, 1};
    // 3950 is 0x0F6E, sent as 0F 6E with the 80 behind it.
    d.battery_voltage = {3950, 0x80};
    d.adc_measurement = {4100, 0x03};
    d.hires_wheel = {0x01, 0x0C, 0x02, 0x03};
    // Nine equal entries and a different tenth let a read from index 8 cross the end: entries 8
    // and 9 come back, and 01 00 fills the other six pairs.
    d.gestures.assign(9, {0x02, 0x10});
    d.gestures.push_back({0x80, 0x2E});
    d.controls = {{0x00C3, 0x0038, 0x31, 3, 1, 0, 4}};
    d.dpi_list = {800, 1600};
    d.extended_dpi = {{100, 0xE032, 8000}, 800, 800, 0, 0, 2};
    return d;
}

struct Row {
    const char* what;
    Bytes request;
    Bytes reply;
};

TEST(HidppDeviceModel, AnswersEveryModelledFeatureFunction) {
    // A request starts with its report ID, the device index and the feature index; the next byte
    // holds the function in its high half and a caller's tag in the low half, which the reply
    // repeats. 1A is function 1 with tag A. In the error replies FF stands in place of the feature
    // index, followed by the index asked for, the repeated function byte and a code, such as 02
    // for control index 1 when the list holds one control.
    const Row rows[] = {
        {"root ping echoes the ping byte", hex("10 FF 00 1A 00 00 5A"), hex("10 FF 00 1A 04 05 5A")},
        {"root getFeature of a listed feature passes the type", hex("10 FF 00 02 22 01 00"), hex("10 FF 00 02 0A 80 02")},
        {"root getFeature of an absent feature", hex("10 FF 00 03 18 14 00"), hex("10 FF 00 03 00 00 00")},
        {"root getFeature of root itself", hex("10 FF 00 04 00 00 00"), hex("10 FF 00 04 00 00 00")},
        {"feature set count", hex("10 FF 01 05 00 00 00"), hex("10 FF 01 05 0E 00 00")},
        {"feature set entry, long", hex("10 FF 01 16 04 00 00"), long_report("FF 01 16", "10 04 00 03")},
        {"device information", hex("10 FF 02 07 00 00 00"),
         long_report("FF 02 07", "01 12 34 56 78 00 0A B0 34 40 82 00 00 07 01")},
        {"serial bytes as stored", hex("10 FF 02 28 00 00 00"), long_report("FF 02 28", "00 00 41 42 43 44 20 20")},
        {"name length", hex("10 FF 03 09 00 00 00"), hex("10 FF 03 09 14 00 00")},
        {"name chunk at 0", hex("10 FF 03 1A 00 00 00"),
         long_report("FF 03 1A", "4D 58 20 4D 61 73 74 65 72 20 33 53 20 66 6F 72")},
        {"name chunk at 16", hex("10 FF 03 1B 10 00 00"), long_report("FF 03 1B", "20 4D 61 63")},
        {"device type", hex("10 FF 03 2C 00 00 00"), hex("10 FF 03 2C 03 00 00")},
        {"unified battery status", hex("10 FF 04 1D 00 00 00"), hex("10 FF 04 1D 50 04 02")},
        {"battery status", hex("10 FF 05 0E 00 00 00"), hex("10 FF 05 0E 32 14 01")},
        {"battery voltage", hex("10 FF 06 0F 00 00 00"), hex("10 FF 06 0F 0F 6E 80")},
        {"adc measurement", hex("10 FF 0E 01 00 00 00"), hex("10 FF 0E 01 10 04 03")},
        {"hi-res wheel capability", hex("10 FF 07 01 00 00 00"), long_report("FF 07 01", "01 0C 02 03")},
        {"gestures from index 8", hex("10 FF 08 02 00 08 00"),
         long_report("FF 08 02", "02 10 80 2E 01 00 01 00 01 00 01 00 01 00 01 00")},
        {"control count", hex("10 FF 09 03 00 00 00"), hex("10 FF 09 03 01 00 00")},
        {"control info (long request)", long_report("FF 09 14", "00"),
         long_report("FF 09 14", "00 C3 00 38 31 03 01 00 04")},
        {"control info out of range", long_report("FF 09 15", "01"), long_report("FF FF 09", "15 02")},
        {"sensor dpi list", hex("10 FF 0A 16 00 00 00"), long_report("FF 0A 16", "00 03 20 06 40")},
        {"extended dpi caps page 0 echoes the request", hex("10 FF 0B 27 00 00 00"),
         long_report("FF 0B 27", "00 00 00 00 64 E0 32 1F 40 00 00")},
        {"extended dpi caps page 1", hex("10 FF 0B 28 00 00 01"), long_report("FF 0B 28", "00 00 01")},
        {"extended dpi parameters", hex("10 FF 0B 59 00 00 00"), long_report("FF 0B 59", "00 03 20 03 20 00 00 00 00 02")},
        {"haptic playback", hex("10 FF 0C 4A 07 00 00"), hex("10 FF 0C 4A 07 00 00")},
        {"unknown feature index", hex("10 FF 20 1B 00 00 00"), long_report("FF FF 20", "1B 06")},
        {"unknown function", hex("10 FF 01 5C 00 00 00"), long_report("FF FF 01", "5C 07")},
        {"listed feature without functions", hex("10 FF 0D 0D 00 00 00"), long_report("FF FF 0D", "0D 07")},
    };
    test::NodeFixture fx;
    SimNode node(table_device(), fx.clock);
    for (const auto& row : rows) {
        // Compares the whole list of replies, so an extra report fails the row just as a wrong one
        // does.
        EXPECT_EQ(test::NodeFixture::exchange(node, row.request), std::vector<std::string>{show(row.reply)}) << row.what;
    }
}

TEST(HidppDeviceModel, ReplyFormAndVersionOnlyDevices) {
    test::NodeFixture fx;
    auto spec = table_device();
    // Forced short: three parameter bytes fit, so 10 04 00 03 is cut to 10 04 00.
    spec.reply_form = Form::Short;
    SimNode short_only(spec, fx.clock);
    // A short FeatureSet entry loses the version byte.
    EXPECT_EQ(test::NodeFixture::exchange(short_only, hex("10 FF 01 16 04 00 00")),
              std::vector<std::string>{"10 FF 01 16 10 04 00"});

    spec.reply_form = Form::Long;
    SimNode long_only(spec, fx.clock);
    EXPECT_EQ(test::NodeFixture::exchange(long_only, hex("10 FF 00 1A 00 00 5A")),
              std::vector<std::string>{show(long_report("FF 00 1A", "04 05 5A"))});

    // The error frame repeats the third and fourth request bytes before its code: 00 1A then 01,
    // and 81 02 then 02.
    DeviceSpec old;
    old.hidpp20 = false;
    SimNode v10(old, fx.clock);
    // The protocol probe gets the short 0x8F frame with code 1, register reads an unknown address.
    EXPECT_EQ(test::NodeFixture::exchange(v10, hex("10 FF 00 1A 00 00 5A")), std::vector<std::string>{"10 FF 8F 00 1A 01 00"});
    EXPECT_EQ(test::NodeFixture::exchange(v10, hex("10 FF 81 02 00 00 00")), std::vector<std::string>{"10 FF 8F 81 02 02 00"});
}

TEST(HidppDeviceModel, DirectDeviceAnswersOnlyItsOwnIndex) {
    test::NodeFixture fx;
    SimNode node(table_device(), fx.clock);
    // A device attached directly goes by index FF; 01 would be a slot behind a receiver, so the
    // request gets silence and not an error frame.
    EXPECT_TRUE(test::NodeFixture::exchange(node, hex("10 01 00 1A 00 00 5A")).empty());
    // Not a HID++ report at all: nothing answers, the write still succeeds.
    EXPECT_EQ(node.write(hex("10 FF 00 1A 00")), kIOReturnSuccess);
    // A report that starts with 10 is 7 bytes long and this one has 5. write() was called
    // directly, so the output is fetched here by hand.
    EXPECT_TRUE(node.take_output().empty());
}

TEST(HidppDeviceModel, RawAnswersWinOverTheModels) {
    test::NodeFixture fx;
    auto spec = table_device();
    // The key is feature and function: 1D is function 1, which the model would answer with 50 04
    // 02. The raw bytes come in a long frame whose header is still filled in from the request.
    spec.raw_answers[{feature::kUnifiedBattery, 1}] = hex("11 22 33 44");
    // This feature has no functions and would give error 07; a raw answer makes function 0 reply.
    spec.raw_answers[{feature::kWirelessDeviceStatus, 0}] = hex("AA");
    SimNode node(spec, fx.clock);
    EXPECT_EQ(test::NodeFixture::exchange(node, hex("10 FF 04 1D 00 00 00")),
              std::vector<std::string>{show(long_report("FF 04 1D", "11 22 33 44"))});
    EXPECT_EQ(test::NodeFixture::exchange(node, hex("10 FF 0D 01 00 00 00")),
              std::vector<std::string>{show(long_report("FF 0D 01", "AA"))});
}

}  // namespace
}  // namespace quilmet::platform::sim::hidpp
