#pragma once
// The real agent binary in a directory of its own: its environment (home, temporary and XDG
// directories, debug logging, a device-set file, an optional config.toml), bounded waits for its
// socket and its log lines, calls over the project's RPC client, the simulated hardware's
// control channel, and a SIGTERM stop with the exit status. Every wait has a bound; an agent
// still running when the fixture goes is killed. When the test has failed by then, the agent's
// standard error and log file are printed.
//
//   AgentProcess agent(AgentOptions{.config_toml = "..."});
//   ASSERT_TRUE(agent.start());            // spawned, socket accepting, client connected
//   auto status = agent.call(ipc::request::Status{});
//   agent.control().send("press 4 0xff 0x0053");
//   auto exit = agent.stop();              // SIGTERM, then the exit status

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "quilmet/ipc/agent.hpp"
#include "quilmet/ipc/call_dispatch.hpp"
#include "quilmet/runtime/process.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::testing {

using namespace std::chrono_literals;

// Where the agent binary is; tests pass the path their build gives them.
struct AgentOptions {
    std::filesystem::path binary;
    // The device-set file (QUILMET_SIM_DEVICES); empty: the built-in default set.
    std::filesystem::path device_set;
    // Written as the configuration directory's config.toml before the start.
    std::optional<std::string> config_toml;
    // More variables, or overrides of the fixture's own (an empty value unsets one).
    std::vector<std::pair<std::string, std::string>> env;
    // The simulated hardware listens for the test's commands.
    bool control_channel = true;
    // Another agent's directory to run in (a second instance beside a first); empty: a fresh one.
    std::filesystem::path share_directory;
};

// One answer of the control channel: the data lines and the final "ok ..." / "err ..." line.
struct ControlReply {
    bool ok = false;
    std::string status;  // the final line without "ok" / "err"
    std::vector<std::string> lines;
};

// A line-oriented connection to the simulated hardware's control socket.
class ControlClient {
  public:
    explicit ControlClient(std::filesystem::path socket) : socket_(std::move(socket)) {}
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Sends one command and reads its answer; not ok with the reason when the channel fails or
    // the bound passes.
    ControlReply send(std::string_view command, std::chrono::milliseconds bound = 5s);

  private:
    bool connect(std::chrono::milliseconds bound);
    std::filesystem::path socket_;
    int fd_ = -1;
    std::string buffer_;
};

class AgentProcess {
  public:
    explicit AgentProcess(AgentOptions options);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Spawns the agent, waits for its socket to accept and connects the client. False (with
    // the reason added to the failure output) when any step fails within the bound.
    bool start(std::chrono::milliseconds bound = 20s);
    // Spawns the agent only.
    bool spawn();
    // Waits until the agent socket accepts a connection, then connects the RPC client.
    bool connect(std::chrono::milliseconds bound = 20s);

    // One call with a deadline of `bound`; the dispatch's error when there is no answer in time.
    ipc::CallResult call(ipc::AgentRequest request, std::chrono::milliseconds bound = 5s);
    // Calls until `accept` takes the answer or the bound passes; the last answer.
    ipc::CallResult call_until(const ipc::AgentRequest& request,
                               const std::function<bool(const ipc::AgentResponse&)>& accept,
                               std::chrono::milliseconds bound = 10s);
    // Writes raw bytes on a fresh connection and reads `count` bytes back (fewer on EOF or when
    // the bound passes).
    std::vector<std::uint8_t> exchange_raw(const std::vector<std::uint8_t>& bytes, std::size_t count,
                                           std::chrono::milliseconds bound = 5s);

    // Standard error and output so far, and waits for a text in it. Once the agent has been
    // reaped, the output is whole.
    std::string output() const;
    bool wait_for_output(std::string_view text, std::chrono::milliseconds bound = 10s) const;
    // The day's log files in the state directory, concatenated.
    std::string log_file_text() const;

    // SIGTERM, then the exit status within the bound; killed (and nothing returned) after it.
    std::optional<runtime::ExitStatus> stop(std::chrono::milliseconds bound = 10s);
    // The exit status once the agent ends by itself within the bound.
    std::optional<runtime::ExitStatus> wait_exit(std::chrono::milliseconds bound = 10s);
    // SIGKILL, as a crash ends it, and the status collected.
    void kill();
    bool running() const { return pid_ > 0 && !exit_; }
    pid_t pid() const { return pid_; }

    ControlClient& control();

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path config_dir() const;
    std::filesystem::path socket_path() const;
    std::filesystem::path control_socket_path() const { return dir_ / "run" / "sim-control.sock"; }
    // The variables the agent is started with, NAME=VALUE.
    const std::vector<std::string>& environment() const { return env_; }

    // Added to the failure output printed at the end.
    void note(std::string text);

  private:
    struct Client;
    void reap();
    void kill_now();
    void print_diagnostics() const;

    AgentOptions options_;
    std::unique_ptr<TempDir> tmp_;
    std::filesystem::path dir_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<runtime::ExitStatus> exit_;
    int output_fd_ = -1;
    std::thread reader_;
    mutable std::mutex output_mutex_;
    mutable std::condition_variable output_changed_;
    std::string output_;
    bool output_ended_ = false;
    std::vector<std::string> notes_;
    std::unique_ptr<Client> client_;
    std::unique_ptr<ControlClient> control_;
};

// Hex text of bytes ("11 ff 00"), for request logs and failure output.
std::string hex_bytes(const std::vector<std::uint8_t>& bytes);
// Bytes from hex text; spaces are ignored.
std::vector<std::uint8_t> bytes_from_hex(std::string_view text);

}  // namespace quilmet::testing
