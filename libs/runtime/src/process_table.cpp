/*
 * Reads processes from Linux's /proc and ends one while checking that its pid still belongs to it.
 * snapshot and lookup both go through read_process, which leaves out a detail it can't read.
 * terminate_and_wait takes an identity recorded earlier, looks the pid up again before each
 * signal, compares the two through same_process, and then polls until the pid is gone or has
 * passed to another process.
 */
#include "quilmet/runtime/process_table.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string_view>

namespace quilmet::runtime {

namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

// Accepts the text only when all of it is the number: "12" parses, while "12a", an empty text and
// a value too large for T don't. snapshot relies on this to pick the pid directories out of /proc.
template <class T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The boot time ("btime" of /proc/stat) in seconds since the epoch; read once.
std::optional<std::uint64_t> boot_time() {
    // A failed read is cached too: from then on read_process reports no start times for as long as
    // this program runs.
    static const std::optional<std::uint64_t> value = []() -> std::optional<std::uint64_t> {
        auto text = read_file("/proc/stat");
        if (!text) return std::nullopt;
        std::string_view rest(*text);
        while (!rest.empty()) {
            auto line = rest.substr(0, rest.find('\n'));
            rest.remove_prefix(std::min(rest.size(), line.size() + 1));
            if (line.substr(0, 6) == "btime ") return parse_number<std::uint64_t>(line.substr(6));
        }
        return std::nullopt;
    }();
    return value;
}

struct StatLine {
    char state = '?';
    std::optional<std::uint64_t> start_ticks;
};

// /proc/PID/stat: "pid (comm) state ..." where comm may hold anything, so fields are counted
// from the last ')'. The start time is field 22.
std::optional<StatLine> read_stat(const std::string& dir) {
    auto text = read_file(dir + "/stat");
    if (!text) return std::nullopt;
    auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    StatLine out;
    for (int field = 3; field <= 22; ++field) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        auto token = rest.substr(0, rest.find_first_of(" \n"));
        rest.remove_prefix(token.size());
        // A short line ends the loop early and leaves start_ticks unset; a line without even a
        // state keeps '?', which read_process takes as alive.
        if (token.empty()) break;
        if (field == 3) out.state = token.front();
        if (field == 22) out.start_ticks = parse_number<std::uint64_t>(token);
    }
    return out;
}

// The real uid: the first number of the "Uid:" line of /proc/PID/status.
std::optional<std::uint32_t> read_real_uid(const std::string& dir) {
    auto text = read_file(dir + "/status");
    if (!text) return std::nullopt;
    // The newline in the search text ties the match to the start of a line; the 5 bytes skipped
    // below are that newline and "Uid:".
    auto at = text->find("\nUid:");
    if (at == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(at + 5);
    while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
    return parse_number<std::uint32_t>(rest.substr(0, rest.find_first_of("\t \n")));
}

std::optional<ProcessIdentity> read_process(std::uint32_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    auto stat = read_stat(dir);
    // A zombie has ended: only its parent's wait is missing.
    if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
    ProcessIdentity out;
    out.pid = pid;
    if (auto comm = read_file(dir + "/comm")) {
        if (!comm->empty() && comm->back() == '\n') comm->pop_back();
        out.name = std::move(*comm);
    }
    out.uid = read_real_uid(dir);
    static const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    // Ticks count from boot and the division drops part seconds: with boot 1000, 250 ticks and 100
    // ticks per second the start is 1000 + 2 = 1002. sysconf gives -1 on failure, hence the check
    // for a positive rate.
    if (auto boot = boot_time(); boot && stat->start_ticks && ticks_per_second > 0) {
        out.start_time = *boot + *stat->start_ticks / static_cast<std::uint64_t>(ticks_per_second);
    }
    std::error_code ec;
    // The error_code overload reports failure without throwing; when the link can't be read,
    // executable stays unset and same_process doesn't compare it.
    auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
    if (!ec && !exe.empty()) out.executable = std::move(exe);
    // Read last: a process that ended while it was read must not be reported.
    if (::access(dir.c_str(), F_OK) != 0) return std::nullopt;
    return out;
}

class ProcfsTable final : public ProcessTable {
  public:
    std::vector<ProcessIdentity> snapshot() const override {
        std::vector<ProcessIdentity> out;
        DIR* dir = ::opendir("/proc");
        if (dir == nullptr) return out;
        while (auto* entry = ::readdir(dir)) {
            auto pid = parse_number<std::uint32_t>(entry->d_name);
            if (!pid || *pid == 0) continue;
            if (auto process = read_process(*pid)) out.push_back(std::move(*process));
        }
        ::closedir(dir);
        return out;
    }

    std::optional<ProcessIdentity> lookup(std::uint32_t pid) const override {
        if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::nullopt;
        return read_process(pid);
    }

    Result<void, std::error_code> kill(std::uint32_t pid, int signal) const override {
        // Qualified, because a plain kill here would find this member and call itself without end.
        return runtime::kill(pid, signal);
    }
};

}  // namespace

