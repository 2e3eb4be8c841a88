#pragma once
// The agent's one log: the filter from QUILMET_LOG, standard error (coloured unless NO_COLOR is
// non-empty) and the daily file "agent.YYYY-MM-DD.log" in the state directory, of which at most
// seven remain; and the panic hook that records every panic before the previous hook runs.
// agent_main calls init_logging first and install_panic_hook right after it.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quilmet/core/config/build_profile.hpp"
#include "quilmet/core/config/environment.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/log_file.hpp"
#include "quilmet/runtime/panic.hpp"

namespace quilmet::runtime {
class Clock;
}

namespace quilmet::agent {

inline constexpr std::string_view kLoggingTarget = "quilmet_agent::logging";
inline constexpr std::string_view kLogFileUnavailable = "agent log file unavailable — logging to stderr only";

// The log directory: the state directory + "quilmet" / "quilmet-dev"; none without a home
// directory (XDG_STATE_HOME is then not consulted).
std::optional<std::filesystem::path> log_directory(core::config::BuildProfile profile,
                                                   const core::config::Environment& env,
                                                   const core::config::UserDatabase& users);

struct LoggingInputs {
    const core::config::Environment& env;
    const core::config::UserDatabase& users;
    core::config::BuildProfile profile;
    const runtime::Clock& clock;
    log::DiagnosticWriter diagnostics = {};  // pruning and replacement failures; empty: standard error
};

// What init_logging installs.
struct LoggingSetup {
    log::Filter filter;
    bool colour = true;
    std::shared_ptr<log::DailyFileSink> file;  // none: standard error only
    std::optional<std::string> failure;        // why there is no file
};

// Reads the variables, creates the log directory, prunes it and opens the day's file.
LoggingSetup prepare_logging(const LoggingInputs& inputs);

// Installs the setup process-wide (standard error first, then the file) and emits the fallback
// warning when there is no file.
void install_logging(const LoggingSetup& setup);

// The one record for a log without its file: WARN kLogFileUnavailable with `error`.
void warn_log_file_unavailable(std::string_view failure);

// Both steps over this process's environment, user database, build profile and clock. Never fails.
void init_logging();

// The hook's record: ERROR "agent panicked: panicked at FILE:LINE:COL:\nMSG".
void log_agent_panic(const runtime::PanicInfo& info);

// A hook that runs log_agent_panic and then `previous`.
runtime::PanicHook agent_panic_hook(runtime::PanicHook previous);

// Takes the current panic hook and installs one that runs log_agent_panic and then it; also
// routes an exception that reaches std::terminate through the hook.
void install_panic_hook();

}  // namespace quilmet::agent
