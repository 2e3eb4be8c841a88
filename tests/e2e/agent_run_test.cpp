// The agent binary as a user starts it: it comes up on a device set, serves its socket and ends
// cleanly on SIGTERM.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"
#include "quilmet/ipc/local_socket.hpp"

namespace quilmet::e2e {
namespace {

using namespace std::chrono_literals;

TEST(AgentRun, ServesItsSocketOnTheBuiltInDeviceSetAndEndsOnSigterm) {
    testing::AgentProcess agent(agent_options(""));
    ASSERT_TRUE(agent.start());
    auto version = agent.call(ipc::request::ProtocolVersion{});
    ASSERT_TRUE(version) << fmt::format("{}", version.error());
    // A reply of another type would also pass the check above, so the type is tested separately.
    ASSERT_NE(version->get_if<ipc::response::ProtocolVersion>(), nullptr);
    // The built-in set: the Bolt receiver, the Bluetooth mouse and the light.
    EXPECT_TRUE(find_node(agent.control(), "receiver", "c548"));
    EXPECT_TRUE(find_node(agent.control(), "device", "b034"));
    EXPECT_TRUE(find_node(agent.control(), "light", "c900"));
    // Reaching the loop shows that the agent is armed. The exit line looked for below belongs to
    // that state; a dormant agent logs a different one.
    EXPECT_TRUE(agent.wait_for_output("agent AppKit loop started"));
    auto status = agent.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << fmt::format("{}", *status);
    // Read after the exit, since the agent writes this line on its way out.
    EXPECT_NE(agent.output().find("releasing the input hook and exiting reason=shutdown signal"),
              std::string::npos);
}

// Options for an agent on a device set of this text, written into `dir`.
testing::AgentOptions options_on_device_set(const testing::TempDir& dir, std::string_view text) {
    // The file lives in dir, so the caller has to keep dir until the agent has read it.
    const auto set = dir.path() / "devices.toml";
    // The stream is a temporary, so the text is flushed and the file closed before an agent can
    // open it.
    std::ofstream(set) << text;
    auto options = agent_options("");
    options.device_set = set;
    return options;
}

TEST(AgentRun, LoadsTheDeviceSetNamedByTheEnvironment) {
    testing::TempDir dir("quilmet-e2e-set");
    auto options =
        options_on_device_set(dir, "[[direct]]\nproduct_id = 0xB035\n[direct.device]\nprofile = \"mouse\"\n");
    // Declared after dir and so destroyed before it: the directory outlives the agent.
    testing::AgentProcess agent(options);
    ASSERT_TRUE(agent.start());
    const auto nodes = sim_nodes(agent.control());
    // Exactly one node also shows that the built-in set was not loaded alongside. The id 0xB035
    // from the file comes back as lower-case hex without the prefix.
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].product_id, "b035");
    auto status = agent.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << fmt::format("{}", *status);
}

TEST(AgentRun, ABrokenDeviceSetIsReportedAndTheAgentStillServesAndEndsCleanly) {
    testing::TempDir dir("quilmet-e2e-set");
    // The table header lacks its second closing bracket, so the text does not parse as TOML.
    auto options = options_on_device_set(dir, "[[receiver]\n");
    testing::AgentProcess agent(options);
    ASSERT_TRUE(agent.start());
    EXPECT_TRUE(agent.wait_for_output("could not load the simulated device set"));
    // The report alone is not enough: an answered request shows that the agent carried on after
    // the failed load.
    EXPECT_TRUE(agent.call(ipc::request::ProtocolVersion{}));
    auto status = agent.stop();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << fmt::format("{}", *status);
}

// Turning launch_at_login off keeps a freshly started agent dormant. It is on by default, and an
// agent then arms without any client.
constexpr const char* kDormantConfig = "schema_version = 7\n[app_settings]\nlaunch_at_login = false\n";

// Another agent in the same directories as `first`, with `config` as its config.toml.
testing::AgentOptions same_login(const testing::AgentProcess& first, std::optional<std::string> config = {}) {
    auto options = agent_options();
    // Sharing the directory is what makes both agents meet the same lock and the same record of
    // arming.
    options.share_directory = first.dir();
    options.control_channel = false;
    // With no config given, the config.toml already in the directory stays in force. Tests below
    // rely on this to start a dormant successor.
    options.config_toml = std::move(config);
    return options;
}

