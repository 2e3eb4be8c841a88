/*
 * Answers the user's temporary directory from a settable optional, logging each query in calls_;
 * mutex_ guards the value between setter and reader.
 */
#include "quilmet/platform/sim/system_dirs.hpp"

namespace quilmet::platform::sim {

std::optional<std::string> SimSystemDirs::user_temporary_directory() {
    calls_.record("user_temporary_directory");
    std::lock_guard lock(mutex_);
    return user_temp_dir_;
}

void SimSystemDirs::set_user_temporary_directory(std::optional<std::string> dir) {
    std::lock_guard lock(mutex_);
    user_temp_dir_ = std::move(dir);
}

}  // namespace quilmet::platform::sim
