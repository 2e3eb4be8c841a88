// The agent binary as a user starts it: it comes up on a device set, serves its socket and ends
// cleanly on SIGTERM.

#include <gtest/gtest.h>

#include <fstream>

#include "e2e_support.hpp"

namespace quilmet::e2e {
namespace {

TEST(AgentRun, ServesItsSocketOnTheBuiltInDeviceSetAndEndsOnSigterm) {
    testing::AgentProcess agent(agent_options(""));
    ASSERT_TRUE(agent.start());
    auto version = agent.call(ipc::request::ProtocolVersion{});
    ASSERT_TRUE(version) << fmt::format("{}", version.error());
    ASSERT_NE(version->get_if<ipc::response::ProtocolVersion>(), nullptr);
    // The built-in set: the Bolt receiver, the Bluetooth mouse and the light.
    EXPECT_TRUE(find_node(agent.control(), "receiver", "c548"));
    EXPECT_TRUE(find_node(agent.control(), "device", "b034"));
    EXPECT_TRUE(find_node(agent.control(), "light", "c900"));
    EXPECT_TRUE(agent.wait_for_output("agent AppKit loop started"));
    auto status = agent.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << fmt::format("{}", *status);
    EXPECT_NE(agent.output().find("releasing the input hook and exiting reason=shutdown signal"),
              std::string::npos);
}

TEST(AgentRun, LoadsTheDeviceSetNamedByTheEnvironment) {
    testing::TempDir dir("quilmet-e2e-set");
    const auto set = dir.path() / "devices.toml";
    std::ofstream(set) << "[[direct]]\nproduct_id = 0xB035\n[direct.device]\nprofile = \"mouse\"\n";
    auto options = agent_options("");
    options.device_set = set;
    testing::AgentProcess agent(options);
    ASSERT_TRUE(agent.start());
    const auto nodes = sim_nodes(agent.control());
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].product_id, "b035");
    auto status = agent.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << fmt::format("{}", *status);
}

TEST(AgentRun, ABrokenDeviceSetIsReportedAndTheAgentStillServesAndEndsCleanly) {
    testing::TempDir dir("quilmet-e2e-set");
    const auto set = dir.path() / "devices.toml";
    std::ofstream(set) << "[[receiver]\n";
    auto options = agent_options("");
    options.device_set = set;
    testing::AgentProcess agent(options);
    ASSERT_TRUE(agent.start());
    EXPECT_TRUE(agent.wait_for_output("could not load the simulated device set"));
    EXPECT_TRUE(agent.call(ipc::request::ProtocolVersion{}));
    auto status = agent.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << fmt::format("{}", *status);
}

}  // namespace
}  // namespace quilmet::e2e
