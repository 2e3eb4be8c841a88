/*
 * Starts child processes with posix_spawnp, collects their output and decodes how they ended.
 * spawn_child looks the program up in a process-wide override table, prepares streams, signals and
 * environment in a SpawnSetup, and hands the read ends of the pipes to the returned Child. The
 * caller then uses wait(), or wait_with_output() to drain the pipes first; either one reaps the
 * child, and its status can be collected once.
 */
#include "quilmet/runtime/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>

extern char** environ;

namespace quilmet::runtime {

namespace {

// Maps program names to replacement paths. The transparent std::less<> lets a string_view be
// looked up without building a string.
struct ProgramTable {
    std::mutex mutex;
    std::map<std::string, std::string, std::less<>> paths;
};

ProgramTable& program_table() {
    static ProgramTable table;
    return table;
}

// Reads errno, so it must be called before anything else can change it.
std::error_code last_error() { return {errno, std::system_category()}; }

// Resetting to -1 makes a second call harmless, which lets owners close early and again on
// destruction.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// The file actions, the attributes and the parent's ends of the pipes; frees everything it made.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    // Set once the matching init call succeeds, so the destructor never destroys an object that
    // was not initialised.
    bool actions_made = false;
    posix_spawnattr_t attributes{};
    bool attributes_made = false;
    std::array<int, 2> out_pipe{-1, -1};
    std::array<int, 2> err_pipe{-1, -1};

    ~SpawnSetup() {
        if (actions_made) posix_spawn_file_actions_destroy(&actions);
        if (attributes_made) posix_spawnattr_destroy(&attributes);
        // After a successful spawn the read ends have been moved out and are -1 here. Closing the
        // parent's write ends matters: while one stays open, the reader never sees end of file.
        for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]}) close_fd(*fd);
    }

    // The child starts with SIGPIPE at its default, which this process ignores, and nothing
    // blocked, whatever the spawning thread blocks: a child's `producer | head -1` must still end
    // its producer.
    int reset_signals() {
        if (int e = posix_spawnattr_init(&attributes); e != 0) return e;
        attributes_made = true;
        sigset_t defaults;
        sigset_t mask;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigemptyset(&mask);
        if (int e = posix_spawnattr_setsigdefault(&attributes, &defaults); e != 0) return e;
        if (int e = posix_spawnattr_setsigmask(&attributes, &mask); e != 0) return e;
        // Without these flags the spawn would ignore the signal set and mask stored above.
        return posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }

    // Arranges stream `target` of the child; returns an error number, 0 on success.
    int arrange(ChildStdio stdio, int target, std::array<int, 2>* pipe_fds) {
        switch (stdio) {
            case ChildStdio::Inherit: return 0;
            case ChildStdio::Null:
                return posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                                        target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
            case ChildStdio::Pipe:
                // Stdin is passed with no pipe array, so asking for a piped stdin fails with
                // EINVAL.
                if (pipe_fds == nullptr) return EINVAL;
                if (::pipe2(pipe_fds->data(), O_CLOEXEC) != 0) return errno;
                // Both pipe ends are close-on-exec, but the copy made by dup2 is not, so the child
                // keeps just the stream it was meant to have.
                return posix_spawn_file_actions_adddup2(&actions, (*pipe_fds)[1], target);
        }
        return EINVAL;
    }
};

// The child's environment: this process's, with the spawn request's variables set over it.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& vars) {
    // Tells whether a name is set at or after index `from`. It serves both to drop inherited
    // entries that are overridden and to let the last duplicate win: A=1 then A=2 over an
    // inherited A=0 yields only A=2.
    const auto set_later = [&](std::string_view name, std::size_t from) {
        for (std::size_t j = from; j < vars.size(); ++j) {
            if (vars[j].first == name) return true;
        }
        return false;
    };
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        // An entry without '=' is compared as a whole, because find then returns npos.
        if (!set_later(entry.substr(0, entry.find('=')), 0)) out.emplace_back(entry);
    }
    for (std::size_t i = 0; i < vars.size(); ++i) {
        if (!set_later(vars[i].first, i + 1)) out.push_back(vars[i].first + "=" + vars[i].second);
    }
    return out;
}

}  // namespace

