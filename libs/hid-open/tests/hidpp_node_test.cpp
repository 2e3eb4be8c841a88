/*
 * Tests opening HID++ channels against a simulated HID environment, with real lock files in a
 * temporary directory. The fixture attaches one mouse and enumerates it into a backend; tests then
 * open nodes through that backend, or call open_hidpp_channel directly to substitute the raw
 * channel step. Besides the result, they check what is left behind: open devices, leased ids, lock
 * files and log lines. Nodes attached later need a fresh backend from make_backend, as the
 * enumeration happens there.
 */
#include "quilmet/hid_open/hidpp_node.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::hid {
namespace {

using testing::run_awaitable;

using platform::sim::hid_properties;
using platform::sim::NodeSpec;
using Channel = std::shared_ptr<hidpp::HidppChannel>;

class HidppNodeOpenTest : public ::testing::Test {
protected:
    // Builds a backend without a recorder (the nullptr) and enumerates at once, so it should be
    // called after the nodes a test needs are attached. Passing the same table to several backends
    // makes them share leases.
    std::shared_ptr<HidBackend> make_backend(std::shared_ptr<SoftwareIdLeaseTable> table) {
        auto b = std::make_shared<HidBackend>(manager, gate.second, nullptr, std::move(table));
        EXPECT_TRUE(run_awaitable(b->enumerate_all_nodes()));
        return b;
    }
    // The defaults describe the fixture's mouse; a test for another interface has to pass the
    // usage page and usage it attached.
    HidNodeInfo info(std::uint64_t id, std::uint16_t page = 0xff43, std::uint16_t usage = 0x0202) const {
        return HidNodeInfo{korvane::debug_text(korvane::RegistryEntryId{id}), "MX Master 3", std::nullopt,
                           std::nullopt, 0x046d, 0xb023, page, usage};
    }
    HidppNodeOpen open(const HidNodeInfo& node) { return run_awaitable(open_hidpp_node_boxed(backend, node)); }
    Channel open_channel(const HidNodeInfo& node) {
        auto r = open(node);
        // The streamed text is evaluated only when the expectation fails, so error() is not read
        // on a successful result.
        EXPECT_TRUE(r) << fmt::format("{}", r.error());
        EXPECT_TRUE(r && r->has_value());
        // Gives null after a failed expectation, so callers assert on the channel before using it.
        return r && *r ? **r : nullptr;
    }
    std::string error_text(const HidppNodeOpen& r) { return r ? "no error" : fmt::format("{}", r.error()); }
    // Path of the lock file for one id on one node, built with the same key and name helpers as
    // the library so that tests can look for it on disk.
    std::filesystem::path lock_file(std::uint64_t id, std::uint8_t sw) const {
        auto key = hid_node_lock_key(korvane::debug_text(korvane::RegistryEntryId{id}));
        return lock_dir / software_id_lock_file_name(key, sw);
    }

    // Members are initialised in declaration order and later ones use earlier ones: the lease
    // table needs lock_dir, the manager needs env, and the mouse must be attached before
    // make_backend enumerates.
    testing::TempDir tmp{"nodeopen-hidpp"};
    std::filesystem::path lock_dir = tmp.path() / "quilmet-locks";
    std::shared_ptr<SoftwareIdLeaseTable> leases = SoftwareIdLeaseTable::over_directory(lock_dir);
    platform::sim::SimHidEnvironment env;
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate = runtime::make_device_io_gate();
    std::shared_ptr<korvane::HidManager> manager = korvane::HidManager::create(env.hid, env.queue);
    std::uint64_t mouse = env.hid->attach(NodeSpec{0, hid_properties(0x046d, 0xb023, 0xff43, 0x0202, "MX Master 3")});
    std::shared_ptr<HidBackend> backend = make_backend(leases);
};

TEST_F(HidppNodeOpenTest, OpensAChannelWithTheLowestFreeLeasedId) {
    testing::LogCapture logs;
    auto first = open_channel(info(mouse));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->software_id().mode(), hidpp::SoftwareIdMode::Leased);
    EXPECT_EQ(first->software_id().current(), 1);
    EXPECT_TRUE(std::filesystem::exists(lock_file(mouse, 1)));
    // The first channel is still open and holds id 1, so the same node gives the next one, 2.
    auto second = open_channel(info(mouse));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->software_id().current(), 2);
    EXPECT_FALSE(std::filesystem::exists(lock_file(mouse, 3)));

    auto lines = logs.find("opened HID++ channel", kTransportTarget);
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(*lines[0].field("name"), "MX Master 3");
    EXPECT_EQ(*lines[0].field("vid"), "046d");

    // A released id is leased again, from the same lock file.
    first.reset();
    auto again = open_channel(info(mouse));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->software_id().current(), 1);
}

