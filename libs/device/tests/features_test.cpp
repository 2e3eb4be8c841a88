/*
 * Runs the feature walk against a simulated device and checks the probe, battery, event indices,
 * log lines and requests it produces. A test fills a DeviceSpec, opens it with open_direct, calls
 * walk and compares the result. A feature's place in the spec is its index on the wire, with
 * FeatureSet at 1 and the first listed feature at 2, so faults and request counts that name an
 * index depend on the order of the list. Faults are added between open_direct and the walk, and
 * request counts start afresh with each open_direct.
 */
#include "quilmet/device/inventory/features.hpp"

#include <gtest/gtest.h>

#include "quilmet/testing/log_capture.hpp"
#include "sim_device.hpp"

namespace quilmet::device {
namespace {

using core::config::Capabilities;
using core::config::DeviceKind;
using quilmet::testing::LogCapture;
using testing::kDirect;
namespace sim = testing::sim;
namespace f = sim::feature;

sim::Bytes text(std::string_view s) { return sim::Bytes(s.begin(), s.end()); }

// FeatureSet first, then the given features (index 2 on).
sim::DeviceSpec device_with(std::vector<std::uint16_t> ids) {
    sim::DeviceSpec spec;
    spec.features.push_back({f::kFeatureSet, 0, 0});
    for (auto id : ids) spec.features.push_back({id, 0, 0});
    return spec;
}

class FeatureWalk : public testing::SimDeviceTest {
protected:
    FeatureWalkResult walk(const std::shared_ptr<ChannelEventListener>& observer = nullptr) {
        return run(walk_device_features(observer, channel, kDirect));
    }
    std::shared_ptr<ChannelEventListener> listener() {
        // The receiving end goes away when this returns, so the listener has nobody to deliver
        // events to. It serves only for the indices it records, read back through device_events().
        auto [tx, rx] = runtime::channel<HidEventSource>(1);
        return std::make_shared<ChannelEventListener>(std::move(tx), ListenerFamily::Other);
    }
};

TEST_F(FeatureWalk, AWholeMouse) {
    // The order fixes the indices expected below: UnifiedBattery comes out at 4 and
    // WirelessDeviceStatus at 5, the two values in the event indices.
    auto spec = device_with({f::kDeviceInformation, f::kDeviceTypeAndName, f::kUnifiedBattery, f::kWirelessDeviceStatus,
                             f::kReprogControls5, f::kHiResWheel, f::kAdjustableDpi, f::kHapticFeedback});
    spec.information = {2, {0x12, 0x34, 0x56, 0x78}, 0x0C, {0x4082, 0xB023, 0}, 7,
                        std::array<std::uint8_t, 12>{0, 0, 'A', 'B', 'C', 'D', ' ', ' ', 0, 0, 0, 0}};
    spec.name = text("MX Master 3S");
    spec.device_type = 3;
    // Flag 0x20 marks a control as divertable and additional flag 0x01 as able to report raw XY.
    // Control 0x01A0 then yields haptic_panel and 0x00C4 yields dpi_gestures.
    spec.controls = {{.cid = 0x0050, .flags = 0x20}, {.cid = 0x01A0, .flags = 0x20}, {.cid = 0x00C4, .flags = 0x20, .additional_flags = 0x01}};
    open_direct(spec);
    auto observer = listener();

    const auto result = walk(observer);

    hid::ProbedFeatures expected;
    core::config::DeviceModelInfo model;
    model.entity_count = 2;
    model.serial_number = "ABCD";
    model.unit_id = {0x12, 0x34, 0x56, 0x78};
    model.transports = {true, true, false, false};  // P6 0x0C: usb, equad
    model.model_ids = {0x4082, 0xB023, 0};
    model.extended_model_id = 7;
    expected.model_info = model;
    expected.kind = DeviceKind::Mouse;
    expected.marketing_name = "MX Master 3S";
    Capabilities caps;
    caps.buttons = caps.pointer = caps.hires_wheel = caps.haptic_feedback = true;
    caps.scroll_inversion = true;  // the sim's wheel reports the inversion flag
    caps.haptic_panel = caps.dpi_gestures = true;
    expected.capabilities = caps;
    EXPECT_EQ(result.probe, expected);
    EXPECT_EQ(result.battery, (hid::BatteryFeatureKind{hid::BatteryFeatureKind::Kind::Unified, 4}));
    const hid::EventFeatureIndices events{5, 4, std::nullopt};
    EXPECT_EQ(result.events, events);
    EXPECT_EQ(observer->device_events(), (ChannelEventListener::DeviceEvents{{kDirect, events}}));
}

TEST_F(FeatureWalk, CapabilityFlagsFromTheFeatureList) {
    struct Case {
        const char* what;
        std::vector<std::uint16_t> ids;
        Capabilities caps;
        std::size_t control_reads;
    };
    const auto with = [](auto set) {
        Capabilities c;
        set(c);
        return c;
    };
    // 0x2150 already sets thumbwheel, so a scan of kGestures2 has nothing to add. 0x19C0 sets no
    // flag by itself, yet it is enough for the panel control in ControlLoopFailuresAndFlags.
    const Case cases[] = {
        {"empty", {}, Capabilities{}, 0},
        {"old reprog controls: buttons without control reads", {0x1B00}, with([](Capabilities& c) { c.buttons = true; }), 0},
        {"thumbwheel needs no gesture scan", {0x2150, f::kGestures2},
         with([](Capabilities& c) { c.thumbwheel = true; }), 0},
        {"extended dpi and lighting", {0x2202, 0x8081}, with([](Capabilities& c) { c.pointer = c.lighting = true; }), 0},
        {"fn lock", {0x40A3}, with([](Capabilities& c) { c.fn_lock = true; }), 0},
        {"force sensing alone is no haptic feedback", {0x19C0}, Capabilities{}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(capabilities_from_feature_ids(c.ids), c.caps);
        open_direct(device_with(c.ids));
        const auto result = walk();
        EXPECT_EQ(result.probe.capabilities, c.caps);
        EXPECT_FALSE(result.probe.capabilities_incomplete);
        // Index 0 stands for a feature missing from the table, so the check applies only to the
        // thumbwheel case, where kGestures2 sits at 3 behind 0x2150.
        const std::uint8_t gestures = index_of(f::kGestures2);
        if (gestures != 0) {
            EXPECT_EQ(count_requests_to(gestures), 0U);
        }
    }
}

TEST_F(FeatureWalk, ControlLoopFailuresAndFlags) {
    // A haptic device whose control read fails at index 3 after the panel matched at index 1.
    auto spec = device_with({f::kReprogControls5, f::kHapticFeedback});
    spec.controls = {{.cid = 0x0050, .flags = 0x20}, {.cid = 0x01A0, .flags = 0x20}, {.cid = 0x0052}, {.cid = 0x0053}};
    open_direct(spec);
    // ReprogControls5 is at index 2 and its function 1 reads one control, so this key hits only
    // the read of control 3, the last of the four.
    node->add_fault({.key = sim::RequestKey::feature(kDirect, 2, 1, std::array<std::uint8_t, 3>{3, 0, 0}), .error_code = 4});
    auto result = walk();
    ASSERT_TRUE(result.probe.capabilities);
    // The match at control 1 is dropped with the failed loop. The incomplete flag tells the caller
    // not to take this false as final, while the capabilities themselves are still present.
    EXPECT_FALSE(result.probe.capabilities->haptic_panel);
    EXPECT_TRUE(result.probe.capabilities_incomplete);

    struct Case {
        const char* what;
        std::vector<std::uint16_t> ids;
        sim::ReprogControl control;
        // haptic_panel needs control 0x01A0, the divert flag 0x20 and a haptic or force-sensing
        // feature, all together. dpi_gestures needs a DPI control with both the divert flag and
        // raw XY.
        bool haptic_panel, dpi_gestures;
    };
    const Case cases[] = {
        {"panel on a device without haptics", {f::kReprogControls5}, {.cid = 0x01A0, .flags = 0x20}, false, false},
        {"panel on a force-sensing device", {f::kReprogControls5, 0x19C0}, {.cid = 0x01A0, .flags = 0x20}, true, false},
        {"panel not divertable", {f::kReprogControls5, 0x19B0}, {.cid = 0x01A0}, false, false},
        {"dpi control without raw XY", {f::kReprogControls5}, {.cid = 0x00C4, .flags = 0x20}, false, false},
        {"dpi control with raw XY", {f::kReprogControls5}, {.cid = 0x00ED, .flags = 0x20, .additional_flags = 0x01}, false, true},
        {"raw XY without divert", {f::kReprogControls5}, {.cid = 0x00FD, .additional_flags = 0x01}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = device_with(c.ids);
        s.controls = {c.control};
        open_direct(s);
        auto r = walk();
        ASSERT_TRUE(r.probe.capabilities);
        EXPECT_EQ(r.probe.capabilities->haptic_panel, c.haptic_panel);
        EXPECT_EQ(r.probe.capabilities->dpi_gestures, c.dpi_gestures);
        EXPECT_FALSE(r.probe.capabilities_incomplete);
    }
}

// A field is a pair of type and value bytes. A match is value 0x2E in a field whose type has bit 7
// set, and type 0x01 ends the list. Type 0x02 is neither, so the scan goes on past it.
TEST_F(FeatureWalk, TheThumbwheelGestureScan) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint8_t, std::uint8_t>> gestures;
        bool thumbwheel;
        std::size_t reads;
    };
    std::vector<std::pair<std::uint8_t, std::uint8_t>> second(9, {0x02, 0x00});
    // A 16-byte reply holds eight fields, so the ninth is the first field of the second reply and
    // the match costs exactly two reads.
    second[9 - 1] = {0x80, 0x2E};
    // 1030 fields are more than the 128 * 8 = 1024 that the allowed reads cover, so the read limit
    // stops the scan and not the end of the data.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> no_end(1030, {0x02, 0x2E});  // no bit 7: never matches
    const Case cases[] = {
        {"the first field ends the list", {{0x01, 0x2E}}, false, 1},
        {"found in the second reply", second, true, 2},
        {"a value without bit 7 in the type", {{0x00, 0x2E}, {0x01, 0x00}}, false, 1},
        {"no end marker: 128 reads at most", no_end, false, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto spec = device_with({f::kGestures2});
        spec.gestures = c.gestures;
        open_direct(spec);
        auto r = walk();
        ASSERT_TRUE(r.probe.capabilities);
        EXPECT_EQ(r.probe.capabilities->thumbwheel, c.thumbwheel);
        EXPECT_EQ(count_requests_to(2), c.reads);
    }
}

TEST_F(FeatureWalk, SerialNumbers) {
    using Serial = std::array<std::uint8_t, 12>;
    // The serial takes a second request, sent only if the information reply flags one: two
    // requests to index 2 with a serial, one without. An all-NUL serial is still read, but counts
    // as having none and not as a failure.
    struct Case {
        const char* what;
        std::optional<Serial> serial;  // none: P14 bit 0 clear
        std::optional<std::string> kept;
        bool incomplete;
    };
    const Case cases[] = {
        {"no serial flag", std::nullopt, std::nullopt, false},
        {"NULs and spaces trimmed", Serial{0, 0, 'W', 'X', 'Y', 'Z', ' ', ' ', 0, 0, 0, 0}, "WXYZ", false},
        {"inner space kept", Serial{'A', ' ', 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0}, "A B", false},
        {"all NUL", Serial{}, std::nullopt, false},
        {"not UTF-8", Serial{'A', 0xFF, 'B', 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto spec = device_with({f::kDeviceInformation});
        spec.information.serial = c.serial;
        open_direct(spec);
        LogCapture logs;
        auto r = walk();
        ASSERT_TRUE(r.probe.model_info);
        // Bytes that are not UTF-8, here 0xFF, count as a failed serial read. The rest of
        // model_info is kept, without a serial, and identity_incomplete is set.
        EXPECT_EQ(r.probe.model_info->serial_number, c.kept);
        EXPECT_EQ(r.probe.identity_incomplete, c.incomplete);
        EXPECT_EQ(logs.count("DeviceInformation serial read failed", kFeaturesTarget), c.incomplete ? 1U : 0U);
        EXPECT_EQ(count_requests_to(2), c.serial ? 2U : 1U);
    }

    auto spec = device_with({f::kDeviceInformation});
    open_direct(spec);
    node->add_fault({.key = sim::RequestKey::feature(kDirect, 2, 0), .error_code = 4});
    LogCapture logs;
    auto r = walk();
    EXPECT_FALSE(r.probe.model_info);
    EXPECT_TRUE(r.probe.identity_incomplete);
    auto failed = logs.find("DeviceInformation read failed", kFeaturesTarget);
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(*failed[0].field("slot"), "255");
    EXPECT_EQ(*failed[0].field("error"), "Feature(HwError)");
}

TEST_F(FeatureWalk, TypeAndName) {
    struct Case {
        const char* what;
        std::uint8_t type;
        sim::Bytes name;
        std::optional<std::uint8_t> length;
        std::optional<DeviceKind> kind;
        std::optional<std::string> marketing_name;
        std::size_t chunk_reads;
        bool name_fails = false;
    };
    // Fifteen letters and 0xC3 fill the first 16-byte chunk and leave half a character at its end.
    // The read fails on that chunk, so the second one is not asked for.
    sim::Bytes split(15, 'a');
    split.push_back(0xC3);  // "é" across the chunk boundary
    split.push_back(0xA9);
    // The reported length decides how many chunks are read, not how much of a chunk is kept:
    // length 2 still gives all of "ABCDEF" from one read. A name of only spaces counts as none,
    // though a space before text stays.
    const Case cases[] = {
        {"a keyboard", 0, text("K850"), std::nullopt, DeviceKind::Keyboard, "K850", 1},
        {"type 9", 9, text("X"), std::nullopt, DeviceKind::Unknown, "X", 1},
        {"type 19", 19, text("X"), std::nullopt, DeviceKind::Unknown, "X", 1},
        {"type 20 fails, the name is still read", 20, text("X"), std::nullopt, std::nullopt, "X", 1},
        {"20 bytes in two chunks", 3, text("ABCDEFGHIJKLMNOPQRST"), std::nullopt, DeviceKind::Mouse,
         "ABCDEFGHIJKLMNOPQRST", 2},
        {"length 0 reads no chunk", 3, text("ignored"), 0, DeviceKind::Mouse, std::nullopt, 0},
        {"spaces only", 3, text("   "), std::nullopt, DeviceKind::Mouse, std::nullopt, 1},
        {"a leading space is kept", 3, text(" M"), std::nullopt, DeviceKind::Mouse, " M", 1},
        {"not cut to the length", 3, text("ABCDEF"), 2, DeviceKind::Mouse, "ABCDEF", 1},
        {"a character split across chunks", 3, split, std::nullopt, DeviceKind::Mouse, std::nullopt, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto spec = device_with({f::kDeviceTypeAndName});
        spec.device_type = c.type;
        spec.name = c.name;
        spec.name_length = c.length;
        open_direct(spec);
        LogCapture logs;
        auto r = walk();
        EXPECT_EQ(r.probe.kind, c.kind);
        EXPECT_EQ(r.probe.marketing_name, c.marketing_name);
        // Unlike a failed DeviceInformation read, a failed type or name read is logged but leaves
        // identity_incomplete clear.
        EXPECT_FALSE(r.probe.identity_incomplete);
        EXPECT_EQ(logs.count("DeviceType read failed", kFeaturesTarget), c.kind ? 0U : 1U);
        EXPECT_EQ(logs.count("DeviceName read failed", kFeaturesTarget), c.name_fails ? 1U : 0U);
        // Byte 2 of a request is the feature index and the high half of byte 3 the function; the
        // low half is the software id and is shifted out. Function 1 at index 2 reads a name
        // chunk.
        std::size_t chunks = 0;
        for (const auto& request : node->requests())
            if (request.bytes[2] == 2 && (request.bytes[3] >> 4) == 1) ++chunks;
        EXPECT_EQ(chunks, c.chunk_reads);
    }
    // The chunk reads ask for the bytes from the buffer's length on.
    auto spec = device_with({f::kDeviceTypeAndName});
    spec.name = text("ABCDEFGHIJKLMNOPQRST");
    open_direct(spec);
    walk();
    std::vector<std::uint8_t> offsets;
    for (const auto& request : node->requests())
        if (request.bytes[2] == 2 && (request.bytes[3] >> 4) == 1) offsets.push_back(request.bytes[4]);
    EXPECT_EQ(offsets, (std::vector<std::uint8_t>{0, 16}));
}

TEST_F(FeatureWalk, EarlyEnds) {
    // A HID++ 1.0-only device: Device::new fails.
    sim::DeviceSpec old;
    old.hidpp20 = false;
    open_direct(old);
    auto observer = listener();
    LogCapture logs;
    EXPECT_EQ(walk(observer), FeatureWalkResult{});
    auto failed = logs.find("Device::new failed", kFeaturesTarget);
    ASSERT_EQ(failed.size(), 1U);
    EXPECT_EQ(*failed[0].field("error"), "UnsupportedProtocolVersion");

    // No FeatureSet: capabilities absent, nothing recorded, nothing logged by the walk.
    sim::DeviceSpec bare;
    bare.features = {{f::kDeviceInformation, 0, 0}};
    open_direct(bare);
    logs.clear();
    auto r = walk(observer);
    EXPECT_EQ(r, FeatureWalkResult{});
    // The same observer serves the first three devices. It is still empty here, so the single
    // entry found after the third can only come from that walk.
    EXPECT_TRUE(observer->device_events().empty());
    EXPECT_TRUE(logs.find("DeviceInformation read failed").empty());

    // An empty table: capabilities present, all false; the empty indices are still recorded.
    auto empty = device_with({f::kDeviceInformation});
    empty.raw_answers[{f::kFeatureSet, 0}] = {0};
    open_direct(empty);
    r = walk(observer);
    EXPECT_EQ(r.probe.capabilities, Capabilities{});
    EXPECT_FALSE(r.battery);
    EXPECT_FALSE(r.probe.model_info);  // no entry was read, so no handle either
    EXPECT_EQ(observer->device_events(), (ChannelEventListener::DeviceEvents{{kDirect, {}}}));

    // The table read fails.
    open_direct(device_with({f::kDeviceInformation}));
    // Function 0 at index 1 is the FeatureSet count read. When it fails the table is unknown, so
    // even the capabilities are absent, whereas an empty table gives them as all false.
    node->add_fault({.key = sim::RequestKey::feature(kDirect, 1, 0), .error_code = 8});
    logs.clear();
    EXPECT_EQ(walk(), FeatureWalkResult{});
    EXPECT_EQ(logs.count("enumerate_features failed", kFeaturesTarget), 1U);
}

TEST(DeviceKindFromType, TheTable) {
    // Types such as 7 or 19 are valid but have no kind of their own and give Unknown. 20 and 255
    // give no kind at all, which the walk logs as a failed type read.
    const std::pair<std::uint8_t, std::optional<DeviceKind>> cases[] = {
        {0, DeviceKind::Keyboard}, {1, DeviceKind::Remote},    {2, DeviceKind::Numpad},   {3, DeviceKind::Mouse},
        {4, DeviceKind::Touchpad}, {5, DeviceKind::Trackball}, {6, DeviceKind::Presenter}, {7, DeviceKind::Unknown},
        {8, DeviceKind::Headset},  {10, DeviceKind::Unknown},  {11, DeviceKind::Joystick}, {12, DeviceKind::Gamepad},
        {13, DeviceKind::Unknown}, {19, DeviceKind::Unknown},  {20, std::nullopt},         {255, std::nullopt},
    };
    // int{type} makes a failing case print the number, since a std::uint8_t would be streamed as a
    // character.
    for (auto [type, kind] : cases) EXPECT_EQ(device_kind_from_type(type), kind) << int{type};
}

}  // namespace
}  // namespace quilmet::device
