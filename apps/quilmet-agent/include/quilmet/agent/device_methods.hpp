#pragma once
// The handlers of the methods that read or change one device's settings (each inside the device
// operation frame, with the method's operation code for a time-out) and of the light methods,
// which bring their own leases and deadlines. Every failure is the reply's CoreError; nothing
// here logs a failure.

#include <asio/awaitable.hpp>

#include "quilmet/agent-core/orchestrator/state.hpp"
#include "quilmet/agent/server.hpp"
#include "quilmet/ipc/agent.hpp"

namespace quilmet::agent::server {

namespace rq = ipc::request;
namespace rs = ipc::response;

asio::awaitable<rs::SetDpi> handle_set_dpi(ServerHandles handles, rq::SetDpi request);
asio::awaitable<rs::ReadDpi> handle_read_dpi(ServerHandles handles, rq::ReadDpi request);
asio::awaitable<rs::ReadSmartshift> handle_read_smartshift(ServerHandles handles, rq::ReadSmartshift request);
asio::awaitable<rs::SetSmartshift> handle_set_smartshift(ServerHandles handles, rq::SetSmartshift request);
asio::awaitable<rs::ReadWheel> handle_read_wheel(ServerHandles handles, rq::ReadWheel request);
asio::awaitable<rs::ReadBacklight> handle_read_backlight(ServerHandles handles, rq::ReadBacklight request);
asio::awaitable<rs::ReadFnLock> handle_read_fn_lock(ServerHandles handles, rq::ReadFnLock request);
// Takes the device's write generation before the frame, so that of two calls only the newest
// writes; a superseded call answers the state it reads from the device.
asio::awaitable<rs::SetFnLock> handle_set_fn_lock(ServerHandles handles, rq::SetFnLock request);

// Waits at most 5 s for the lighting worker; past them the worker runs on and its outcome is
// dropped.
asio::awaitable<rs::SetLighting> handle_set_lighting(ServerHandles handles, rq::SetLighting request);
asio::awaitable<rs::SetLight> handle_set_light(ServerHandles handles, rq::SetLight request);
// The power command, then (only when it worked) the override recorded under the state's lock.
asio::awaitable<rs::SetLightManualPower> handle_set_light_manual_power(ServerHandles handles,
                                                                       rq::SetLightManualPower request);

// The manual power of the light entry whose route is `route`; false (nothing recorded) when no
// listed light has that route.
bool record_manual_light_power(agent_core::orchestrator::OrchestratorState& state,
                               const core::hid::DeviceRoute& route, bool on);

}  // namespace quilmet::agent::server
