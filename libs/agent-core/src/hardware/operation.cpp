/*
 * Resolves a hardware target to a concrete device, and gives nullopt when the resolution ends in
 * anything else.
 */
#include "quilmet/agent-core/hardware/operation.hpp"

namespace quilmet::agent_core::hardware {

std::optional<ResolvedDevice> locate_target_device(const HardwareTarget& target) {
    auto resolved = resolve_hardware_target(target);
    if (auto* device = std::get_if<ResolvedDevice>(&resolved)) return std::move(*device);
    return std::nullopt;
}

}  // namespace quilmet::agent_core::hardware
