/*
 * Runs HidBackend against a simulated HID environment to pin down which nodes it lists, what it
 * logs and what its node table holds afterwards. Tests attach or change simulated devices,
 * enumerate, then look nodes up with find_node. The table follows the last successful enumeration,
 * so a refused or failed one has to leave earlier entries in place. The last test needs no backend
 * and checks how transport errors turn into node errors.
 */
#include "quilmet/hid/backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quilmet/hid/transport.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::hid {
namespace {

using testing::run_awaitable;

using platform::sim::hid_properties;
using platform::sim::NodeSpec;
using platform::sim::usage_pairs;

class BackendTest : public ::testing::Test {
protected:
    std::uint64_t attach(std::uint16_t vid, std::uint16_t pid, std::uint16_t page, std::uint16_t usage,
                         std::string name = "Node") {
        return env.hid->attach(NodeSpec{0, hid_properties(vid, pid, page, usage, std::move(name))});
    }
    // A failed enumeration is recorded as a test failure and comes back as an empty list, so the
    // calling test runs on.
    std::vector<HidNodeInfo> all() {
        auto r = run_awaitable(backend->enumerate_all_nodes());
        EXPECT_TRUE(r) << fmt::format("{}", r.error());
        return r ? *r : std::vector<HidNodeInfo>{};
    }
    std::vector<HidNodeInfo> hidpp() {
        auto r = run_awaitable(backend->enumerate_hidpp_nodes());
        EXPECT_TRUE(r) << fmt::format("{}", r.error());
        return r ? *r : std::vector<HidNodeInfo>{};
    }

    // Members are initialised in order of declaration, and the backend is built from the
    // environment and the gate's receiver, so both must stay above it.
    platform::sim::SimHidEnvironment env;
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate = runtime::make_device_io_gate();
    std::shared_ptr<HidBackend> backend =
        std::make_shared<HidBackend>(korvane::HidManager::create(env.hid, env.queue), gate.second);
};

// Runs both enumerations on one device per row. The full list shows every device, the second list
// only the accepted ones, and the log event tells whether the usage matched.
TEST_F(BackendTest, FilterTable) {
    struct Case {
        const char* what;
        std::uint16_t vid, pid, page, usage;
        bool in_hidpp;
        std::optional<bool> matched;  // the "logitech HID node" event's field; none: no event
    };
    // Being matched and being listed are separate results. FF43/0202 is listed for product b034,
    // but products c900 and c901 are kept out although their events still say matched is true. The
    // 05ac row has another vendor id and must log no event at all.
    std::vector<Case> cases{
        {"receiver long interface", 0x046d, 0xc52b, 0xff00, 0x0002, true, true},
        {"other vendor keyboard", 0x05ac, 0x0250, 0x0001, 0x0006, false, std::nullopt},
        {"FF43/0602", 0x046d, 0xb023, 0xff43, 0x0602, true, true},
        {"FF43/0603", 0x046d, 0xb023, 0xff43, 0x0603, false, false},
        {"FF43/0202", 0x046d, 0xb034, 0xff43, 0x0202, true, true},
        {"Litra C900 light interface", 0x046d, 0xc900, 0xff43, 0x0202, false, true},
        {"Litra C901 light interface", 0x046d, 0xc901, 0xff43, 0x0202, false, true},
        {"FF00/0001", 0x046d, 0xc52b, 0xff00, 0x0001, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto id = attach(c.vid, c.pid, c.page, c.usage, c.what);
        // Capturing starts anew for each row, so events from earlier rows are not counted.
        testing::LogCapture logs;
        auto listed_all = run_awaitable(backend->enumerate_all_nodes());
        ASSERT_TRUE(listed_all);
        EXPECT_EQ(listed_all->size(), 1U);
        auto listed = run_awaitable(backend->enumerate_hidpp_nodes());
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->size(), c.in_hidpp ? 1U : 0U);
        auto events = logs.find("logitech HID node", kTransportTarget);
        if (!c.matched) {
            EXPECT_TRUE(events.empty());
        } else {
            ASSERT_EQ(events.size(), 2U);  // one per enumeration
            EXPECT_EQ(*events[0].field("matched"), *c.matched ? "true" : "false");
        }
        // The next row again expects exactly one device, so this one has to go.
        env.hid->detach(id);
    }
}

TEST_F(BackendTest, EventFieldsAndNodeInfo) {
    // A fixed entry id in place of 0 makes the node's id text predictable: 555 becomes
    // "RegistryEntryId(555)".
    auto id = env.hid->attach(NodeSpec{555, hid_properties(0x046d, 0xc52b, 0xff00, 0x0002, "USB Receiver")});
    env.hid->set_property(id, "Manufacturer", std::string("Logitech"));
    testing::LogCapture logs;
    auto nodes = all();
    ASSERT_EQ(nodes.size(), 1U);
    EXPECT_EQ(nodes[0], (HidNodeInfo{"RegistryEntryId(555)", "USB Receiver", "Logitech", std::nullopt, 0x046d, 0xc52b,
                                     0xff00, 0x0002}));
    auto events = logs.find("logitech HID node", kTransportTarget);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(*events[0].field("name"), "USB Receiver");
    // The product id is logged as bare hex digits, while the usage fields carry a 0x prefix.
    EXPECT_EQ(*events[0].field("pid"), "c52b");
    EXPECT_EQ(*events[0].field("usage_page"), "0xff00");
    EXPECT_EQ(*events[0].field("usage_id"), "0x0002");
}

TEST_F(BackendTest, UsagePairsGiveOneNodePerPairAndTheTableKeepsTheLastOfEqualKeys) {
    auto props = hid_properties(0x046d, 0xc52b, 0xff00, 0x0002, "Receiver");
    // Three pairs give three nodes even though the last two pairs are the same. Those two nodes
    // compare equal, so they share one table key and a lookup finds a single record.
    props["DeviceUsagePairs"] = usage_pairs({{0xff00, 0x0002}, {0x0001, 0x0006}, {0x0001, 0x0006}});
    auto id = env.hid->attach(NodeSpec{9, props});
    auto nodes = all();
    ASSERT_EQ(nodes.size(), 3U);
    EXPECT_EQ(nodes[1], nodes[2]);
    auto record = backend->find_node(nodes[1]);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->registry_entry_id, korvane::RegistryEntryId{id});
    EXPECT_NE(backend->find_node(nodes[0]), nullptr);
}

