#pragma once
// The agent's side of the service: the service object with the shared handles its method
// handlers use, the dispatch of one request to its method's handler, and the server task that
// sets up the agent socket and serves it for as long as the run time lives.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "quilmet/agent-core/event_monitor.hpp"
#include "quilmet/agent-core/hardware/context.hpp"
#include "quilmet/agent-core/orchestrator/action_ring.hpp"
#include "quilmet/agent-core/orchestrator/state.hpp"
#include "quilmet/agent-core/runtime/action.hpp"
#include "quilmet/agent-core/runtime/lifecycle.hpp"
#include "quilmet/agent/haptic_request.hpp"
#include "quilmet/agent/startup.hpp"
#include "quilmet/ipc/connection.hpp"
#include "quilmet/ipc/server.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::agent::server {

inline constexpr std::string_view kServerTarget = "quilmet_agent::server";

// The shared state the method handlers read and act on; copies share it.
struct ServerHandles {
    std::shared_ptr<agent_core::orchestrator::SharedOrchestratorState> context;
    agent_core::hardware::HardwareContext hardware;
    std::shared_ptr<agent_core::orchestrator::RuntimeStatusSender> status;
    std::shared_ptr<agent_core::EventMonitor> event_monitor;
    std::optional<agent_core::input_runtime::ButtonLifecycle> buttons;
    // Start, pair, cancel, the event queue and unpairing; none: those methods get no reply.
    std::shared_ptr<pairing::PairingCoordinator> pairing;
    // The action ring the overlay helper follows, where its haptic cues go, and what a chosen
    // slot's action runs with; no ring: the ring methods get no reply.
    std::shared_ptr<agent_core::orchestrator::ActionRingRuntime> ring;
    HapticRequestSender haptic_requests;
    std::optional<agent_core::input_runtime::ActionContext> actions;
    // Where `declare_client` tells the dormant lifecycle who is calling.
    std::optional<runtime::UnboundedSender<ipc::ClientKind>> client_declarations;
    // What `observe` waits on; null: the real clock.
    const runtime::Clock* clock = nullptr;
    // Whose config.toml `reload_config` reads and whose old launch agents it removes; each unset
    // part is the process's own.
    const core::config::Environment* environment = nullptr;
    const core::config::UserDatabase* users = nullptr;
    std::optional<core::config::BuildProfile> profile;
};

class AgentServer final : public ipc::AgentHandler {
  public:
    explicit AgentServer(ServerHandles handles) : handles_(std::move(handles)) {}

    asio::awaitable<std::optional<ipc::AgentResponse>> serve(ipc::RequestContext context,
                                                             ipc::AgentRequest request) override;
    asio::awaitable<std::optional<ipc::AgentResponse>> serve_in_span(log::Span span,
                                                                     ipc::RequestContext context,
                                                                     ipc::AgentRequest request) override;

    const ServerHandles& handles() const { return handles_; }

  private:
    ServerHandles handles_;
};

// The reply of one request from its method's handler, which logs inside the request's `span`;
// nothing (with one debug line) for a method whose handler has not landed yet.
asio::awaitable<std::optional<ipc::AgentResponse>> serve_agent_request(const AgentServer& server,
                                                                       log::Span span,
                                                                       const ipc::RequestContext& context,
                                                                       ipc::AgentRequest request);

struct ServerSetup {
    // The socket file's path; empty: the agent socket path of this user and profile.
    std::function<std::optional<std::filesystem::path>()> socket_path;
    ipc::ServeOptions serve;
    // Where connection and request tasks run; empty: the server task's own executor.
    asio::any_io_executor pool;
};

// Sets up the listener ("IPC server listening", or "could not bind IPC socket; IPC disabled" and
// the task ends) and accepts connections until the run time drops it.
asio::awaitable<void> run_ipc_server(std::shared_ptr<AgentServer> server, ServerSetup setup = {});

// The handles of the runtime being assembled, with the ports' clock and user files.
ServerHandles server_handles(const startup::InputRuntime& runtime, const startup::StartupPorts& ports);

// The start-up seam: builds the service object from the runtime being assembled and starts the
// server task, detached.
void spawn_rpc_server(const asio::any_io_executor& executor, startup::InputRuntime& runtime,
                      const startup::StartupPorts& ports);

}  // namespace quilmet::agent::server
