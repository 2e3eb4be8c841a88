#pragma once
// Production and development copies of the agent keep apart by profile: every per-user folder
// ends in "quilmet" or "quilmet-dev". The profile comes from QUILMET_PROFILE or, failing that,
// from the identifier of the application bundle holding the executable.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quilmet/core/config/environment.hpp"

namespace quilmet::core::config {

enum class BuildProfile : std::uint8_t { Production = 0, Dev = 1 };

// "quilmet" or "quilmet-dev".
std::string_view folder_name(BuildProfile profile);

// The process-wide profile: detected on first use, then fixed.
BuildProfile build_profile();

// Reads the "CFBundleIdentifier" string of an Info.plist (XML or binary); none when the file is
// unreadable, not a property list, not a dictionary at its top, or lacks a string identifier.
using BundleIdentifierReader = std::function<std::optional<std::string>(const std::filesystem::path& info_plist)>;
std::optional<std::string> read_bundle_identifier(const std::filesystem::path& info_plist);

// A directory name such as "Quilmet.app": the extension after the last dot (not a leading dot)
// is "app" in any ASCII case.
bool is_bundle_name(std::string_view name);

// The running executable as the system reports it, without the " (deleted)" that Linux adds once
// the file has been replaced or removed.
std::optional<std::filesystem::path> current_executable_path();

BuildProfile detect_build_profile(const Environment& env, const std::optional<std::filesystem::path>& executable,
                                  const BundleIdentifierReader& read_identifier);
// Over this process's environment and executable.
BuildProfile detect_build_profile();

// The text without a trailing "-dev" / ".dev" (ASCII case-insensitive); a view of the input.
std::string_view strip_dev_suffix(std::string_view text);

// The base data directory: an absolute XDG_DATA_HOME as it stands, else home + ".local/share/".
std::filesystem::path data_home_dir(const std::filesystem::path& home, const Environment& env = process_environment());
// The base state directory: an absolute XDG_STATE_HOME as it stands, else home + ".local/state/".
std::filesystem::path state_home_dir(const std::filesystem::path& home,
                                     const Environment& env = process_environment());

}  // namespace quilmet::core::config