TEST(AgentRun, AnInvalidConfigIsReportedAndTheDefaultsApply) {
    auto options = agent_options();
    // The array is never closed, so the whole file fails to parse.
    options.config_toml = "schema_version = [\n";
    testing::AgentProcess agent(options);
    ASSERT_TRUE(agent.start());
    EXPECT_TRUE(
        agent.wait_for_output("WARN quilmet_agent: could not load config.toml; using defaults error="));
    // launch_at_login is on by default.
    EXPECT_TRUE(agent.wait_for_output("agent AppKit loop started"));
    expect_clean_exit(agent);
}

TEST(AgentRun, TheLockGoesWithTheFirstAgent) {
    testing::AgentProcess first(agent_options());
    ASSERT_TRUE(first.start());
    // Makes sure that first is fully up, so that second is the one to find the lock taken.
    ASSERT_TRUE(first.wait_for_output("agent AppKit loop started"));
    {
        testing::AgentProcess second(same_login(first));
        // Uses spawn and wait_exit because this process is expected to leave by itself without
        // ever serving.
        ASSERT_TRUE(second.spawn());
        auto status = second.wait_exit();
        ASSERT_TRUE(status);
        // Finding the lock taken counts as a normal end, not as a failure.
        EXPECT_TRUE(status->success()) << fmt::format("{}", *status);
        EXPECT_EQ(second.output().find("IPC server listening"), std::string::npos);
    }
    expect_clean_exit(first);
    // Same directories as second had, but now the holder of the lock is gone, so this agent gets
    // to serve and arm.
    testing::AgentProcess third(same_login(first));
    ASSERT_TRUE(third.start());
    EXPECT_TRUE(third.wait_for_output("agent AppKit loop started"));
    expect_clean_exit(third);
}

TEST(AgentRun, ADormantAgentServesClientsAndArmsOnlyOnAGuiDeclaration) {
    auto options = agent_options();
    options.config_toml = kDormantConfig;
    testing::AgentProcess agent(options);
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(agent.wait_for_output("dormant until a client demands arming"));
    EXPECT_TRUE(agent.call(ipc::request::DeclareClient{ipc::ClientKind::Cli}));
    EXPECT_TRUE(agent.wait_for_output("served while dormant — not arming client=Cli"));
    // Meaningful only after the wait above: by then the agent has dealt with the Cli declaration,
    // so arming caused by it would not be mistaken for arming by the Gui one below.
    EXPECT_EQ(agent.output().find("agent AppKit loop started"), std::string::npos);
    EXPECT_TRUE(agent.call(ipc::request::DeclareClient{ipc::ClientKind::Gui}));
    EXPECT_TRUE(agent.wait_for_output("GUI connected — arming"));
    EXPECT_TRUE(agent.wait_for_output("agent AppKit loop started"));
    // Armed, a declaration still gets its answer.
    EXPECT_TRUE(agent.call(ipc::request::DeclareClient{ipc::ClientKind::Gui}));
    expect_clean_exit(agent);
}

TEST(AgentRun, ADormantAgentEndsOnSigtermAndReleasesTheLock) {
    auto options = agent_options();
    options.config_toml = kDormantConfig;
    testing::AgentProcess agent(options);
    ASSERT_TRUE(agent.start());
    ASSERT_TRUE(agent.wait_for_output("dormant until a client demands arming"));
    expect_clean_exit(agent);
    // A dormant agent shuts down by its own path, with its own log line.
    EXPECT_NE(agent.output().find("shutdown signal while dormant — exiting"), std::string::npos);
    // Needs the lock to be free, and finds the dormant config that the first agent left in the
    // shared directory.
    testing::AgentProcess next(same_login(agent));
    ASSERT_TRUE(next.start());
    EXPECT_TRUE(next.wait_for_output("dormant until a client demands arming"));
    expect_clean_exit(next);
}

