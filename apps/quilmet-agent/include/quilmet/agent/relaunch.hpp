#pragma once
// The relaunch: a "/bin/sh" child that waits until this process has gone and then starts the
// agent again, through its application bundle when it runs from one, else by its path with the
// agent's own arguments.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quilmet/runtime/result.hpp"

namespace quilmet::agent::shutdown {

inline constexpr std::string_view kRelaunchShell = "/bin/sh";
inline constexpr std::string_view kRelaunchName = "quilmet-relaunch";
inline constexpr std::string_view kBundleRelaunchScript =
    "pid=$1; bundle=$2; while /bin/kill -0 \"$pid\" 2>/dev/null; do /bin/sleep 0.1; done; exec /usr/bin/open "
    "-g -n "
    "\"$bundle\"";
inline constexpr std::string_view kPathRelaunchScript =
    "pid=$1; path=$2; shift 2; while /bin/kill -0 \"$pid\" 2>/dev/null; do /bin/sleep 0.1; done; exec "
    "\"$path\" "
    "\"$@\"";

// The enclosing application bundle: the executable's third ancestor when its name is a plain name
// whose extension (after a last "." that is not its first character) is exactly "app".
std::optional<std::filesystem::path> enclosing_bundle(const std::filesystem::path& executable);

// The arguments of "/bin/sh" (without the program): "-c", the script, "quilmet-relaunch", the pid,
// the bundle or the executable, then (path form only) the agent's own arguments.
std::vector<std::string> relaunch_arguments(const std::filesystem::path& executable, int pid,
                                            const std::vector<std::string>& agent_arguments);

// The agent's own command-line arguments after the program name, as captured at start.
void capture_agent_arguments(int argc, const char* const* argv);
const std::vector<std::string>& agent_arguments();

// Starts the relaunch child with this process's streams, environment and working directory, and
// does not wait for it.
Result<void, std::error_code> schedule_relaunch(const std::filesystem::path& executable);

}  // namespace quilmet::agent::shutdown