TEST_F(BackendTest, UnreadableDevicesDropOutSilently) {
    attach(0x046d, 0xc52b, 0xff00, 0x0002);
    // Of the three devices attached here, one loses its VendorID and one has no service. Neither
    // causes an error; they are just missing from the result.
    auto bad = env.hid->attach(NodeSpec{0, hid_properties(0x046d, 0xc534, 0xff00, 0x0002)});
    env.hid->remove_property(bad, "VendorID");
    env.hid->attach(NodeSpec{0, hid_properties(0x046d, 0xc534, 0xff00, 0x0002), {.no_service = true}});
    EXPECT_EQ(all().size(), 1U);
}

// The gate is checked before the devices are read and again afterwards, and a refusal at either
// point must not touch the table. Device 901 shows this: it is attached before the refused calls
// and cannot be found until an enumeration succeeds.
TEST_F(BackendTest, SuspensionBeforeOrAfterTheReadLeavesTheTableAsItWas) {
    env.hid->attach(NodeSpec{900, hid_properties(0x046d, 0xc52b, 0xff00, 0x0002)});
    auto first = all();
    ASSERT_EQ(first.size(), 1U);
    env.hid->attach(NodeSpec{901, hid_properties(0x046d, 0xc534, 0xff00, 0x0002)});

    runtime::set_device_io_suspended(gate.first, true);
    // Both enumerations have to refuse, with the same error text.
    for (auto op : {&HidBackend::enumerate_all_nodes, &HidBackend::enumerate_hidpp_nodes}) {
        auto r = run_awaitable(((*backend).*op)());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), NodeIoError::backend("host device I/O is suspended"));
    }
    runtime::set_device_io_suspended(gate.first, false);

    // Suspended while the devices are being read: the second check refuses the result.
    env.hid->set_call_hook("copy_devices", [&] { runtime::set_device_io_suspended(gate.first, true); });
    auto r = run_awaitable(backend->enumerate_all_nodes());
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{}", r.error()), "host device I/O is suspended");
    // The hook must go before I/O resumes, or the next enumeration would suspend itself again.
    env.hid->set_call_hook("copy_devices", nullptr);
    runtime::set_device_io_suspended(gate.first, false);

    // Only the id is changed, so the probe keeps product c52b while device 901 has c534. The final
    // lookup still succeeds, which shows that the product id plays no part in finding a node.
    auto probe = first[0];
    probe.id = "RegistryEntryId(901)";
    EXPECT_NE(backend->find_node(first[0]), nullptr);
    EXPECT_EQ(backend->find_node(probe), nullptr);  // the second device never made it in
    EXPECT_EQ(all().size(), 2U);
    EXPECT_NE(backend->find_node(probe), nullptr);
}

