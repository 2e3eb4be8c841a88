/*
 * Runs the agent binary as a child process with its own folders and environment, and talks to it
 * over RPC, raw socket bytes and a line-based control channel. The constructor prepares folders,
 * environment and configuration; spawn() forks and starts a thread that collects the output;
 * connect() retries until the agent's socket accepts. RPC calls run as coroutines on the client's
 * own thread while the test's thread waits on futures. The ways of ending the process meet in
 * reap(), which stores the status in exit_. The reader thread shares the output text with the test
 * under output_mutex_.
 */
#include "quilmet/testing/agent_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>

#include "quilmet/core/config/build_profile.hpp"
#include "quilmet/core/config/environment.hpp"
#include "quilmet/core/config/paths.hpp"
#include "quilmet/ipc/client.hpp"
#include "quilmet/runtime/thread.hpp"

namespace quilmet::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Variables passed through from the test's own environment: the program search path, and what
// the sanitizer builds read.
constexpr const char* kPassedThrough[] = {"PATH",         "ASAN_OPTIONS", "UBSAN_OPTIONS",
                                          "LSAN_OPTIONS", "TSAN_OPTIONS", "LLVM_PROFILE_FILE"};

// Never negative, because poll() takes a negative timeout as "wait forever". Fractions are cut
// off: 0.9 ms left counts as 0.
int remaining_ms(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits between attempts of a bounded retry (a socket not bound yet).
void pause_between_attempts() {
    std::this_thread::sleep_for(10ms);
}

int connect_unix(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The path must fit with its terminating zero: where sun_path has 108 bytes, 107 characters
    // pass and 108 are rejected instead of being cut short.
    if (text.size() >= sizeof(addr.sun_path)) return -1;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send() may take only part of the data, so the loop moves on by what was taken. MSG_NOSIGNAL
// turns a closed peer into an error return; otherwise SIGPIPE could end the test process.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Wraps the result because co_spawn with use_future needs a default-constructible type, which an
// optional is even when T is not.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> op) {
    auto value = co_await std::move(op);
    co_return std::optional<T>(std::move(value));
}

}  // namespace

std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ' ';
        out += fmt::format("{:02x}", bytes[i]);
    }
    return out;
}

