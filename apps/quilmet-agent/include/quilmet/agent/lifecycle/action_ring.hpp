#pragma once
// A control bound to the action ring asks for it on the ring trigger channel; the armed session's
// loop hands each request here. A request toggles the ring: an open ring closes, otherwise a ring
// opens for the device with its ring settings and the focused application's layout, and is
// published for the overlay helper and the RPC clients.

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "quilmet/agent-core/orchestrator/action_ring.hpp"
#include "quilmet/agent-core/orchestrator/state.hpp"
#include "quilmet/agent/haptic_request.hpp"

namespace quilmet::agent::startup {
struct InputRuntime;
}  // namespace quilmet::agent::startup

namespace quilmet::agent::lifecycle {

// The input runtime's handles a ring request uses.
struct RingHandles {
    std::shared_ptr<agent_core::orchestrator::ActionRingRuntime> ring;
    // Where a ring with a haptic device leaves that device for the firmware haptic check, which
    // the ring's first cue then runs.
    std::shared_ptr<PendingHapticCheck> pending_haptic_check;
};
RingHandles ring_handles(const startup::InputRuntime& runtime);

// `device_key`: the configuration key of the device the request came from; none: the selected
// device. Never fails; a request that cannot open a ring does nothing.
asio::awaitable<void> open_action_ring(
    std::optional<std::string> device_key,
    std::shared_ptr<agent_core::orchestrator::SharedOrchestratorState> orchestrator, RingHandles handles);

}  // namespace quilmet::agent::lifecycle
