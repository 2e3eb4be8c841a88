// Runs the agent binary as a user would and reads what it logs.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quilmet/testing/temp_dir.hpp"

namespace {

struct RunResult {
    int status = -1;
    std::string output;
};

// Spawns the agent with exactly `env` as its environment and collects standard error and output.
RunResult run_agent(std::vector<std::string> env) {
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
    std::array<char, 4096> buf{};
    ssize_t n;
    while ((n = read(fds[0], buf.data(), buf.size())) > 0) result.output.append(buf.data(), static_cast<size_t>(n));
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

TEST_F(AgentRun, StartsOnTheDefaultDeviceSetAndFindsItsNodes) {
    auto r = run_agent(base_env());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("quilmet-agent started"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("found HID++ node name=USB Receiver vid=046d pid=c548"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("vid=046d pid=c900"), std::string::npos) << r.output;  // the light
}

TEST_F(AgentRun, LoadsTheDeviceSetNamedByTheEnvironment) {
    auto set = dir_ / "devices.toml";
    std::ofstream(set) << "[[direct]]\nproduct_id = 0xB035\n[direct.device]\nprofile = \"mouse\"\n";
    auto env = base_env();
    env.push_back("QUILMET_SIM_DEVICES=" + set.string());
    auto r = run_agent(env);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("pid=b035"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("pid=c548"), std::string::npos) << r.output;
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

}  // namespace