// Returns an empty view for numbers not listed, real-time signals among them.
std::string_view signal_name(int signal) {
    switch (signal) {
        case SIGHUP: return "SIGHUP";
        case SIGINT: return "SIGINT";
        case SIGQUIT: return "SIGQUIT";
        case SIGILL: return "SIGILL";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGKILL: return "SIGKILL";
        case SIGUSR1: return "SIGUSR1";
        case SIGSEGV: return "SIGSEGV";
        case SIGUSR2: return "SIGUSR2";
        case SIGPIPE: return "SIGPIPE";
        case SIGALRM: return "SIGALRM";
        case SIGTERM: return "SIGTERM";
        case SIGCHLD: return "SIGCHLD";
        case SIGCONT: return "SIGCONT";
        case SIGSTOP: return "SIGSTOP";
        case SIGTSTP: return "SIGTSTP";
        case SIGTTIN: return "SIGTTIN";
        case SIGTTOU: return "SIGTTOU";
        case SIGURG: return "SIGURG";
        case SIGXCPU: return "SIGXCPU";
        case SIGXFSZ: return "SIGXFSZ";
        case SIGVTALRM: return "SIGVTALRM";
        case SIGPROF: return "SIGPROF";
        case SIGWINCH: return "SIGWINCH";
        case SIGIO: return "SIGIO";
        case SIGSYS: return "SIGSYS";
        default: return {};
    }
}

bool ExitStatus::success() const { return code() == 0; }

// Empty when the child was ended by a signal, so success() is false then as well. On Linux,
// exit(3) gives a raw status of 0x300 and a code of 3, while death by SIGKILL gives raw 9, no code
// and signal 9.
std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(raw)) return WTERMSIG(raw);
    return std::nullopt;
}

bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw) && WCOREDUMP(raw); }

// The source is left with no pid, no pipes and waited_ set, so its destructor closes nothing and
// its wait() fails cleanly with no_child_process.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      waited_(std::exchange(other.waited_, true)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The pipes held so far are closed first, or overwriting the members would leak them.
        close_pipes();
        pid_ = std::exchange(other.pid_, -1);
        out_fd_ = std::exchange(other.out_fd_, -1);
        err_fd_ = std::exchange(other.err_fd_, -1);
        waited_ = std::exchange(other.waited_, true);
    }
    return *this;
}

// Releases the pipes only; it neither waits for the child nor signals it.
Child::~Child() { close_pipes(); }

void Child::close_pipes() {
    close_fd(out_fd_);
    close_fd(err_fd_);
}

Result<ExitStatus, std::error_code> Child::wait() {
    // Once reaped, a pid may be reused by the system, so a second wait must not reach waitpid.
    if (pid_ < 0 || waited_) return err(std::make_error_code(std::errc::no_child_process));
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return err(last_error());
    }
    waited_ = true;
    return ExitStatus{status};
}

// Polls both pipes together, because a child blocked on one full pipe would never finish while the
// parent read only the other. A stream with keep set to false is still drained, and its bytes are
// dropped. Reading goes on until end of file, not until the child exits, so a descendant that
// inherited a pipe can prolong it.
Result<ChildOutput, std::error_code> Child::wait_with_output(bool keep_out, bool keep_err) {
    ChildOutput output;
    struct Stream {
        int* fd;
        std::string* sink;
        bool keep;
    };
    // Points at the members themselves, so closing a stream sets the member to -1 and the next
    // round skips it.
    std::array<Stream, 2> streams = {Stream{&out_fd_, &output.out, keep_out}, Stream{&err_fd_, &output.err, keep_err}};
    std::array<char, 8192> buffer{};
    for (;;) {
        std::array<pollfd, 2> fds{};
        std::array<Stream*, 2> polled{};
        nfds_t count = 0;
        for (auto& s : streams) {
            if (*s.fd < 0) continue;
            fds[count] = {*s.fd, POLLIN, 0};
            // fds and polled are filled in step, so index i names the same stream in both even
            // when just one is open.
            polled[count++] = &s;
        }
        if (count == 0) break;
        if (::poll(fds.data(), count, -1) < 0) {
            if (errno == EINTR) continue;
            output.read_error = last_error();
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            // Any event leads to a read, including a hang-up without data, which then shows up as
            // end of file or an error.
            if (fds[i].revents == 0) continue;
            const auto n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                if (polled[i]->keep) polled[i]->sink->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0) {
                close_fd(*polled[i]->fd);
            } else if (errno != EINTR && errno != EAGAIN) {
                output.read_error = last_error();
                close_fd(*polled[i]->fd);
            }
        }
    }
    // A read error leaves the other pipe unread; closing it lets the child go on (or end on SIGPIPE).
    close_pipes();
    auto status = wait();
    if (!status) return err(status.error());
    output.status = *status;
    return output;
}

