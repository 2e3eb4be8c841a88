#pragma once
// The stand-in of the system directories: Linux has no per-user temporary directory of its own,
// so there is none unless a test sets one.

#include <mutex>
#include <optional>
#include <string>

#include "quilmet/platform/sim/call_log.hpp"
#include "quilmet/platform/system_dirs.hpp"

namespace quilmet::platform::sim {

class SimSystemDirs final : public SystemDirs {
public:
    std::optional<std::string> user_temporary_directory() override;

    void set_user_temporary_directory(std::optional<std::string> dir);
    CallLog& calls() { return calls_; }

private:
    std::mutex mutex_;
    std::optional<std::string> user_temp_dir_;
    CallLog calls_;
};

}  // namespace quilmet::platform::sim
