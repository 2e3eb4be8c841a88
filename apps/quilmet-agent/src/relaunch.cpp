/*
 * Builds and spawns a shell command that starts the agent again, either through its enclosing .app
 * bundle or by its own path. The arguments for the path form come from capture_agent_arguments,
 * which must run before schedule_relaunch or the new process gets none.
 */
#include "quilmet/agent/relaunch.hpp"

#include <unistd.h>

#include <iterator>

#include "quilmet/runtime/process.hpp"

namespace quilmet::agent::shutdown {
namespace {

std::vector<std::string>& captured_arguments() {
    static std::vector<std::string> arguments;
    return arguments;
}

// A plain name: not empty, not "." or "..", not a root.
bool plain_name(const std::filesystem::path& name) {
    const auto text = name.native();
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

}  // namespace

// Example: /Applications/Agent.app/Contents/MacOS/agent has five parts, the fourth from the end is
// Agent.app, and the result is /Applications/Agent.app. The names of the two directories in
// between are not checked.
std::optional<std::filesystem::path> enclosing_bundle(const std::filesystem::path& executable) {
    // Components after the root, so that "/agent" has no third ancestor.
    std::vector<std::filesystem::path> parts;
    for (const auto& part : executable.relative_path()) parts.push_back(part);
    if (!parts.empty() && parts.back().empty()) parts.pop_back();  // a trailing separator
    if (parts.size() < 4) return std::nullopt;
    const auto& name = parts[parts.size() - 4];
    if (!plain_name(name)) return std::nullopt;
    const auto text = name.native();
    const auto dot = text.rfind('.');
    // A bare ".app" has its dot at 0 and is refused. The comparison is case-sensitive.
    if (dot == std::string::npos || dot == 0 || text.substr(dot + 1) != "app") return std::nullopt;
    std::filesystem::path bundle = executable.root_path();
    for (std::size_t i = 0; i + 3 < parts.size(); ++i) bundle /= parts[i];
    return bundle;
}

// A shell takes the word after the -c script as $0, so kRelaunchName fills that place, the pid
// becomes $1 and the path $2. In the path form the agent's arguments follow from $3.
std::vector<std::string> relaunch_arguments(const std::filesystem::path& executable, int pid,
                                            const std::vector<std::string>& agent_arguments) {
    std::vector<std::string> args = {"-c"};
    const auto bundle = enclosing_bundle(executable);
    args.emplace_back(bundle ? kBundleRelaunchScript : kPathRelaunchScript);
    args.emplace_back(kRelaunchName);
    args.push_back(std::to_string(pid));
    if (bundle) {
        args.push_back(bundle->string());
        return args;
    }
    args.push_back(executable.string());
    args.insert(args.end(), agent_arguments.begin(), agent_arguments.end());
    return args;
}

void capture_agent_arguments(int argc, const char* const* argv) {
    auto& arguments = captured_arguments();
    arguments.clear();
    // Starts at 1 to leave out the program name.
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
}

const std::vector<std::string>& agent_arguments() {
    return captured_arguments();
}

Result<void, std::error_code> schedule_relaunch(const std::filesystem::path& executable) {
    runtime::SpawnSpec spec;
    spec.program = std::string(kRelaunchShell);
    spec.args = relaunch_arguments(executable, static_cast<int>(::getpid()), agent_arguments());
    auto child = runtime::spawn_child(spec);
    if (!child) return err(child.error());
    // Dropping the child does not wait: the shell outlives this process.
    return {};
}

}  // namespace quilmet::agent::shutdown
