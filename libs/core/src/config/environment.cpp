/*
 * Looks up environment variables and the current user's home directory behind interfaces, either
 * from the running process and system or, for variables, from a map.
 */
#include "quilmet/core/config/environment.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quilmet::core::config {

namespace {

class ProcessEnvironment final : public Environment {
public:
    // getenv needs a terminated string, which a view does not promise, hence the copy. A variable
    // that is set but empty gives an empty string, not none.
    std::optional<std::string> var(std::string_view name) const override {
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    }
};

class SystemUserDatabase final : public UserDatabase {
public:
    std::optional<std::string> current_user_home() const override {
        long limit = sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf gives -1 when it has no limit to report; 512 bytes are used then.
        std::vector<char> buffer(limit > 0 ? static_cast<std::size_t>(limit) : 512);
        passwd entry{};
        passwd* found = nullptr;
        // A user without a record is reported as success with a null `found`, so both are tested.
        // The strings of `entry` lie in `buffer`, so the home is copied out before returning.
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
        return std::string(found->pw_dir ? found->pw_dir : "");
    }
};

}  // namespace

const Environment& process_environment() {
    static const ProcessEnvironment env;
    return env;
}

const UserDatabase& system_user_database() {
    static const SystemUserDatabase db;
    return db;
}

std::optional<std::string> MapEnvironment::var(std::string_view name) const {
    auto it = vars_.find(name);
    if (it == vars_.end()) return std::nullopt;
    return it->second;
}

}  // namespace quilmet::core::config