// Reads back what hex_bytes() writes: "0a ff" gives the bytes 0x0a and 0xff. Spaces are skipped
// wherever they stand, so "0aff" gives the same. A pair that does not start with a hex digit makes
// std::stoul throw.
std::vector<std::uint8_t> bytes_from_hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::string digits;
    for (char c : text) {
        if (c == ' ') continue;
        digits += c;
        if (digits.size() == 2) {
            out.push_back(static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return out;
}

// --- control channel -------------------------------------------------------------------------

ControlClient::~ControlClient() {
    if (fd_ >= 0) ::close(fd_);
}

// Tries at least once, even with a bound of zero, and looks at the clock only after a failed
// attempt.
bool ControlClient::connect(std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    for (;;) {
        fd_ = connect_unix(socket_);
        if (fd_ >= 0) return true;
        if (Clock::now() >= until) return false;
        pause_between_attempts();
    }
}

// Sends one command line and collects the lines that follow until a line "ok" or "err" ends the
// reply. The bound is counted from before the connection is made, so time spent connecting is
// taken from the wait for the answer.
ControlReply ControlClient::send(std::string_view command, std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    if (fd_ < 0 && !connect(bound)) return {false, "could not connect to the control channel", {}};
    std::string line(command);
    line += '\n';
    if (!write_all(fd_, reinterpret_cast<const std::uint8_t*>(line.data()), line.size())) {
        return {false, "could not write to the control channel", {}};
    }
    ControlReply reply;
    for (;;) {
        // Complete lines already in the buffer are used up before the next poll(), since one read
        // can bring several. With "a\nb\nok 2\n" the reply gets the lines "a" and "b" and the
        // status "2". An incomplete line stays in buffer_ until the rest arrives.
        for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
            std::string got = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            // The space in the prefix matters: "okay" is an ordinary reply line, not the end of
            // the reply.
            if (got == "ok" || got.rfind("ok ", 0) == 0) {
                reply.ok = true;
                reply.status = got.size() > 3 ? got.substr(3) : std::string();
                return reply;
            }
            if (got == "err" || got.rfind("err ", 0) == 0) {
                reply.status = got.size() > 4 ? got.substr(4) : std::string();
                return reply;
            }
            reply.lines.push_back(std::move(got));
        }
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, remaining_ms(until));
        if (ready < 0 && errno == EINTR) continue;
        // Lines that arrived before the timeout are still handed back, so a failing test can show
        // how far the reply got.
        if (ready <= 0) return {false, fmt::format("no answer to \"{}\" in time", command), reply.lines};
        char chunk[4096];
        const ssize_t n = ::read(fd_, chunk, sizeof(chunk));
        if (n <= 0) return {false, "the control channel closed", reply.lines};
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

// --- the RPC client ---------------------------------------------------------------------------

// The client's own run time on a thread of its own.
struct AgentProcess::Client {
    // The work guard keeps run() from returning while no call is pending. The thread starts in the
    // constructor's body, when every member it could touch already exists.
    Client() : work(asio::make_work_guard(io)) {
        thread = runtime::spawn_thread("e2e-client", [this] { io.run(); });
    }
    // The run time stops first, so that no call still waiting resumes on a client already gone.
    ~Client() {
        // Dropping the guard alone would let run() go on until the pending work is finished;
        // stop() makes it return without waiting for that.
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
        client.reset();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::optional<ipc::AgentClient> client;
    std::thread thread;
};

// --- the agent process ------------------------------------------------------------------------

AgentProcess::AgentProcess(AgentOptions options) : options_(std::move(options)) {
    // Only a directory made here is owned and later deleted through tmp_. A shared one is left in
    // place, so another AgentProcess can start on the same files.
    if (options_.share_directory.empty()) {
        tmp_ = std::make_unique<TempDir>("quilmet-e2e");
        dir_ = tmp_->path();
    } else {
        dir_ = options_.share_directory;
    }
    for (const char* sub : {"home", "tmp", "config", "run", "state", "data"}) {
        std::error_code ec;
        std::filesystem::create_directories(dir_ / sub, ec);
        // Replaces the mode with 0700 whatever the umask gave. The XDG base directory
        // specification asks for exactly this mode on the run time directory.
        std::filesystem::permissions(dir_ / sub, std::filesystem::perms::owner_all, ec);
    }
    // The environment is built from nothing rather than copied, so the HOME and XDG folders of the
    // user running the test do not reach the agent.
    std::vector<std::pair<std::string, std::string>> vars = {
        {"HOME", (dir_ / "home").string()},
        {"TMPDIR", (dir_ / "tmp").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
        {"XDG_STATE_HOME", (dir_ / "state").string()},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        {"QUILMET_LOG", "debug"},
        {"NO_COLOR", "1"},
    };
    for (const char* name : kPassedThrough) {
        if (const char* value = std::getenv(name)) vars.emplace_back(name, value);
    }
    if (!options_.device_set.empty()) vars.emplace_back("QUILMET_SIM_DEVICES", options_.device_set.string());
    if (options_.control_channel) vars.emplace_back("QUILMET_SIM_CONTROL", control_socket_path().string());
    // Applied last, so a test's own entries win over the defaults above. The old entry is erased
    // first to keep each name once; an empty value only erases, so {"NO_COLOR", ""} starts the
    // agent without NO_COLOR.
    for (const auto& entry : options_.env) {
        std::erase_if(vars, [&](const auto& v) { return v.first == entry.first; });
        if (!entry.second.empty()) vars.push_back(entry);
    }
    for (const auto& [name, value] : vars) env_.push_back(name + "=" + value);

    // Has to come after env_ is filled, because config_dir() works out the folder from it.
    if (options_.config_toml) {
        std::error_code ec;
        std::filesystem::create_directories(config_dir(), ec);
        std::ofstream(config_dir() / "config.toml") << *options_.config_toml;
    }
}

// The order matters: the process is ended before the join, because the reader stops only at the
// end of the pipe, and output_fd_ is closed after the join because the reader still uses it.
// Diagnostics come last so that they include the final output and notes.
AgentProcess::~AgentProcess() {
    client_.reset();
    control_.reset();
    if (running()) {
        note("the agent was still running at the end of the test and was killed");
        kill_now();
    }
    if (reader_.joinable()) reader_.join();
    if (output_fd_ >= 0) ::close(output_fd_);
    if (pidfd_ >= 0) ::close(pidfd_);
    if (::testing::Test::HasFailure()) print_diagnostics();
}

namespace {

core::config::MapEnvironment map_environment(const std::vector<std::string>& env) {
    core::config::MapEnvironment map;
    for (const auto& entry : env) {
        // Splits at the first '=', so a value may contain more of them: "A=b=c" sets A to "b=c".
        const auto eq = entry.find('=');
        map.set(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return map;
}

}  // namespace

// Resolved from the environment given to the child, not the test's own, with no home folder from a
// user database. If that yields nothing, the folder made by the constructor is used.
std::filesystem::path AgentProcess::config_dir() const {
    const auto env = map_environment(env_);
    const auto profile =
        core::config::detect_build_profile(env, options_.binary, core::config::read_bundle_identifier);
    return core::config::config_dir(profile, env, core::config::FixedUserDatabase(std::nullopt))
        .value_or(dir_ / "config");
}

std::filesystem::path AgentProcess::socket_path() const {
    const auto env = map_environment(env_);
    const auto profile =
        core::config::detect_build_profile(env, options_.binary, core::config::read_bundle_identifier);
    return core::config::agent_socket_path(profile, env, core::config::FixedUserDatabase(std::nullopt))
        .value_or(dir_ / "run" / "agent.sock");
}

// True means only that the fork succeeded. A binary that cannot be executed ends the child with
// 127, which connect() then notices as an early exit. The death signal set in the child follows
// the thread that called fork, so spawn() belongs on a thread that outlives the agent.
bool AgentProcess::spawn() {
    int fds[2];
    // Close-on-exec keeps the pipe's original descriptors out of the agent. The copies that dup2()
    // makes for standard output and error do not inherit the flag and stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        note(fmt::format("pipe failed: {}", std::strerror(errno)));
        return false;
    }
    const std::string binary = options_.binary.string();
    // All strings and pointer arrays are built before the fork, since the child must not allocate
    // memory. envp points into `env`, which therefore must not change afterwards.
    std::vector<std::string> env = env_;
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string argv0 = binary;
    char* argv[] = {argv0.data(), nullptr};
    const std::string workdir = dir_.string();
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        note(fmt::format("fork failed: {}", std::strerror(errno)));
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on. The agent leads a process group of its own
        // (so that what it starts can be stopped with it) and dies with the test.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Covers a parent that died before prctl() took effect: the death signal would then never
        // come. The child has a new parent by that time, so the ids differ.
        if (::getppid() != parent) ::_exit(126);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        if (::chdir(workdir.c_str()) != 0) ::_exit(126);
        ::execve(binary.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    // With the parent's copy of the write end closed, the reader sees the end of the pipe once the
    // agent and everything it started have closed theirs.
    pid_ = pid;
    output_fd_ = fds[0];
#ifdef SYS_pidfd_open
    // A pidfd becomes readable when the process ends, which lets wait_exit() sleep in poll(). If
    // the call fails, pidfd_ is -1 and wait_exit() checks at short intervals instead.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
    // Reads all the time, not only when a test asks for output; otherwise a full pipe would block
    // the agent in its next write.
    reader_ = std::thread([this] {
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(output_fd_, chunk, sizeof(chunk));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard lock(output_mutex_);
            output_.append(chunk, static_cast<std::size_t>(n));
            output_changed_.notify_all();
        }
        std::lock_guard lock(output_mutex_);
        output_ended_ = true;
        output_changed_.notify_all();
    });
    return true;
}

// The new client moves into client_ only after a successful connection. On failure it is destroyed
// here, which stops its thread again.
bool AgentProcess::connect(std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    const auto path = socket_path();
    auto client = std::make_unique<Client>();
    for (;;) {
        // Checked before each attempt, so an agent that crashes at startup fails the test at once
        // with its exit status rather than after the whole bound.
        if (wait_exit(0ms)) {
            note(fmt::format("the agent exited before its socket accepted: {}", *exit_));
            return false;
        }
        if (std::filesystem::exists(path)) {
            auto connected = asio::co_spawn(
                client->io, optional_of(ipc::connect_agent_client(ipc::LocalSocketName{path.string()})),
                asio::use_future);
            // The extra second gives an attempt begun just before the deadline time to finish.
            if (connected.wait_for(std::chrono::milliseconds(remaining_ms(until)) + 1s) ==
                std::future_status::ready) {
                auto result = connected.get();
                // Two layers: the outer optional comes from optional_of(), the inner result says
                // whether the connection was made.
                if (result && *result) {
                    client->client = std::move(**result);
                    client_ = std::move(client);
                    return true;
                }
            }
        }
        if (Clock::now() >= until) {
            note(
                fmt::format("\"{}\" did not accept a connection within {} ms", path.string(), bound.count()));
            return false;
        }
        pause_between_attempts();
    }
}

bool AgentProcess::start(std::chrono::milliseconds bound) {
    return spawn() && connect(bound);
}

// Blocks the test's thread while the call runs on the client's thread. Without a connected client
// it answers with a shutdown error instead of waiting.
ipc::CallResult AgentProcess::call(ipc::AgentRequest request, std::chrono::milliseconds bound) {
    if (!client_ || !client_->client) return err(ipc::RpcCallError::shutdown());
    ipc::RequestContext context;
    context.deadline = ipc::monotonic_now() + bound;
    auto done = asio::co_spawn(
        client_->io, optional_of(ipc::call_agent_rpc(*client_->client, context, std::move(request))),
        asio::use_future);
    // The deadline ends the call; the extra second covers the dispatch's own turn.
    if (done.wait_for(bound + 1s) != std::future_status::ready) {
        ipc::RpcCallError late;
        late.kind = ipc::RpcCallErrorKind::DeadlineExceeded;
        return err(late);
    }
    auto result = done.get();
    if (!result) return err(ipc::RpcCallError::shutdown());
    return std::move(*result);
}

// Returns the last answer whether or not `accept` took it, so the caller has to check it again.
ipc::CallResult AgentProcess::call_until(const ipc::AgentRequest& request,
                                         const std::function<bool(const ipc::AgentResponse&)>& accept,
                                         std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    for (;;) {
        // One call gets at most 5 s and at least 100 ms. With 12 s left it gets 5 s; with 20 ms
        // left it still gets 100 ms, so the total may run somewhat past the bound.
        auto left = std::max(std::chrono::milliseconds(remaining_ms(until)), 100ms);
        auto answer = call(request, std::min(left, std::chrono::milliseconds(5s)));
        if ((answer && accept(*answer)) || Clock::now() >= until) return answer;
        // Less often than a connect: each call leaves its lines in the agent's log.
        std::this_thread::sleep_for(50ms);
    }
}

// Uses a connection of its own, beside the RPC client, so a test can send bytes the client would
// not produce. Fewer than `count` bytes come back when the peer closes, an error occurs or time
// runs out; none when the connection or the write fails.
std::vector<std::uint8_t> AgentProcess::exchange_raw(const std::vector<std::uint8_t>& bytes,
                                                     std::size_t count, std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    std::vector<std::uint8_t> got;
    const int fd = connect_unix(socket_path());
    if (fd < 0) return got;
    if (write_all(fd, bytes.data(), bytes.size())) {
        while (got.size() < count) {
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, remaining_ms(until));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            std::uint8_t chunk[512];
            // Never asks for more than is still wanted: with a count of 600 and 512 bytes already
            // received, at most 88 are read.
            const ssize_t n = ::read(fd, chunk, std::min(sizeof(chunk), count - got.size()));
            if (n <= 0) break;
            got.insert(got.end(), chunk, chunk + n);
        }
    }
    ::close(fd);
    return got;
}

std::string AgentProcess::output() const {
    std::lock_guard lock(output_mutex_);
    return output_;
}

// Searches everything printed since the start, so text that appeared before the call satisfies it
// at once.
bool AgentProcess::wait_for_output(std::string_view text, std::chrono::milliseconds bound) const {
    std::unique_lock lock(output_mutex_);
    return output_changed_.wait_for(lock, bound, [&] { return output_.find(text) != std::string::npos; });
}

std::string AgentProcess::log_file_text() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir_ / "state", ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (name.rfind("agent.", 0) == 0 && it->path().extension() == ".log") files.push_back(it->path());
    }
    // Directory iteration has no defined order; sorting by path makes the joined text the same on
    // each call.
    std::sort(files.begin(), files.end());
    std::string text;
    for (const auto& f : files) text += read_file(f);
    return text;
}

// The agent has ended but is not reaped yet, so its process group id is still its own: what it
// started goes with it, then the status is collected.
void AgentProcess::reap() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Once this is set, wait_exit() returns it without asking the system again. That matters
    // because a reaped process id can be given to another process.
    exit_ = runtime::ExitStatus{status};
    // The reader may not have drained the pipe yet, and a test reads the last lines right after
    // the exit. The bound covers a child that left the group and still holds the pipe open.
    bool ended = false;
    {
        std::unique_lock lock(output_mutex_);
        ended = output_changed_.wait_for(lock, 5s, [&] { return output_ended_; });
    }
    if (!ended) note("the agent's output was still open 5 s after it was reaped");
}

// Checks at least once, so a bound of zero is a plain "has it ended?". The result is empty if the
// process was never started or is still running when time is up.
std::optional<runtime::ExitStatus> AgentProcess::wait_exit(std::chrono::milliseconds bound) {
    if (exit_ || pid_ <= 0) return exit_;
    const auto until = Clock::now() + bound;
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the ended process unreaped, which keeps its id reserved until reap() has
        // signalled the group. With WNOHANG a running child also returns 0, but leaves si_pid at
        // zero, hence the second check.
        const int got = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (got == 0 && info.si_pid == pid_) {
            reap();
            return exit_;
        }
        if (got < 0 && errno != EINTR) return std::nullopt;
        const int left = remaining_ms(until);
        if (left == 0) return std::nullopt;
        if (pidfd_ >= 0) {
            // The result of poll() is not needed: after a wakeup, a timeout or an interruption,
            // the loop asks waitid() again.
            pollfd p{pidfd_, POLLIN, 0};
            (void)::poll(&p, 1, left);
        } else {
            pause_between_attempts();
        }
    }
}

