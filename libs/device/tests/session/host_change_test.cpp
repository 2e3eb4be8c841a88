// Moving a simulated device to another host: the checks before the change, the slot check and
// its tolerated failures, and the unanswered write.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../sim_device.hpp"
#include "quilmet/device/session/host_change.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::device {
namespace {

using testing::kDirect;
namespace sim = testing::sim;

// Checks a host change in its two steps. prepare_host_change() reads the device and either refuses
// or returns a change, and write_current_host() consumes that change and sends at most one
// request. Each test opens a simulated device, runs the steps, then compares the requests the node
// saw, the host state it ended in and the log. Tests that go through several devices call
// TearDown() between rounds, and clear the log where they examine it.
constexpr std::uint8_t kChangeHostIndex = 1;
// Both indexes follow the order of the feature list in multi_host(), counted from 1 because index
// 0 is the root feature. Reordering that list without changing them would make the request checks
// look at the wrong feature.
constexpr std::uint8_t kHostsInfoIndex = 2;

// Three hosts are numbered 0 to 2, and the device starts on host 0, so a request for host 1 or 2
// is a real change.
sim::DeviceSpec multi_host(bool hosts_info = true) {
    sim::DeviceSpec d;
    d.features = {{sim::feature::kChangeHost, 0, 1}};
    if (hosts_info) d.features.push_back({sim::feature::kHostsInfo, 0, 2});
    d.settings.hosts.count = 3;
    d.settings.hosts.current = 0;
    return d;
}

class HostChangeTest : public testing::SimDeviceTest {
protected:
    std::size_t requests_to(std::uint8_t feature_index) { return count_requests_to(feature_index); }
    sim::HostsState hosts() {
        sim::HostsState h;
        node->with_device(kDirect, [&](sim::DeviceModel& m) { h = m.spec().settings.hosts; });
        return h;
    }

