// Runs the agent binary as a user would and reads what it logs.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilmet/testing/temp_dir.hpp"

namespace {

struct RunResult {
    int status = -1;
    std::string output;
};

// Spawns the agent with exactly `env` as its environment and collects standard error and output.
// The agent stays up once armed: as soon as `ready` shows up in its output (or after a bound), it
// gets SIGTERM, and SIGKILL if it has not ended a few seconds later.
RunResult run_agent(std::vector<std::string> env, std::string_view ready = "agent AppKit loop started") {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return {};
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(QUILMET_AGENT_BINARY), nullptr};
        execve(QUILMET_AGENT_BINARY, argv, envp.data());
        _exit(127);
    }
    close(fds[1]);
    RunResult result;
    using Clock = std::chrono::steady_clock;
    const auto term_at = Clock::now() + std::chrono::seconds(20);
    std::optional<Clock::time_point> kill_at;
    bool eof = false;
    while (!eof) {
        const auto now = Clock::now();
        if (!kill_at && (now >= term_at || result.output.find(ready) != std::string::npos)) {
            kill(pid, SIGTERM);
            kill_at = now + std::chrono::seconds(10);
        } else if (kill_at && now >= *kill_at) {
            kill(pid, SIGKILL);
            kill_at = Clock::time_point::max();
        }
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        std::array<char, 4096> buf{};
        ssize_t n = read(fds[0], buf.data(), buf.size());
        if (n > 0) {
            result.output.append(buf.data(), static_cast<size_t>(n));
        } else {
            eof = true;
        }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

class AgentRun : public ::testing::Test {
  protected:
    std::vector<std::string> base_env() const {
        return {"HOME=" + dir_.string(),
                "TMPDIR=" + dir_.string(),
                "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
                "QUILMET_LOG=info",
                "NO_COLOR=1"};
    }

    quilmet::testing::TempDir tmp_{"quilmet-e2e"};
    const std::filesystem::path& dir_ = tmp_.path();
};

TEST_F(AgentRun, ArmsOnTheDefaultDeviceSetAndEndsCleanlyOnSigterm) {
    auto r = run_agent(base_env());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("IPC server listening"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("agent AppKit loop started"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("releasing the input hook and exiting reason=shutdown signal"), std::string::npos)
        << r.output;
}

TEST_F(AgentRun, LoadsTheDeviceSetNamedByTheEnvironment) {
    auto set = dir_ / "devices.toml";
    std::ofstream(set) << "[[direct]]\nproduct_id = 0xB035\n[direct.device]\nprofile = \"mouse\"\n";
    auto env = base_env();
    env.push_back("QUILMET_SIM_DEVICES=" + set.string());
    auto r = run_agent(env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("agent AppKit loop started"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("could not load the simulated device set"), std::string::npos) << r.output;
}

TEST_F(AgentRun, ABrokenDeviceSetIsReportedAndTheAgentStillExitsCleanly) {
    auto set = dir_ / "devices.toml";
    std::ofstream(set) << "[[receiver]\n";
    auto env = base_env();
    env.push_back("QUILMET_SIM_DEVICES=" + set.string());
    auto r = run_agent(env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("could not load the simulated device set"), std::string::npos) << r.output;
}

TEST_F(AgentRun, ArmingAppliesTheConfiguredSettingsToTheSimulatedDevices) {
    // The default set's Bolt mouse, by its route key.
    std::filesystem::create_directories(dir_ / "config" / "quilmet");
    std::ofstream(dir_ / "config" / "quilmet" / "config.toml")
        << "schema_version = 7\n[devices.\"receiver:qmsimbolt0000001:slot:1\"]\ndpi = 1600\n";
    auto env = base_env();
    for (auto& e : env) {
        if (e.starts_with("QUILMET_LOG=")) e = "QUILMET_LOG=info,quilmet_device::write::dpi=debug";
    }
    auto r = run_agent(env, "wrote DPI (verified) index=1 dpi=1600");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("quilmet-agent started"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("wrote DPI (verified) index=1 dpi=1600"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("releasing the input hook and exiting reason=shutdown signal"), std::string::npos)
        << r.output;
}

}  // namespace
