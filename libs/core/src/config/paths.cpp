/*
 * Works out where configuration and runtime files live, from environment variables with the home
 * directory as fallback. The overloads that take an Environment and a UserDatabase hold the logic,
 * and the shorter ones pass in those of the running process. A socket path builds on the runtime
 * folder, which in turn falls back to the configuration base, and a missing home directory makes
 * each of these lookups return nullopt.
 */
#include "quilmet/core/config/paths.hpp"

#include "quilmet/runtime/utf8.hpp"

namespace quilmet::core::config {

namespace {

// An unset, empty or relative value counts as absent, so the callers use their fallback.
bool is_absolute_text(const std::optional<std::string>& value) { return value && !value->empty() && (*value)[0] == '/'; }

std::filesystem::path config_base(const std::filesystem::path& home, const Environment& env) {
    if (auto xdg = env.var("XDG_CONFIG_HOME"); is_absolute_text(xdg)) return *xdg;
    return join_path(home, ".config/");
}

}  // namespace

// Joins as text: "/a" and "/a/" with "b" both give "/a/b". Unlike the path operator, a name that
// starts with a slash does not replace the base, and an empty base yields a path from the root.
std::filesystem::path join_path(const std::filesystem::path& base, std::string_view name) {
    std::string out = base.string();
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string display_path(const std::filesystem::path& path) { return runtime::lossy_utf8(path.string()); }

std::optional<std::filesystem::path> home_dir(const Environment& env, const UserDatabase& users) {
    // An empty HOME is treated like an unset one and leads to the user database.
    if (auto home = env.var("HOME"); home && !home->empty()) return *home;
    if (auto home = users.current_user_home()) return *home;
    return std::nullopt;
}

std::optional<std::filesystem::path> config_dir(BuildProfile profile, const Environment& env, const UserDatabase& users) {
    auto home = home_dir(env, users);
    if (!home) return std::nullopt;
    return join_path(config_base(*home, env), folder_name(profile));
}

std::optional<std::filesystem::path> runtime_dir(BuildProfile profile, const Environment& env, const UserDatabase& users) {
    auto home = home_dir(env, users);
    // A home directory is required even when XDG_RUNTIME_DIR would be enough by itself.
    if (!home) return std::nullopt;
    if (auto xdg = env.var("XDG_RUNTIME_DIR"); is_absolute_text(xdg)) return join_path(*xdg, folder_name(profile));
    return join_path(config_base(*home, env), folder_name(profile));
}

std::optional<std::filesystem::path> agent_socket_path(BuildProfile profile, const Environment& env,
                                                       const UserDatabase& users) {
    auto dir = runtime_dir(profile, env, users);
    if (!dir) return std::nullopt;
    return join_path(*dir, "agent.sock");
}

std::optional<std::filesystem::path> home_dir() { return home_dir(process_environment(), system_user_database()); }
std::optional<std::filesystem::path> config_dir(BuildProfile profile) {
    return config_dir(profile, process_environment(), system_user_database());
}
std::optional<std::filesystem::path> runtime_dir(BuildProfile profile) {
    return runtime_dir(profile, process_environment(), system_user_database());
}
std::optional<std::filesystem::path> agent_socket_path() {
    return agent_socket_path(build_profile(), process_environment(), system_user_database());
}

}  // namespace quilmet::core::config