// Only the pair FF43/0202 loses short reports. The second case shares its page and the third
// differs in both values, so matching on the page alone would fail here.
TEST_F(HidppNodeOpenTest, LongOnlyExactlyForFF43Usage0202) {
    struct Case {
        std::uint16_t page, usage;
        bool short_reports;
    };
    const Case cases[] = {{0xff43, 0x0202, false}, {0xff43, 0x0602, true}, {0xff00, 0x0002, true}};
    for (const auto& c : cases) {
        auto id = env.hid->attach(NodeSpec{0, hid_properties(0x046d, 0xc52b, c.page, c.usage, "Node")});
        // The node was attached after the fixture's enumeration, so it needs a backend of its own.
        auto b = make_backend(leases);
        auto r = run_awaitable(open_hidpp_node_boxed(b, info(id, c.page, c.usage)));
        ASSERT_TRUE(r && *r) << fmt::format("{:04x}/{:04x}", c.page, c.usage);
        EXPECT_EQ((**r)->supports_short_reports(), c.short_reports);
        EXPECT_TRUE((**r)->supports_long_reports());
    }
}

TEST_F(HidppNodeOpenTest, SixteenthOpenIsRefusedAndItsChannelClosed) {
    std::vector<Channel> channels;
    // Takes ids 1 to 15 and keeps the channels alive, since dropping one would free its id for the
    // next open.
    for (int i = 0; i < 15; ++i) channels.push_back(open_channel(info(mouse)));
    EXPECT_EQ(env.hid->open_device_count(mouse), 15U);
    auto refused = open(info(mouse));
    // The device and channel do open this time; only the lease fails, and the channel has to be
    // closed on the way out.
    EXPECT_EQ(error_text(refused),
              "all 15 HID++ software ids on this node are leased by this or other Quilmet processes — refusing an "
              "open that would share one");
    EXPECT_EQ(leases->size(), 15U);
    EXPECT_EQ(env.hid->open_device_count(mouse), 15U);  // the 16th device was closed again
}

TEST_F(HidppNodeOpenTest, InterfacesOfOneDeviceShareItsIds) {
    auto props = hid_properties(0x046d, 0xc52b, 0xff00, 0x0001, "USB Receiver");
    // One registry entry with three usage pairs, so the two interfaces opened below are the same
    // device as far as leases are concerned.
    props["DeviceUsagePairs"] = platform::sim::usage_pairs({{0xff00, 0x0001}, {0xff00, 0x0002}, {0xff43, 0x0602}});
    auto receiver = env.hid->attach(NodeSpec{0, props});
    backend = make_backend(leases);
    auto a = run_awaitable(open_hidpp_node_boxed(backend, info(receiver, 0xff00, 0x0002)));
    auto b = run_awaitable(open_hidpp_node_boxed(backend, info(receiver, 0xff43, 0x0602)));
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_EQ((**a)->software_id().current(), 1);
    // Separate counting per interface would give 1 here as well.
    EXPECT_EQ((**b)->software_id().current(), 2);
}

TEST_F(HidppNodeOpenTest, DeviceOpenRefusalsCarryTheInputMonitoringDiagnosis) {
    struct Case {
        platform::AccessStatus access;
        std::string_view diagnosis;
    };
    // Unknown access is expected to read like Denied: only Granted gets the other text.
    const Case cases[] = {{platform::AccessStatus::Granted, kInputMonitoringGrantedText},
                          {platform::AccessStatus::Denied, kInputMonitoringNotGrantedText},
                          {platform::AccessStatus::Unknown, kInputMonitoringNotGrantedText}};
    // Stays in force for the whole loop, so only the access status changes between the cases.
    env.hid->set_faults(mouse, platform::sim::NodeFaults{.open_result = platform::kIOReturnNotPermitted});
    for (const auto& c : cases) {
        env.hid->set_input_monitoring_access(c.access);
        EXPECT_EQ(error_text(open(info(mouse))), fmt::format("Failed to open device: {}", c.diagnosis));
    }
    // Access is still Unknown from the last case. The text is spelled out here because the loop
    // compares against the same constants the code uses and would not notice a change in their
    // wording.
    EXPECT_EQ(error_text(open(info(mouse))),
              "Failed to open device: Input Monitoring is NOT granted to this process; grant it to Quilmet Agent "
              "under System Settings → Privacy & Security → Input Monitoring");
    // A failure to create the device takes the same path as a failure to open it, and gets the
    // diagnosis too.
    env.hid->set_faults(mouse, platform::sim::NodeFaults{.create_fails = true});
    env.hid->set_input_monitoring_access(platform::AccessStatus::Granted);
    EXPECT_EQ(error_text(open(info(mouse))), fmt::format("Failed to create device: {}", kInputMonitoringGrantedText));
}

TEST_F(HidppNodeOpenTest, VanishedOrUnknownNodesAreDisconnectedWithoutADiagnosis) {
    auto unknown = info(mouse);
    // Same registry id as the mouse, but a usage it was not attached with.
    unknown.usage_id = 0x0001;
    env.hid->detach(mouse);  // gone since the enumeration
    // Cleared so that the count below covers only the two opens.
    env.hid->calls().clear();
    for (const auto& node : {info(mouse), unknown}) {
        auto r = open(node);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is<NodeIoError::Disconnected>());
    }
    // Disconnected is not a Backend error, so the access check must not run at all.
    EXPECT_EQ(env.hid->calls().count("check_input_monitoring_access"), 0U);
    EXPECT_EQ(leases->size(), 0U);
}

