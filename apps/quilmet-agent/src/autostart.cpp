/*
 * Deletes the LaunchAgent property lists named after the companion and agent bundle identifiers
 * from the user's Library folder. A failure on one label is logged and does not stop the other.
 */
#include "quilmet/agent/autostart.hpp"

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

#include "quilmet/agent/shutdown.hpp"
#include "quilmet/core/config.hpp"
#include "quilmet/core/config/paths.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent::autostart {

void remove_legacy_launch_agents(const core::config::Environment& env,
                                 const core::config::UserDatabase& users) {
    // Shared by all callers in the process, so two calls cannot race between the existence check
    // and the removal.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    for (std::string_view label : {shutdown::kCompanionBundleId, shutdown::kAgentBundleId}) {
        auto home = core::config::home_dir(env, users);
        if (!home) continue;
        const auto path = *home / "Library" / "LaunchAgents" / (std::string(label) + ".plist");
        std::error_code ec;
        (void)std::filesystem::status(path, ec);
        // A missing file also lands here, which makes repeated calls quiet.
        if (ec) continue;
        if (std::filesystem::remove(path, ec) && !ec) {
            log::info(kAutostartTarget, fmt::format("removed legacy LaunchAgent ({})", label));
        } else {
            // remove() returns false without an error when the file vanished after the check, so
            // ENOENT stands in for the missing code.
            const int error = ec ? ec.value() : ENOENT;
            log::warn(kAutostartTarget, "could not remove legacy LaunchAgent",
                      {{"error", core::config::IoError::from_errno(error).message}, {"label", label}});
        }
    }
}

}  // namespace quilmet::agent::autostart
