// The agent at a login agent's descriptor limit while local clients hold more connections than
// it may open, its receiver and its Bluetooth mouse unplugged and plugged back meanwhile: it
// stays up, and once the clients close it serves again and both mice answer.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "quilmet/ipc/local_socket.hpp"

namespace quilmet::e2e {
namespace {

namespace rq = ipc::request;
namespace rs = ipc::response;
using core::hid::DeviceRoute;
using namespace std::chrono_literals;

// The default soft limit of a login agent on the system the agent ships for.
constexpr rlim_t kLoginAgentLimit = 256;
constexpr std::size_t kHeldConnections = 400;

const DeviceRoute kBluetoothMouse = DeviceRoute::Direct{0x046D, 0xB034};

std::size_t open_descriptors(pid_t pid) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

TEST(OutOfDescriptors, TheAgentStaysUpAndItsDevicesComeBackOnceTheClientsClose) {
    testing::TempDir dir("quilmet-e2e-descriptors");
    auto options = agent_options("replug_devices.toml");
    without_vtable_checks(options, dir.path());
    testing::AgentProcess agent(options);
    ASSERT_NO_FATAL_FAILURE(start_armed(agent));
    ASSERT_TRUE(reads_dpi(agent, kBoltMouse, 10s));
    ASSERT_TRUE(reads_dpi(agent, kBluetoothMouse, 10s));
    const auto receiver = node_id(agent, "receiver", "c548");
    const auto mouse = node_id(agent, "device", "b034");

    rlimit before{};
    ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, nullptr, &before), 0);
    ASSERT_LT(open_descriptors(agent.pid()), kLoginAgentLimit);
    rlimit limited = before;
    limited.rlim_cur = kLoginAgentLimit;
    ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, &limited, nullptr), 0);
    {
        std::vector<int> held;
        const auto name = *ipc::local_socket_name(agent.socket_path());
        for (std::size_t i = 0; i < kHeldConnections; ++i) {
            auto fd = ipc::connect_local_socket(name);
            ASSERT_TRUE(fd) << fd.error().message;
            held.push_back(*fd);
        }
        ASSERT_TRUE(agent.wait_for_output("IPC accept failed"));
        ASSERT_NO_FATAL_FAILURE(send_ok(agent, fmt::format("unplug {}", receiver)));
        ASSERT_NO_FATAL_FAILURE(send_ok(agent, fmt::format("unplug {}", mouse)));
        std::this_thread::sleep_for(300ms);
        ASSERT_NO_FATAL_FAILURE(send_ok(agent, fmt::format("plug {}", receiver)));
        ASSERT_NO_FATAL_FAILURE(send_ok(agent, fmt::format("plug {}", mouse)));
        // The pass after the plug-back runs out of descriptors: for the nodes' channels, or, when
        // it got those that the unplug freed before the accept loop did, for the settings' writes.
        const bool ran_out = poll_until(
            [&] {
                const std::string output = agent.output();
                return output.find("failed to open HID++ channel — requesting repair") != std::string::npos ||
                       output.find("background write runtime failed to initialise") != std::string::npos;
            },
            20s);
        EXPECT_TRUE(ran_out) << "the replug did not meet the descriptor limit";
        for (int fd : held) ::close(fd);
    }
    ASSERT_TRUE(agent.connect()) << "the agent no longer accepts clients";
    auto status = agent.call(rq::Status{});
    ASSERT_TRUE(status) << fmt::format("{}", status.error());
    EXPECT_TRUE(status->get_if<rs::Status>());
    // Within the inventory's repair retries and its periodic rescan.
    EXPECT_TRUE(reads_dpi(agent, kBoltMouse, 45s)) << "the Bolt mouse did not come back";
    EXPECT_TRUE(reads_dpi(agent, kBluetoothMouse, 45s)) << "the Bluetooth mouse did not come back";
    EXPECT_EQ(agent.output().find("agent panicked"), std::string::npos);
    ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
    expect_clean_exit(agent);
}

}  // namespace
}  // namespace quilmet::e2e