    quilmet::testing::LogCapture logs{"debug"};
};

TEST_F(HostChangeTest, TheCurrentHostNeedsNoChange) {
    // The same answers are sent once as short and once as long reports, and both have to be
    // understood.
    for (auto form : {sim::Form::Short, sim::Form::Long}) {
        auto spec = multi_host();
        spec.reply_form = form;
        spec.settings.hosts.current = 1;
        open_direct(spec);
        auto change = run(prepare_host_change(channel, kDirect, 1));
        ASSERT_TRUE(change);
        EXPECT_FALSE(change->change_needed);
        // The slot check is skipped when the device is already on the host. Looking a feature up
        // goes to index 0, so a zero here speaks of the calls to the feature itself.
        EXPECT_EQ(requests_to(kHostsInfoIndex), 0u);
        node->clear_requests();
        // The false result means that nothing had to be written, which is not an error. The empty
        // request list confirms it.
        auto written = run(write_current_host(std::move(*change)));
        ASSERT_TRUE(written);
        EXPECT_FALSE(*written);
        EXPECT_TRUE(node->requests().empty());
        EXPECT_TRUE(logs.contains("device already uses requested host", kHostSwitchTarget));
        TearDown();
        logs.clear();
    }
}

TEST_F(HostChangeTest, TargetsTheDeviceCannotTake) {
    open_direct(multi_host());
    // Host numbers start at 0, so with a count of 3 the number 3 is the first one outside.
    auto outside = run(prepare_host_change(channel, kDirect, 3));
    ASSERT_FALSE(outside);
    EXPECT_EQ(fmt::format("{}", outside.error()), "HID++ protocol error: host 3 is outside device host count 3");
    TearDown();

    auto single = multi_host();
    // Replaces the whole list, so the device still offers hosts info but can no longer change its
    // host.
    single.features = {{sim::feature::kHostsInfo, 0, 2}};
    open_direct(single);
    auto unsupported = run(prepare_host_change(channel, kDirect, 1));
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(fmt::format("{}", unsupported.error()), "HID++ protocol error: ChangeHost is unsupported");
}

// Just a slot that is clearly reported as empty (status 0) stops the change. An unknown status, an
// unknown bus or a failed lookup is logged and the change goes ahead, and a device without the
// feature is not even logged.
TEST_F(HostChangeTest, TheSlotCheck) {
    struct Case {
        const char* name;
        bool hosts_info;
        std::uint8_t status;
        std::uint8_t bus;
        bool lookup_fails;
        const char* log;          // nullptr: none
        const char* error;        // nullptr: the change goes ahead
    };
    const std::vector<Case> cases{
        {"paired", true, 1, 1, false, nullptr, nullptr},
        {"no 0x1815", false, 1, 1, false, nullptr, nullptr},
        {"status 2", true, 2, 1, false, "host slot status is unreadable; treating the slot as usable", nullptr},
        {"bus 6", true, 1, 6, false, "host slot status is unreadable; treating the slot as usable", nullptr},
        {"lookup fails", true, 1, 1, true, "hosts-info lookup failed; treating the slot as usable", nullptr},
        {"empty", true, 0, 1, false, nullptr, "host 2 is not paired on this device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto spec = multi_host(c.hosts_info);
        // The list is indexed by host, so the status under test belongs to host 2, the target. The
        // other two slots stay paired.
        spec.settings.hosts.slot_status = {1, 1, c.status};
        spec.settings.hosts.bus_type = c.bus;
        open_direct(spec);
        if (c.lookup_fails) {
            // Fails the root lookup of feature 0x1815 alone, as the parameters carry the feature
            // id. The earlier lookup of the change-host feature has to succeed, or the case would
            // end as unsupported.
            node->add_fault({.key = sim::RequestKey::feature(kDirect, 0, 0, std::array<std::uint8_t, 3>{0x18, 0x15, 0x00}),
                             .error_code = 4});
        }
        auto change = run(prepare_host_change(channel, kDirect, 2));
        if (c.error != nullptr) {
            ASSERT_FALSE(change);
            EXPECT_EQ(fmt::format("{}", change.error()), c.error);
            EXPECT_EQ(hosts().current, 0);
        } else {
            ASSERT_TRUE(change);
            EXPECT_TRUE(change->change_needed);
        }
        const auto logged = logs.records();
        // Looks for the log target, not for a text, so a quiet case fails on any message from the
        // host switch code.
        const bool any_debug = std::any_of(logged.begin(), logged.end(), [](const log::Record& r) {
            return r.target == kHostSwitchTarget;
        });
        if (c.log == nullptr) {
            EXPECT_FALSE(any_debug);
        } else {
            ASSERT_EQ(logs.count(c.log, kHostSwitchTarget), 1u);
            EXPECT_EQ(*logs.find(c.log).at(0).field("host"), "2");
        }
        TearDown();
        logs.clear();
    }
}

TEST_F(HostChangeTest, TheChangeIsWrittenAndNotAnswered) {
    for (bool long_only : {false, true}) {
        SCOPED_TRACE(long_only ? "long only" : "short");
        // The node and transport are built by hand because the second round needs a transport that
        // accepts no short reports.
        node = std::make_shared<sim::SimNode>(multi_host(), shared_clock());
        transport = quilmet::testing::SimNodeTransport::attach(node, {.short_reports = !long_only, .long_reports = true},
                                                               0x046D, 0xB035);
        auto opened = hidpp::open_hidpp_raw_channel(transport, nullptr, &clock);
        ASSERT_TRUE(opened);
        channel = std::move(opened).value();
        auto change = run(prepare_host_change(channel, kDirect, 2));
        ASSERT_TRUE(change);
        node->clear_requests();
        // No reply comes and the clock never moves: the write alone ends the step.
        auto written = run(write_current_host(std::move(*change)));
        ASSERT_TRUE(written);
        EXPECT_TRUE(*written);
        const auto sent = node->requests();
        ASSERT_EQ(sent.size(), 1u);
        // The write goes out as a short report (0x10) where the transport takes them and as a long
        // one (0x11) otherwise. The parameters are the same in both.
        EXPECT_EQ(sent[0].bytes[0], long_only ? 0x11 : 0x10);
        EXPECT_EQ(sent[0].bytes[1], kDirect);
        EXPECT_EQ(sent[0].bytes[2], kChangeHostIndex);
        // The high half of the byte is the function number. Function 1 sets the host, and the next
        // byte is the host itself.
        EXPECT_EQ(sent[0].bytes[3] >> 4, 1);
        EXPECT_EQ(sent[0].bytes[4], 2);
        EXPECT_EQ(hosts().current, 2);
        EXPECT_TRUE(hosts().away);
        // A device that has left cannot answer, so the write must not leave an entry waiting in
        // the channel's table of pending requests.
        EXPECT_TRUE(channel->pending_table()->lock_table()->in_flight.empty());
        TearDown();
    }
}

}  // namespace
}  // namespace quilmet::device
