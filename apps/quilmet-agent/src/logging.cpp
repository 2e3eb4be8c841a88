/*
 * Works out the logging configuration from the environment and the user database, then applies it
 * to the process-wide logger in a second step. prepare_logging returns its result as a value, and
 * a log file that cannot be had is recorded there as a failure text instead of stopping start-up.
 * install_logging applies that value, and the panic hook writes to the same logger.
 */
#include "quilmet/agent/logging.hpp"

#include "quilmet/core/config.hpp"
#include "quilmet/core/config/paths.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::agent {

std::optional<std::filesystem::path> log_directory(core::config::BuildProfile profile,
                                                   const core::config::Environment& env,
                                                   const core::config::UserDatabase& users) {
    auto home = core::config::home_dir(env, users);
    if (!home) return std::nullopt;
    return core::config::join_path(core::config::state_home_dir(*home, env),
                                   core::config::folder_name(profile));
}

// Filter and colour are settled before the first early return, so a setup that carries a failure
// still configures stderr logging; only the file sink is absent.
LoggingSetup prepare_logging(const LoggingInputs& inputs) {
    LoggingSetup setup;
    setup.filter = log::Filter::from_variable(inputs.env.var("QUILMET_LOG"));
    const auto no_color = inputs.env.var("NO_COLOR");
    // An empty NO_COLOR counts as unset: NO_COLOR=1 turns colour off, NO_COLOR= leaves it on.
    setup.colour = !no_color || no_color->empty();

    auto directory = log_directory(inputs.profile, inputs.env, inputs.users);
    if (!directory) {
        setup.failure = std::string(core::config::NO_HOME_DIRECTORY);
        return setup;
    }
    if (auto e = log::create_directory_tree(*directory)) {
        setup.failure = log::os_error_text(*e);
        return setup;
    }
    log::DailyFileOptions options;
    options.directory = *directory;
    options.diagnostics = inputs.diagnostics;
    auto file = log::DailyFileSink::open(std::move(options), inputs.clock);
    if (!file) {
        setup.failure = std::move(file).error();
        return setup;
    }
    setup.file = std::move(file).value();
    return setup;
}

void install_logging(const LoggingSetup& setup) {
    log::set_filter(setup.filter);
    log::set_stderr_sink(std::make_shared<log::FdSink>(setup.colour));
    if (setup.file) (void)log::add_sink(setup.file);
    // Must come after the filter and the sinks are in place, because the warning itself goes
    // through the logger being installed.
    if (setup.failure) warn_log_file_unavailable(*setup.failure);
}

void warn_log_file_unavailable(std::string_view failure) {
    log::warn(kLoggingTarget, kLogFileUnavailable, {{"error", failure}});
}

void init_logging() {
    install_logging(prepare_logging(LoggingInputs{core::config::process_environment(),
                                                  core::config::system_user_database(),
                                                  core::config::build_profile(), runtime::real_clock()}));
}

void log_agent_panic(const runtime::PanicInfo& info) {
    log::panicked(info);
}

runtime::PanicHook agent_panic_hook(runtime::PanicHook previous) {
    return [previous = std::move(previous)](const runtime::PanicInfo& info) {
        log_agent_panic(info);
        // An empty previous hook is skipped, since calling an empty function object would throw
        // inside panic handling.
        if (previous) previous(info);
    };
}

void install_panic_hook() {
    // The current hook is taken out first and wrapped, so the new hook logs the panic and then
    // still runs the old one.
    runtime::set_panic_hook(agent_panic_hook(runtime::take_panic_hook()));
    runtime::install_terminate_handler();
}

}  // namespace quilmet::agent
