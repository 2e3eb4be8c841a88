#pragma once
// The overlay helper's side of the action ring: wait for the ring to open, change or close,
// report the slot under the pointer, choose a slot (its action runs in the agent), or dismiss the
// ring. Hovering another slot and choosing one ask the ring haptic task for a cue.

#include <asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "quilmet/agent/server.hpp"
#include "quilmet/ipc/agent.hpp"

namespace quilmet::agent::server {

// The longest wait of observe_action_ring.
inline constexpr std::chrono::seconds kObserveRingWait{20};

ipc::response::NextActionRing handle_next_action_ring();
ipc::response::ActionRingHover handle_action_ring_hover(const ServerHandles& handles,
                                                        const ipc::request::ActionRingHover& request);
// Answers once the chosen slot's action has been carried out or dispatched.
asio::awaitable<ipc::response::ActionRingActivate> handle_action_ring_activate(
    ServerHandles handles, ipc::request::ActionRingActivate request);
ipc::response::ActionRingCancel handle_action_ring_cancel(const ServerHandles& handles,
                                                          const ipc::request::ActionRingCancel& request);
// At once when `number` is not the published generation, else on the next publication or after
// 20 s.
asio::awaitable<ipc::response::ObserveActionRing> handle_observe_action_ring(
    ServerHandles handles, ipc::request::ObserveActionRing request);

// The reply of a ring method; nothing for the other methods, or without a ring runtime.
std::optional<asio::awaitable<std::optional<ipc::AgentResponse>>> ring_method(
    const ServerHandles& handles, const ipc::AgentRequest& request);

}  // namespace quilmet::agent::server
