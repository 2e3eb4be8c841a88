#pragma once
// Earlier versions started the agent and its companion at login with per-user launch-agent
// property lists; this removes them. The agent installs nothing for start at login.

#include <string_view>

#include "quilmet/core/config/environment.hpp"

namespace quilmet::agent::autostart {

inline constexpr std::string_view kAutostartTarget = "quilmet_agent::autostart::macos";

// $HOME/Library/LaunchAgents/<label>.plist for the companion's label, then the agent's; an absent
// file (by a status query that follows links) is skipped silently. Serialised for every caller.
void remove_legacy_launch_agents(
    const core::config::Environment& env = core::config::process_environment(),
    const core::config::UserDatabase& users = core::config::system_user_database());

}  // namespace quilmet::agent::autostart
