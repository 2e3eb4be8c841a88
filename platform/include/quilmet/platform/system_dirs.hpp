#pragma once
// What the agent needs of the system's own per-user directories that no environment variable
// names: the per-user temporary directory (confstr with the Darwin name 65537,
// _CS_DARWIN_USER_TEMP_DIR). Systems without that name report none.

#include <optional>
#include <string>

namespace quilmet::platform {

inline constexpr int kConfstrDarwinUserTempDir = 65537;

class SystemDirs {
public:
    virtual ~SystemDirs() = default;
    // The per-user temporary directory as the system reports it (usually with a trailing "/"),
    // or none when the system has no such directory or the call fails.
    virtual std::optional<std::string> user_temporary_directory() = 0;
};

}  // namespace quilmet::platform