const ProcessTable& system_process_table() {
    static const ProcfsTable table;
    return table;
}

Result<void, std::error_code> kill(std::uint32_t pid, int signal) {
    // 0 and values that read as negative pids would signal process groups.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX))
        return err(std::make_error_code(std::errc::no_such_process));
    if (::kill(static_cast<pid_t>(pid), signal) != 0)
        return err(std::error_code(errno, std::system_category()));
    return {};
}

// Compares component by component and passes over empty ones, which a trailing slash produces:
// "/usr/bin/" equals "/usr/bin". Nothing is resolved on disk, so a "." component or a symlink
// makes two paths differ.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    auto ai = a.begin();
    auto bi = b.begin();
    const auto skip = [](auto& it, const auto& end) {
        while (it != end && it->empty()) ++it;
    };
    for (;;) {
        skip(ai, a.end());
        skip(bi, b.end());
        if (ai == a.end() || bi == b.end()) return ai == a.end() && bi == b.end();
        if (ai->native() != bi->native()) return false;
        ++ai;
        ++bi;
    }
}

// A detail missing on either side isn't compared, so identities that share neither a start time
// nor an executable count as the same. The pid isn't checked here: terminate_and_wait passes what
// it looked up under target.pid.
bool same_process(const ProcessIdentity& target, const ProcessIdentity& now) {
    if (target.start_time && now.start_time && *target.start_time != *now.start_time) return false;
    if (target.executable && now.executable && !same_path_components(*target.executable, *now.executable))
        return false;
    return true;
}

// With a limit of 10 s and a kill_grace of 3 s, SIGTERM goes out at once, SIGKILL at the first
// poll at or after 3 s, and StillRunning comes back at the first poll at or after 10 s. A failed
// signal is ignored, as the lookups alone decide the outcome.
TerminateOutcome terminate_and_wait(const ProcessTable& table, const Clock& clock,
                                    const ProcessIdentity& target, const EvictionPolicy& policy) {
    if (auto now = table.lookup(target.pid); now && same_process(target, *now))
        (void)table.kill(target.pid, SIGTERM);
    const auto start = clock.now();
    bool killed = false;
    for (;;) {
        auto now = table.lookup(target.pid);
        if (!now || !same_process(target, *now)) return TerminateOutcome::Left;
        const auto elapsed = clock.now() - start;
        // The limit is tested before the grace, so a kill_grace equal to or above the limit never
        // leads to SIGKILL.
        if (elapsed >= policy.limit) return TerminateOutcome::StillRunning;
        if (policy.kill_grace && !killed && elapsed >= *policy.kill_grace) {
            killed = true;
            if (auto again = table.lookup(target.pid); again && same_process(target, *again)) {
                (void)table.kill(target.pid, SIGKILL);
            }
        }
        if (policy.poll > Duration::zero()) clock.sleep_for(policy.poll);
    }
}

}  // namespace quilmet::runtime