// An armed agent that is killed leaves its record; the next one in the same login arms at once,
// and a clean end clears the record, so the one after that waits dormant.
TEST(AgentRun, AKilledArmedAgentsSuccessorReArmsAtOnce) {
    testing::AgentProcess armed(agent_options());
    ASSERT_TRUE(armed.start());
    ASSERT_TRUE(armed.wait_for_output("agent AppKit loop started"));
    // A clean stop here would clear the record of arming, and the next agent would stay dormant.
    armed.kill();

    // Launching at login is off in this config, so only the record left behind can make this agent
    // arm without a client.
    testing::AgentProcess agent(same_login(armed, kDormantConfig));
    ASSERT_TRUE(agent.start());
    EXPECT_TRUE(agent.wait_for_output("this login armed an agent that did not quit — re-arming"));
    EXPECT_TRUE(agent.wait_for_output("agent AppKit loop started"));
    // The agent has armed by now, so a dormant phase before it would already be in the output.
    EXPECT_EQ(agent.output().find("dormant until a client demands arming"), std::string::npos);
    expect_clean_exit(agent);

    // Runs on the dormant config written for the agent before it. With the record cleared by the
    // clean exit, nothing arms it.
    testing::AgentProcess after(same_login(armed));
    ASSERT_TRUE(after.start());
    EXPECT_TRUE(after.wait_for_output("dormant until a client demands arming"));
    expect_clean_exit(after);
}

TEST(AgentRun, ArmingAppliesTheConfiguredSettingsToTheSimulatedDevices) {
    auto options = agent_options("");
    // The built-in set's Bolt mouse, by its route key.
    options.config_toml = "schema_version = 7\n[devices.\"receiver:qmsimbolt0000001:slot:1\"]\ndpi = 1600\n";
    // The config does not mention launch_at_login, so its default applies and the agent arms
    // without a client.
    testing::AgentProcess agent(options);
    ASSERT_TRUE(agent.start());
    EXPECT_TRUE(agent.wait_for_output("quilmet-agent started"));
    // The value 1600 ties the write to the config above.
    EXPECT_TRUE(agent.wait_for_output("wrote DPI (verified) index=1 dpi=1600", 20s));
    expect_clean_exit(agent);
    EXPECT_NE(agent.output().find("releasing the input hook and exiting reason=shutdown signal"),
              std::string::npos);
}

// The armed agent's overlay helper (a stand-in found on the search path, which notes what it was
// told and leaves) is given the run id that `identity` answers.
TEST(AgentRun, TheOverlayHelperIsGivenTheRunIdThatIdentityAnswers) {
    testing::TempDir dir("quilmet-e2e-overlay");
    const auto told = dir.path() / "told";
    const auto helper = dir.path() / "quilmet-overlay";
    // The script writes to a .part file and then renames it, so told is either absent or complete.
    // The poll below tests only for existence and would otherwise risk reading a half-written
    // file.
    std::ofstream(helper) << "#!/bin/sh\nprintf '%s\\n' \"$QUILMET_RUN\" > '" << told.string() << ".part' && mv '"
                          << told.string() << ".part' '" << told.string() << "'\n";
    // A file created through a stream has no execute permission, and the helper could not be run
    // without it.
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
    auto options = agent_options("");
    const char* path = std::getenv("PATH");
    options.env.emplace_back("PATH", dir.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    testing::AgentProcess agent(options);
    ASSERT_TRUE(agent.start());
    auto identity = agent.call(ipc::request::Identity{});
    ASSERT_TRUE(identity) << fmt::format("{}", identity.error());
    const auto* answer = identity->get_if<ipc::response::Identity>();
    ASSERT_NE(answer, nullptr);
    // Waits at most 2000 times 10 ms, about 20 s. If the file never appears, text stays empty and
    // the comparison below fails.
    for (int i = 0; i < 2000 && !std::filesystem::exists(told); ++i) std::this_thread::sleep_for(10ms);
    std::string text;
    std::getline(std::ifstream(told), text);
    // Compared as decimal text, the form in which the helper saw it in QUILMET_RUN.
    EXPECT_EQ(text, std::to_string(answer->identity.run_id));
    expect_clean_exit(agent);
}

// Limits the agent's descriptors to those it has open now; the free numbers below its highest.
std::optional<std::size_t> hold_agent_descriptors(pid_t pid, rlimit& before) {
    int highest = -1;
    std::size_t open = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
        // Each entry in this directory is named after a descriptor number.
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
        ++open;
    }
    // An unreadable directory sets ec, and an empty one leaves highest at -1. Either way there is
    // nothing to base a limit on.
    if (ec || highest < 0) return std::nullopt;
    rlimit limit{};
    // Stores the current limits in before, so that the caller can restore them later.
    if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &before) != 0) return std::nullopt;
    limit = before;
    // The limit is one more than the highest number a new descriptor may get. Only the soft limit
    // is lowered; the hard one stays, so it can be raised again.
    limit.rlim_cur = static_cast<rlim_t>(highest + 1);
    if (::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr) != 0) return std::nullopt;
    // With 0, 1, 2 and 5 open, highest is 5, the limit becomes 6, and 6 - 4 leaves two free
    // numbers: 3 and 4.
    return static_cast<std::size_t>(highest + 1) - open;
}

