// A receiver or a directly attached mouse unplugged and plugged back, through the real agent
// binary and the simulated hardware's control channel: afterwards its device answers again, its
// configured settings are back, its bound control runs its action, the agent's threads and
// descriptors are where they were, and a SIGTERM still ends it within its teardown deadline.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stop_token>
#include <thread>

#include "e2e_support.hpp"

namespace quilmet::e2e {
namespace {

namespace rq = ipc::request;
namespace rs = ipc::response;
using core::hid::DeviceRoute;
using namespace std::chrono_literals;

constexpr std::uint16_t kConfiguredDpi = 1600;
constexpr std::uint16_t kClientDpi = 800;

struct Target {
    const char* kind;        // the node's kind in the control channel's "nodes"
    const char* product_id;  // its product id there
    std::uint8_t device;     // the mouse's device index on that node
    const char* config_key;
    DeviceRoute route;
};

const Target kBoltMouse{"receiver", "c548", 1, "serial:simmouse0001", DeviceRoute::Bolt{"QMSIMBOLT0000001", 1}};
const Target kBluetoothMouse{"device", "b034", 0xFF, "serial:simbtmou0003", DeviceRoute::Direct{0x046D, 0xB034}};

struct ReplugCase {
    const char* name;
    const Target* target;
    std::chrono::milliseconds gap;
    bool across_sleep = false;   // unplugged while the host sleeps, plugged back after the wake
    bool client_writes = false;  // a client writes DPI while the node goes
};

void PrintTo(const ReplugCase& c, std::ostream* os) { *os << c.name; }

struct ProcessCounts {
    std::size_t threads = 0;
    std::size_t descriptors = 0;
    std::string names;  // of the threads counted, for the failure output
};

// The agent's threads and descriptors. The stand-in's global dispatch queues (named "global-...")
// run the HID writes on a pool that keeps its largest size, as the system's own pool is no
// thread of the agent's: those are not counted.
ProcessCounts counts_of(pid_t pid) {
    const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
    ProcessCounts counts;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(proc / "task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name;
        std::getline(std::ifstream(it->path() / "comm"), name);
        if (name.starts_with("global-")) continue;
        ++counts.threads;
        counts.names += name + " ";
    }
    for (auto it = std::filesystem::directory_iterator(proc / "fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++counts.descriptors;
    }
    return counts;
}

// The counts after a bounded wait for them to come down to `baseline`.
ProcessCounts settled_counts(pid_t pid, ProcessCounts baseline, std::chrono::milliseconds bound = 10s) {
    ProcessCounts now;
    const auto settled = [&] {
        now = counts_of(pid);
        return now.threads <= baseline.threads && now.descriptors <= baseline.descriptors;
    };
    (void)poll_until(settled, bound, 50ms);
    return now;
}

std::optional<std::uint16_t> dpi_of(const ipc::AgentResponse& response) {
    const auto* read = response.get_if<rs::ReadDpi>();
    if (read == nullptr || !read->result) return std::nullopt;
    return read->result->dpi;
}

// Waits with a bound until the mouse answers with that DPI; the last answer's DPI.
std::optional<std::uint16_t> wait_dpi(testing::AgentProcess& agent, const DeviceRoute& route, std::uint16_t dpi,
                                      std::chrono::milliseconds bound = 10s) {
    auto read = agent.call_until(
        rq::ReadDpi{route}, [&](const ipc::AgentResponse& r) { return dpi_of(r) == dpi; }, bound);
    return read ? dpi_of(*read) : std::nullopt;
}

class Replug : public ::testing::TestWithParam<ReplugCase> {};

TEST_P(Replug, TheNodeComesBackWithItsSettingsAndControls) {
    const ReplugCase& c = GetParam();
    const Target& target = *c.target;
    testing::TempDir scratch("quilmet-e2e-replug");
    const auto marker = scratch.path() / "pressed";
    // No light: the probe of its interface would set the pace of every pass.
    auto options = agent_options("replug_devices.toml");
    std::string tables;
    for (const Target* mouse : {&kBoltMouse, &kBluetoothMouse}) {
        tables += fmt::format("[devices.\"{}\"]\ndpi = {}\n[devices.\"{}\".bindings]\nBack = {{ RunShellCommand = "
                              "\"touch '{}'\" }}\n",
                              mouse->config_key, kConfiguredDpi, mouse->config_key, marker.string());
    }
    options.config_toml = config_text(tables);
    testing::AgentProcess agent(options);
    ASSERT_NO_FATAL_FAILURE(start_armed(agent));
    const auto node = node_id(agent, target.kind, target.product_id);
    ASSERT_EQ(wait_dpi(agent, target.route, kConfiguredDpi), kConfiguredDpi);
    // The control works before the replug, pressed once: no late run of its action is left to
    // answer for the press after it. What its first use starts is in the baseline.
    const auto reprog = feature_index(agent, node, target.device, 0x1B04);
    ASSERT_TRUE(wait_request(agent, node, fmt::format("{:02x} {} 3? 00 53", target.device, reprog)));
    ASSERT_NO_FATAL_FAILURE(send_ok(agent, fmt::format("press {} {} 0x0053", node, target.device)));
    ASSERT_NO_FATAL_FAILURE(send_ok(agent, fmt::format("release {} {} 0x0053", node, target.device)));
    ASSERT_TRUE(file_appears(marker));
    std::filesystem::remove(marker);
    const ProcessCounts baseline = counts_of(agent.pid());

    // A value of the client's own, which the replug's re-application replaces.
    auto set = agent.call(rq::SetDpi{target.route, kClientDpi});
    ASSERT_NE(answer_of<rs::SetDpi>(set), nullptr);
    ASSERT_TRUE(answer_of<rs::SetDpi>(set)->result);

    // Writes go on from before the unplug until the node is gone, and all are over before it is
    // back, so the configured value is the last one written.
    std::jthread writer;  // asked to stop and joined on every way out
    if (c.client_writes) {
        writer = std::jthread([&](std::stop_token stop) {
            while (!stop.stop_requested()) (void)agent.call(rq::SetDpi{target.route, kClientDpi});
        });
        std::this_thread::sleep_for(100ms);
    }
    if (c.across_sleep) {
        ASSERT_NO_FATAL_FAILURE(send_ok(agent, "sleep"));
    }
    ASSERT_NO_FATAL_FAILURE(send_ok(agent, fmt::format("unplug {}", node)));
    std::this_thread::sleep_for(c.gap);
    if (c.across_sleep) {
        ASSERT_NO_FATAL_FAILURE(send_ok(agent, "wake"));
    }
    if (writer.joinable()) {
        writer.request_stop();
        writer.join();
    }
    ASSERT_NO_FATAL_FAILURE(send_ok(agent, fmt::format("plug {}", node)));

    EXPECT_EQ(wait_dpi(agent, target.route, kConfiguredDpi), kConfiguredDpi)
        << "the mouse does not answer with its configured DPI after the replug";
    EXPECT_TRUE(press_until_ran(agent, node, target.device, marker))
        << "the bound control does not run its action after the replug";
    const ProcessCounts after = settled_counts(agent.pid(), baseline);
    EXPECT_LE(after.threads, baseline.threads) << "before: " << baseline.names << "\nafter: " << after.names;
    EXPECT_LE(after.descriptors, baseline.descriptors);

    // The teardown is bounded at 3 s; the fixture's bound only keeps a hang from stalling the suite.
    expect_clean_exit(agent, 5s);
    EXPECT_EQ(agent.output().find("watcher teardown exceeded the process-exit deadline"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Journey, Replug,
    ::testing::Values(ReplugCase{"Receiver50ms", &kBoltMouse, 50ms}, ReplugCase{"Receiver300ms", &kBoltMouse, 300ms},
                      ReplugCase{"Receiver2s", &kBoltMouse, 2s},
                      ReplugCase{"ReceiverAcrossSleep", &kBoltMouse, 300ms, true},
                      ReplugCase{"ReceiverWhileAClientWritesDpi", &kBoltMouse, 300ms, false, true},
                      ReplugCase{"DirectMouse50ms", &kBluetoothMouse, 50ms},
                      ReplugCase{"DirectMouse300ms", &kBluetoothMouse, 300ms},
                      ReplugCase{"DirectMouse2s", &kBluetoothMouse, 2s}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quilmet::e2e
