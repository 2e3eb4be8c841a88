#pragma once
// Where the agent keeps its per-user files. Every directory needs a home directory: without one
// there is none, whatever the XDG variables say. The no-argument forms read this process's
// environment, user database and build profile.

#include <filesystem>
#include <optional>

#include "quilmet/core/config/build_profile.hpp"
#include "quilmet/core/config/environment.hpp"

namespace quilmet::core::config {

// HOME when set and non-empty, else the user database's home of the real user (even when empty).
std::optional<std::filesystem::path> home_dir(const Environment& env, const UserDatabase& users);
std::optional<std::filesystem::path> home_dir();

// An absolute XDG_CONFIG_HOME, else home + ".config/"; then the profile's folder.
std::optional<std::filesystem::path> config_dir(BuildProfile profile, const Environment& env, const UserDatabase& users);
std::optional<std::filesystem::path> config_dir(BuildProfile profile);

// An absolute XDG_RUNTIME_DIR + the profile's folder, else the configuration directory.
std::optional<std::filesystem::path> runtime_dir(BuildProfile profile, const Environment& env, const UserDatabase& users);
std::optional<std::filesystem::path> runtime_dir(BuildProfile profile);

// The runtime directory + "agent.sock".
std::optional<std::filesystem::path> agent_socket_path(BuildProfile profile, const Environment& env,
                                                       const UserDatabase& users);
std::optional<std::filesystem::path> agent_socket_path();

// Joins with exactly one "/" between the two, unless `base` already ends with one.
std::filesystem::path join_path(const std::filesystem::path& base, std::string_view name);

// A path as messages show it: its bytes as text, ill-formed UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

}  // namespace quilmet::core::config
