#pragma once
// Child processes and workflows: opening a file, folder, application or URL with the system's
// "open", running AppleScript ("osascript") and shell commands ("/bin/sh"), and the steps of a
// workflow. Scripts and workflows never report back.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quilmet/core/binding/workflow.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/process.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::inject {

inline constexpr std::string_view OPEN_PROGRAM = "open";
inline constexpr std::string_view OSASCRIPT_PROGRAM = "osascript";
inline constexpr std::string_view SHELL_PROGRAM = "/bin/sh";
inline constexpr std::string_view PMSET_PROGRAM = "/usr/bin/pmset";

struct CommandError {
    enum class Kind : std::uint8_t { Io, ExitStatus };
    Kind kind = Kind::Io;
    std::error_code io;         // Io
    std::string name;           // ExitStatus: the command
    runtime::ExitStatus status;  // ExitStatus
    std::string stderr_text;    // ExitStatus: as read, or empty when it was not UTF-8

    static CommandError from_io(std::error_code e) { return {Kind::Io, e, {}, {}, {}}; }
};

void fmt_command_error(const CommandError& error, std::string& sink);

// "open" with the target as its one argument; waits for it to end.
Result<void, CommandError> open_with_system(std::string_view target);
// Each waits for the child to end; its status, its output and a failure to start are ignored.
void run_applescript(std::string_view script);
void run_shell_command(std::string_view command);
// The steps in order on the calling thread; a failing step never stops the later ones.
void run_workflow(std::vector<core::binding::WorkflowStep> steps, const runtime::Clock& clock = runtime::real_clock());

}  // namespace quilmet::inject

template <>
struct fmt::formatter<quilmet::inject::CommandError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quilmet::inject::CommandError& e, Ctx& ctx) const {
        std::string text;
        quilmet::inject::fmt_command_error(e, text);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