TEST(AgentRun, OutOfDescriptorsTheAgentWarnsOnceAndServesNewClientsOnceTheyAreFree) {
    // No devices and dormant: nothing else in the agent wants a descriptor meanwhile.
    testing::TempDir dir("quilmet-e2e-set");
    auto options = options_on_device_set(dir, "");
    options.config_toml = kDormantConfig;
    without_vtable_checks(options, dir.path());
    testing::AgentProcess agent(options);
    ASSERT_TRUE(agent.start());
    // Descriptors are counted only once the agent has settled; one opened during start-up after
    // the count would make the number wrong.
    ASSERT_TRUE(agent.wait_for_output("dormant until a client demands arming"));
    rlimit before{};
    const auto free_below = hold_agent_descriptors(agent.pid(), before);
    ASSERT_TRUE(free_below);
    {
        // More connections than the agent has descriptors for; the rest wait in its backlog.
        std::vector<int> held;
        const auto name = *ipc::local_socket_name(agent.socket_path());
        // Sixteen more than the free numbers, so the agent has to run out: with 2 free, 18
        // connections are made.
        for (std::size_t i = 0; i < *free_below + 16; ++i) {
            auto fd = ipc::connect_local_socket(name);
            // Succeeds even when the agent cannot accept, because the kernel completes the
            // connection and queues it.
            ASSERT_TRUE(fd) << fd.error().message;
            held.push_back(*fd);
        }
        ASSERT_TRUE(agent.wait_for_output("IPC accept failed"));
        std::this_thread::sleep_for(3s);  // the agent keeps failing for a while
        // Taken while the connections are still held, so the whole stretch of failing is covered.
        const std::string output = agent.output();
        std::size_t warnings = 0;
        for (auto at = output.find("IPC accept failed"); at != std::string::npos;
             at = output.find("IPC accept failed", at + 1))
            ++warnings;
        // Some repeats are tolerated; the bound is there to catch an agent that logs every failed
        // attempt.
        EXPECT_LE(warnings, 3u);
        // Error 24 is EMFILE, the limit of one process, which shows that the lowered limit caused
        // the failure and not a shortage in the whole system.
        EXPECT_NE(output.find("IPC accept failed error=Too many open files (os error 24)"), std::string::npos);
        for (int fd : held) ::close(fd);
    }
    // Still at the lowered limit: the closed connections gave their descriptors back.
    ASSERT_TRUE(agent.connect());
    // A full request and answer, since a connection alone could still be sitting unaccepted in the
    // backlog.
    auto status = agent.call(ipc::request::Status{});
    ASSERT_TRUE(status) << fmt::format("{}", status.error());
    EXPECT_TRUE(status->get_if<ipc::response::Status>());
    // Restored before the stop, so that a shutdown step needing a new descriptor can get one.
    ASSERT_EQ(::prlimit(agent.pid(), RLIMIT_NOFILE, &before, nullptr), 0);
    expect_clean_exit(agent);
}

}  // namespace
}  // namespace quilmet::e2e
