#pragma once
// Child processes: the one spawn helper. Programs are named by what the agent calls them ("open",
// "osascript", "/bin/sh"); a process-wide table maps a name to the path actually started, so that
// tests (and machines without a program) can put another in its place. A name without a slash is
// looked up in PATH.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "quilmet/runtime/result.hpp"

namespace quilmet::runtime {

// Where one standard stream of the child goes.
enum class ChildStdio : std::uint8_t { Inherit, Null, Pipe };

struct SpawnSpec {
    std::string program;  // looked up in the program table
    std::vector<std::string> args;
    ChildStdio in = ChildStdio::Inherit;
    ChildStdio out = ChildStdio::Inherit;
    ChildStdio err = ChildStdio::Inherit;
    // Variables set over the inherited environment (a name given twice: the last wins).
    std::vector<std::pair<std::string, std::string>> env{};
};

// How a child ended, as waitpid reports it.
struct ExitStatus {
    int raw = 0;
    bool success() const;
    std::optional<int> code() const;
    std::optional<int> signal() const;
    bool core_dumped() const;
};

// "SIGTERM", "SIGKILL", ...; empty for a number without a standard name.
std::string_view signal_name(int signal);

// What a waited-for child wrote to its piped streams (those kept).
struct ChildOutput {
    ExitStatus status;
    std::string out;
    std::string err;
    // A read error ended the reading early; what came before it is kept.
    std::optional<std::error_code> read_error;
};

// A started child. Dropping it closes the pipes without waiting.
class Child {
public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    ~Child();

    int pid() const { return pid_; }
    // Waits for the end (resuming after EINTR); piped output not read is left in the pipe.
    Result<ExitStatus, std::error_code> wait();
    // Reads the piped streams as the child writes them, so that it never blocks on a full pipe,
    // keeping those asked for and dropping the rest; then waits for the end.
    Result<ChildOutput, std::error_code> wait_with_output(bool keep_out, bool keep_err);

private:
    friend Result<Child, std::error_code> spawn_child(const SpawnSpec& spec);
    Child() = default;
    void close_pipes();
    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool waited_ = false;
};

Result<Child, std::error_code> spawn_child(const SpawnSpec& spec);

// The path started for a program name: the table's entry, else the name itself.
std::string program_path(std::string_view name);
// Sets (or, with nullopt, removes) the table's entry for a name.
void set_program_path(std::string_view name, std::optional<std::string> path);

// An entry for the lifetime of the scope (tests), restoring the previous one.
class ScopedProgramPath {
public:
    ScopedProgramPath(std::string name, std::string path);
    ~ScopedProgramPath();
    ScopedProgramPath(const ScopedProgramPath&) = delete;
    ScopedProgramPath& operator=(const ScopedProgramPath&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace quilmet::runtime

// "exit status: 1", "signal: 15 (SIGTERM)", "signal: 11 (SIGSEGV) (core dumped)".
template <>
struct fmt::formatter<quilmet::runtime::ExitStatus> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quilmet::runtime::ExitStatus& status, Ctx& ctx) const {
        if (auto signal = status.signal()) {
            auto out = fmt::format_to(ctx.out(), "signal: {}", *signal);
            if (auto name = quilmet::runtime::signal_name(*signal); !name.empty()) {
                out = fmt::format_to(out, " ({})", name);
            }
            if (status.core_dumped()) out = fmt::format_to(out, " (core dumped)");
            return out;
        }
        return fmt::format_to(ctx.out(), "exit status: {}", status.code().value_or(status.raw));
    }
};
