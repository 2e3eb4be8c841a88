#pragma once
// The status part of the published runtime status: its first value, and the permission
// publishers. Each publisher compares first; only a real change bumps the generation and wakes
// the readers.

#include <string_view>

#include "quilmet/agent-core/orchestrator/devices.hpp"

namespace quilmet::agent_core::orchestrator {

// The agent's own version, as clients see it.
inline constexpr std::string_view AGENT_VERSION = "0.8.13";

// Generation 1: the version, the protocol, both permission answers; everything else empty.
RuntimeStatus initial_runtime_status(bool accessibility_granted, bool input_monitoring_granted);

// Accessibility granted, and whether the input hook is installed.
void publish_accessibility_status(RuntimeStatusSender& status, bool granted, bool hook_installed);
void publish_input_monitoring_status(RuntimeStatusSender& status, bool granted);

}  // namespace quilmet::agent_core::orchestrator