// Returns the errors of the posix_spawn functions directly as codes, since those calls return the
// number instead of setting errno. On any early return SpawnSetup releases whatever was made so
// far.
Result<Child, std::error_code> spawn_child(const SpawnSpec& spec) {
    SpawnSetup setup;
    if (int e = posix_spawn_file_actions_init(&setup.actions); e != 0) return err(std::error_code(e, std::system_category()));
    setup.actions_made = true;
    for (auto [stdio, target, pipe_fds] : {std::tuple{spec.in, STDIN_FILENO, static_cast<std::array<int, 2>*>(nullptr)},
                                           std::tuple{spec.out, STDOUT_FILENO, &setup.out_pipe},
                                           std::tuple{spec.err, STDERR_FILENO, &setup.err_pipe}}) {
        if (int e = setup.arrange(stdio, target, pipe_fds); e != 0) return err(std::error_code(e, std::system_category()));
    }
    if (int e = setup.reset_signals(); e != 0) return err(std::error_code(e, std::system_category()));

    const auto path = program_path(spec.program);
    std::vector<char*> argv;
    // Two extra slots: one for the program name and one for the terminating null.
    argv.reserve(spec.args.size() + 2);
    // argv[0] keeps the requested name even when the table sends the spawn to another path.
    argv.push_back(const_cast<char*>(spec.program.c_str()));
    for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    char** envp = environ;
    std::vector<std::string> env_entries;
    std::vector<char*> env_pointers;
    if (!spec.env.empty()) {
        env_entries = child_environment(spec.env);
        // Pointers are taken only after env_entries is complete, since growing the vector could
        // move the strings. It must then stay unchanged until the spawn returns.
        for (auto& e : env_entries) env_pointers.push_back(e.data());
        env_pointers.push_back(nullptr);
        envp = env_pointers.data();
    }

    Child child;
    pid_t pid = -1;
    if (int e = posix_spawnp(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), envp); e != 0) {
        return err(std::error_code(e, std::system_category()));
    }
    child.pid_ = pid;
    // Ownership moves to the Child; a stream that wasn't piped passes on its -1.
    child.out_fd_ = std::exchange(setup.out_pipe[0], -1);
    child.err_fd_ = std::exchange(setup.err_pipe[0], -1);
    return child;
}

// Returns a copy, so the result stays valid after the lock is released. A name without an override
// comes back unchanged, and posix_spawnp searches PATH for it if it has no slash.
std::string program_path(std::string_view name) {
    auto& table = program_table();
    std::lock_guard lock(table.mutex);
    if (auto it = table.paths.find(name); it != table.paths.end()) return it->second;
    return std::string(name);
}

// Passing nullopt removes the override, and does nothing if there is none.
void set_program_path(std::string_view name, std::optional<std::string> path) {
    auto& table = program_table();
    std::lock_guard lock(table.mutex);
    if (path) {
        table.paths.insert_or_assign(std::string(name), std::move(*path));
    } else if (auto it = table.paths.find(name); it != table.paths.end()) {
        table.paths.erase(it);
    }
}

ScopedProgramPath::ScopedProgramPath(std::string name, std::string path) : name_(std::move(name)) {
    auto& table = program_table();
    std::lock_guard lock(table.mutex);
    // Saving the old entry and setting the new one under a single lock leaves no gap for another
    // thread's change to be lost.
    if (auto it = table.paths.find(name_); it != table.paths.end()) previous_ = it->second;
    table.paths.insert_or_assign(name_, std::move(path));
}

// With no earlier entry previous_ is empty, so the override is erased. Nested overrides of one
// name must end in reverse order.
ScopedProgramPath::~ScopedProgramPath() { set_program_path(name_, std::move(previous_)); }

}  // namespace quilmet::runtime
