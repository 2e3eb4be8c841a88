// Runs the agent binary as a user would and reads what it logs.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilmet/ipc/client.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace {

struct RunResult {
    int status = -1;
    std::string output;
};

// One agent process with exactly `env` as its environment; its standard output and error are
// collected. Every wait is bounded, and a process still running at the end is killed.
class AgentProcess {
  public:
    using Clock = std::chrono::steady_clock;

    explicit AgentProcess(std::vector<std::string> env) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ < 0) {
            close(fds[0]);
            close(fds[1]);
            return;
        }
        if (pid_ == 0) {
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
        fd_ = fds[0];
    }
    ~AgentProcess() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            (void)wait_exit(std::chrono::seconds(10));
        }
        if (fd_ >= 0) close(fd_);
    }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // True once `text` shows up in the output; false when the bound passes or the output ends first.
    bool wait_for(std::string_view text, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        const auto until = Clock::now() + bound;
        while (output_.find(text) == std::string::npos) {
            if (eof_ || Clock::now() >= until) return false;
            read_some(100);
        }
        return true;
    }
    // The exit status once the process has ended and its output is read to the end; none when the
    // bound passes first (or it ended on a signal: -1).
    std::optional<int> wait_exit(std::chrono::milliseconds bound = std::chrono::seconds(20)) {
        const auto until = Clock::now() + bound;
        while (!eof_ && Clock::now() < until) read_some(100);
        if (!eof_) return std::nullopt;
        if (!status_) {
            int status = 0;
            if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return status_;
    }
    // SIGTERM, then SIGKILL when it has not ended within the bound.
    std::optional<int> stop(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        if (!status_) kill(pid_, SIGTERM);
        auto status = wait_exit(bound);
        if (!status) {
            kill(pid_, SIGKILL);
            (void)wait_exit();
        }
        return status;
    }
    void kill_now() {
        kill(pid_, SIGKILL);
        (void)wait_exit();
    }
    const std::string& output() const { return output_; }

  private:
    void read_some(int timeout_ms) {
        if (fd_ < 0) {
            eof_ = true;
            return;
        }
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return;
        std::array<char, 4096> buf{};
        ssize_t n = read(fd_, buf.data(), buf.size());
        if (n > 0) {
            output_.append(buf.data(), static_cast<size_t>(n));
        } else {
            eof_ = true;
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    bool eof_ = false;
    std::optional<int> status_;
    std::string output_;
};

// The agent stays up once armed: as soon as `ready` shows up in its output (or after a bound), it
// gets SIGTERM.
RunResult run_agent(std::vector<std::string> env, std::string_view ready = "agent AppKit loop started") {
    AgentProcess agent(std::move(env));
    agent.wait_for(ready);
    auto status = agent.stop();
    return {status.value_or(-1), agent.output()};
}

asio::awaitable<void> declare(std::filesystem::path socket, quilmet::ipc::ClientKind kind,
                              std::shared_ptr<std::optional<bool>> answered) {
    auto name = quilmet::ipc::local_socket_name(socket);
    auto client =
        name ? co_await quilmet::ipc::connect_agent_client(*name)
             : quilmet::Result<quilmet::ipc::AgentClient, quilmet::ipc::IoError>(quilmet::err(name.error()));
    if (!client) {
        *answered = false;
        co_return;
    }
    quilmet::ipc::RequestContext context{std::chrono::steady_clock::now() + std::chrono::seconds(5), {}};
    quilmet::ipc::AgentRequest request{quilmet::ipc::request::DeclareClient{kind}};
    auto result = co_await quilmet::ipc::call_agent_rpc(*client, context, std::move(request));
    *answered = result.has_value();
}

// Declares the client kind to the agent listening on `socket`; true when it answered.
bool declare_client(const std::filesystem::path& socket, quilmet::ipc::ClientKind kind) {
    asio::io_context io;
    auto answered = std::make_shared<std::optional<bool>>();
    asio::co_spawn(io, declare(socket, kind, answered), asio::detached);
    for (int i = 0; i < 1000 && !*answered; ++i) io.run_one_for(std::chrono::milliseconds(10));
    return answered->value_or(false);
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

    void write_config(std::string_view text) const {
        std::filesystem::create_directories(dir_ / "config" / "quilmet");
        std::ofstream(dir_ / "config" / "quilmet" / "config.toml") << text;
    }
    std::filesystem::path socket() const { return dir_ / "run" / "quilmet" / "agent.sock"; }

    quilmet::testing::TempDir tmp_{"quilmet-e2e"};
    const std::filesystem::path& dir_ = tmp_.path();
};

TEST_F(AgentRun, ArmsOnTheDefaultDeviceSetAndEndsCleanlyOnSigterm) {
    auto r = run_agent(base_env());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("IPC server listening"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("agent AppKit loop started"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("could not load config.toml"), std::string::npos)
        << r.output;  // none is no error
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

constexpr std::string_view kDormantConfig = "schema_version = 7\n[app_settings]\nlaunch_at_login = false\n";

TEST_F(AgentRun, AnInvalidConfigIsReportedAndTheDefaultsApply) {
    write_config("schema_version = [\n");
    auto r = run_agent(base_env());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("WARN quilmet_agent: could not load config.toml; using defaults error="),
              std::string::npos)
        << r.output;
    // launch_at_login is on by default.
    EXPECT_NE(r.output.find("agent AppKit loop started"), std::string::npos) << r.output;
}

TEST_F(AgentRun, ASecondAgentLeavesTheFirstInChargeAndTheLockGoesWithTheFirst) {
    AgentProcess first(base_env());
    ASSERT_TRUE(first.wait_for("agent AppKit loop started")) << first.output();
    {
        AgentProcess second(base_env());
        EXPECT_EQ(second.wait_exit(), 0) << second.output();
        EXPECT_EQ(second.output().find("IPC server listening"), std::string::npos) << second.output();
    }
    EXPECT_EQ(first.stop(), 0) << first.output();
    AgentProcess third(base_env());
    EXPECT_TRUE(third.wait_for("agent AppKit loop started")) << third.output();
    EXPECT_EQ(third.stop(), 0) << third.output();
}

TEST_F(AgentRun, ADormantAgentServesClientsAndArmsOnAGuiDeclaration) {
    write_config(kDormantConfig);
    AgentProcess agent(base_env());
    ASSERT_TRUE(agent.wait_for("dormant until a client demands arming")) << agent.output();
    ASSERT_TRUE(agent.wait_for("IPC server listening")) << agent.output();
    EXPECT_TRUE(declare_client(socket(), quilmet::ipc::ClientKind::Cli));
    EXPECT_TRUE(agent.wait_for("served while dormant — not arming client=Cli")) << agent.output();
    EXPECT_EQ(agent.output().find("agent AppKit loop started"), std::string::npos) << agent.output();
    EXPECT_TRUE(declare_client(socket(), quilmet::ipc::ClientKind::Gui));
    EXPECT_TRUE(agent.wait_for("GUI connected — arming")) << agent.output();
    EXPECT_TRUE(agent.wait_for("agent AppKit loop started")) << agent.output();
    // Armed, a declaration still gets its answer.
    EXPECT_TRUE(declare_client(socket(), quilmet::ipc::ClientKind::Gui));
    EXPECT_EQ(agent.stop(), 0) << agent.output();
}

TEST_F(AgentRun, ADormantAgentEndsOnSigtermAndReleasesTheLock) {
    write_config(kDormantConfig);
    AgentProcess agent(base_env());
    ASSERT_TRUE(agent.wait_for("dormant until a client demands arming")) << agent.output();
    EXPECT_EQ(agent.stop(), 0) << agent.output();
    EXPECT_NE(agent.output().find("shutdown signal while dormant — exiting"), std::string::npos)
        << agent.output();
    AgentProcess next(base_env());
    EXPECT_TRUE(next.wait_for("dormant until a client demands arming")) << next.output();
    EXPECT_EQ(next.stop(), 0) << next.output();
}

// An armed agent that is killed leaves its record; the next one in the same login arms at once.
TEST_F(AgentRun, AKilledArmedAgentsSuccessorReArmsAtOnce) {
    {
        AgentProcess armed(base_env());
        ASSERT_TRUE(armed.wait_for("agent AppKit loop started")) << armed.output();
        armed.kill_now();
    }
    write_config(kDormantConfig);
    AgentProcess agent(base_env());
    EXPECT_TRUE(agent.wait_for("this login armed an agent that did not quit — re-arming")) << agent.output();
    EXPECT_TRUE(agent.wait_for("agent AppKit loop started")) << agent.output();
    EXPECT_EQ(agent.output().find("dormant until a client demands arming"), std::string::npos)
        << agent.output();
    EXPECT_EQ(agent.stop(), 0) << agent.output();
    // A clean end clears the record: the agent after it waits dormant.
    AgentProcess after(base_env());
    EXPECT_TRUE(after.wait_for("dormant until a client demands arming")) << after.output();
    EXPECT_EQ(after.stop(), 0) << after.output();
}

TEST_F(AgentRun, ArmingAppliesTheConfiguredSettingsToTheSimulatedDevices) {
    // The default set's Bolt mouse, by its route key.
    write_config("schema_version = 7\n[devices.\"receiver:qmsimbolt0000001:slot:1\"]\ndpi = 1600\n");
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