// An empty result after a running agent was asked to stop means that it had to be killed; exit_
// then holds the status of that kill. SIGTERM goes to the agent alone, and whatever it started is
// killed in reap().
std::optional<runtime::ExitStatus> AgentProcess::stop(std::chrono::milliseconds bound) {
    if (!running()) return exit_;
    client_.reset();
    ::kill(pid_, SIGTERM);
    if (auto status = wait_exit(bound)) return status;
    note(fmt::format("the agent did not exit within {} ms of SIGTERM and was killed", bound.count()));
    kill_now();
    return std::nullopt;
}

// Leaves no note, unlike the destructor's kill, because here the test asked for it.
void AgentProcess::kill() {
    if (!running()) return;
    client_.reset();
    kill_now();
}

void AgentProcess::kill_now() {
    ::kill(pid_, SIGKILL);
    // Waits for the process without a time limit, which works because SIGKILL cannot be caught or
    // ignored.
    reap();
}

// Created on first use and then kept, so later commands share one connection and its buffer.
ControlClient& AgentProcess::control() {
    if (!control_) control_ = std::make_unique<ControlClient>(control_socket_path());
    return *control_;
}

// Notes do not fail a test; they are printed only by print_diagnostics(), when the test has failed
// for some reason.
void AgentProcess::note(std::string text) {
    notes_.push_back(std::move(text));
}

void AgentProcess::print_diagnostics() const {
    std::cerr << "---- agent in " << dir_.string() << "\n";
    for (const auto& n : notes_) std::cerr << "note: " << n << "\n";
    if (exit_) std::cerr << "exit: " << fmt::format("{}", *exit_) << "\n";
    std::cerr << "---- standard error and output\n"
              << output() << "---- log file\n"
              << log_file_text() << "---- end of the agent's output\n";
}

}  // namespace quilmet::testing