TEST_F(BackendTest, NoDeviceSetFailsAndKeepsTheTable) {
    attach(0x046d, 0xc52b, 0xff00, 0x0002);
    auto nodes = all();
    // An absent device list is an error, unlike an empty one, so the node found earlier stays in
    // the table.
    env.hid->set_device_list_absent(true);
    auto r = run_awaitable(backend->enumerate_hidpp_nodes());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NodeIoError::backend("Failed to get devices"));
    EXPECT_NE(backend->find_node(nodes[0]), nullptr);
}

TEST_F(BackendTest, ARemovedDeviceLeavesTheTableOnTheNextEnumeration) {
    auto id = attach(0x046d, 0xc52b, 0xff00, 0x0002);
    auto nodes = hidpp();
    ASSERT_EQ(nodes.size(), 1U);
    env.hid->detach(id);
    // This enumeration succeeds with no nodes, and that does clear the old entry.
    EXPECT_TRUE(hidpp().empty());
    EXPECT_EQ(backend->find_node(nodes[0]), nullptr);
}

TEST_F(BackendTest, WatchHidDevicesSeesArrivals) {
    // The stream is opened before the device is attached, so the attach counts as an arrival.
    // Draining the environment lets the queued notification reach the stream before try_next,
    // which does not wait.
    auto stream = backend->watch_hid_devices();
    auto id = attach(0x046d, 0xc52b, 0xff00, 0x0002);
    env.drain();
    auto e = stream.try_next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, korvane::RegistryEntryId{id});
}

TEST(NodeIoErrorText, ConversionFromTransportErrorAndTexts) {
    using TE = korvane::TransportError;
    struct Case {
        TE from;
        NodeIoError to;
        const char* text;
    };
    // Two transport errors, Disconnected and NotConnected, become the same node error. Other keeps
    // its first text, "inner text", and drops the second.
    for (const auto& c : {Case{TE{TE::Disconnected{}}, NodeIoError::Disconnected{}, "the HID device is not connected"},
                          Case{TE{TE::NotConnected{}}, NodeIoError::Disconnected{}, "the HID device is not connected"},
                          Case{TE::message("Failed to create device"), NodeIoError::backend("Failed to create device"),
                               "Failed to create device"},
                          Case{TE{TE::Other{"inner text", "Inner"}}, NodeIoError::backend("inner text"), "inner text"}}) {
        auto converted = transport_error_to_node_io_error(c.from);
        EXPECT_EQ(converted, c.to);
        EXPECT_EQ(fmt::format("{}", converted), c.text);
    }
    // The debug form names the alternative and quotes its text, while the plain form above prints
    // the text alone.
    EXPECT_EQ(fmt::format("{:?}", NodeIoError::backend("x")), "Backend(\"x\")");
    EXPECT_EQ(fmt::format("{:?}", NodeIoError{NodeIoError::Disconnected{}}), "Disconnected");
}

}  // namespace
}  // namespace quilmet::hid
