/*
 * Holds the naming tables and the version comparison for the agent's RPC interface.
 */
#include "quilmet/ipc/protocol.hpp"

namespace quilmet::ipc {

namespace {
// A name's position is its method index, so index 4 gives Agent.set_dpi. Inserting a name in the
// middle shifts all later ones, and a list shorter than AGENT_METHOD_COUNT leaves empty names at
// the end.
constexpr std::array<std::string_view, AGENT_METHOD_COUNT> kMethodNames = {
    "Agent.protocol_version",
    "Agent.status",
    "Agent.inventory",
    "Agent.reload_config",
    "Agent.set_dpi",
    "Agent.set_lighting",
    "Agent.set_smartshift",
    "Agent.read_dpi",
    "Agent.read_smartshift",
    "Agent.request_accessibility_prompt",
    "Agent.start_pairing",
    "Agent.pair_device",
    "Agent.cancel_pairing",
    "Agent.next_pairing",
    "Agent.snapshot",
    "Agent.poll_event_monitor",
    "Agent.set_light",
    "Agent.set_light_manual_power",
    "Agent.next_action_ring",
    "Agent.action_ring_hover",
    "Agent.action_ring_activate",
    "Agent.action_ring_cancel",
    "Agent.identity",
    "Agent.observe",
    "Agent.observe_action_ring",
    "Agent.declare_client",
    "Agent.read_wheel",
    "Agent.read_backlight",
    "Agent.read_fn_lock",
    "Agent.set_fn_lock",
    "Agent.unpair_device",
};
}  // namespace

// An index past the table gives an empty view instead of reading out of bounds.
std::string_view method_name(std::uint32_t method_index) {
    return method_index < kMethodNames.size() ? kMethodNames[method_index] : std::string_view{};
}

// Older and newer describe the agent relative to this build; no value means the versions are
// equal.
std::optional<ProtocolMismatch> protocol_mismatch(std::uint32_t agent_version) {
    if (agent_version < AGENT_PROTOCOL_VERSION) return ProtocolMismatch::older(agent_version);
    if (agent_version > AGENT_PROTOCOL_VERSION) return ProtocolMismatch::newer(agent_version);
    return std::nullopt;
}

std::string_view client_kind_name(ClientKind kind) {
    switch (kind) {
        case ClientKind::Gui: return "Gui";
        case ClientKind::Cli: return "Cli";
        case ClientKind::Overlay: return "Overlay";
    }
    // Covers a number that matches no enumerator.
    return "Gui";
}

}  // namespace quilmet::ipc
