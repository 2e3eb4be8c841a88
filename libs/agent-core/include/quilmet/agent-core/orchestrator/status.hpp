#pragma once
// The status part of the published runtime status: its first value, and the permission
// publishers. Each publisher compares first; only a real change bumps the generation and wakes
// the readers.

#include <optional>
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

// Field-wise, as a client could tell them apart: a failure compares its text only for Hid and
// Register and its code only for a receiver-reported one.
bool same_pairing_status(const std::optional<ipc::PairingStatus>& a,
                         const std::optional<ipc::PairingStatus>& b);
// Stores the pairing status when it differs from the published one.
void publish_pairing_status_if_changed(RuntimeStatusSender& status,
                                       std::optional<ipc::PairingStatus> pairing);

}  // namespace quilmet::agent_core::orchestrator