TEST_F(HidppNodeOpenTest, SuspendedBeforeOrDuringTheOpen) {
    runtime::set_device_io_suspended(gate.first, true);
    env.hid->calls().clear();
    EXPECT_EQ(error_text(open(info(mouse))), "host device I/O is suspended");
    // The gate is tested before the node is looked up, so a suspended open does not reach the
    // system.
    EXPECT_EQ(env.hid->calls().count("get_matching_service"), 0U);

    runtime::set_device_io_suspended(gate.first, false);
    // Suspends from inside the device open: the earlier gate checks have passed, and only the one
    // after the open can catch it.
    env.hid->set_open_hook([&](std::uint64_t) { runtime::set_device_io_suspended(gate.first, true); });
    EXPECT_EQ(error_text(open(info(mouse))), "host device I/O is suspended");
    EXPECT_EQ(env.hid->open_device_count(mouse), 0U);
    // The handles just opened must be released, and no id leased, since the lease comes after that
    // check.
    EXPECT_EQ(env.hid->live_device_refs(), 0U);
    EXPECT_EQ(leases->size(), 0U);
}

TEST_F(HidppNodeOpenTest, RawChannelRefusalGivesNothingAndLeasesNothing) {
    testing::LogCapture logs;
    auto record = backend->find_node(info(mouse));
    ASSERT_TRUE(record);
    // Stands in for the raw channel step and reports that the node does not speak HID++. That is a
    // successful open with an empty optional, not an error.
    RawChannelOpener refuse = [](std::shared_ptr<HidTransport>, std::shared_ptr<hidpp::ChannelObserver>)
        -> Result<Channel, hidpp::HidppError> { return err(hidpp::HidppError(hidpp::HidppError::HidppNotSupported{})); };
    auto r = run_awaitable(open_hidpp_channel(gate.second, nullptr, record, leases, refuse));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(leases->size(), 0U);
    // No lease has been asked for in this test, so the lock directory has not been created either.
    EXPECT_FALSE(std::filesystem::exists(lock_dir));
    EXPECT_EQ(env.hid->open_device_count(mouse), 0U);  // the transport went with the refusal
    auto lines = logs.find("not a HID++ channel", kTransportTarget);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(*lines[0].field("name"), "MX Master 3");
    EXPECT_EQ(*lines[0].field("error"), fmt::format("{:?}", hidpp::HidppError(hidpp::HidppError::HidppNotSupported{})));
}

// The system refused the channel its descriptors or its thread: the node may still be HID++, so
// the open fails and the caller tries again.
TEST_F(HidppNodeOpenTest, RawChannelRefusedByTheSystemIsAFailedOpenThatLeasesNothing) {
    testing::LogCapture logs;
    auto record = backend->find_node(info(mouse));
    ASSERT_TRUE(record);
    RawChannelOpener refuse = [](std::shared_ptr<HidTransport>,
                                 std::shared_ptr<hidpp::ChannelObserver>) -> Result<Channel, hidpp::HidppError> {
        // A transport error wrapped in a HID++ error, the form open_hidpp_channel tells apart from
        // a node without HID++.
        return err(hidpp::HidppError::implementation(
            TransportIoError(korvane::TransportError::message("reader run time: Too many open files"))));
    };
    auto r = run_awaitable(open_hidpp_channel(gate.second, nullptr, record, leases, refuse));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NodeIoError::backend("reader run time: Too many open files"));
    EXPECT_EQ(leases->size(), 0U);
    EXPECT_EQ(env.hid->open_device_count(mouse), 0U);
    // The failure must not be logged as a node without HID++.
    EXPECT_EQ(logs.count("not a HID++ channel", kTransportTarget), 0U);
}

TEST_F(HidppNodeOpenTest, UnusableLockDirectoryWarnsOnceAndOpensStillSucceed) {
    // A regular file where a parent directory is needed, so the lock directory cannot be created.
    std::ofstream(tmp.path() / "not-a-dir") << "x";
    backend = make_backend(SoftwareIdLeaseTable::over_directory(tmp.path() / "not-a-dir" / "quilmet-locks"));
    testing::LogCapture logs;
    auto a = open_channel(info(mouse));
    auto b = open_channel(info(mouse));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->software_id().current(), 1);
    // Without lock files the table still tells its own leases apart, so the second channel gets 2
    // and not 1 again.
    EXPECT_EQ(b->software_id().current(), 2);
    // Two opens through the same table, one warning.
    EXPECT_EQ(logs.count(kLockDirUnusableText, kTransportTarget), 1U);
}

}  // namespace
}  // namespace quilmet::hid
