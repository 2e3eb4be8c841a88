#include "quilmet/agent/server.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "quilmet/core/config/paths.hpp"
#include "quilmet/ipc/local_socket.hpp"
#include "quilmet/runtime/task.hpp"

namespace quilmet::agent::server {

namespace {

asio::awaitable<std::optional<ipc::AgentResponse>> ready(ipc::AgentResponse response) {
    co_return std::optional<ipc::AgentResponse>(std::move(response));
}

}  // namespace

asio::awaitable<std::optional<ipc::AgentResponse>> AgentServer::serve(ipc::RequestContext context,
                                                                      ipc::AgentRequest request) {
    return serve_agent_request(*this, context, std::move(request));
}

asio::awaitable<std::optional<ipc::AgentResponse>> serve_agent_request(const AgentServer& server,
                                                                       const ipc::RequestContext&,
                                                                       ipc::AgentRequest request) {
    if (request.get_if<ipc::request::ProtocolVersion>())
        return ready(ipc::response::ProtocolVersion{ipc::AGENT_PROTOCOL_VERSION});
    if (const auto* declared = request.get_if<ipc::request::DeclareClient>()) {
        // A gone lifecycle drops the declaration; the client is answered all the same.
        if (const auto& sender = server.handles().client_declarations) {
            auto copy = *sender;
            (void)copy.send(declared->kind);
        }
        return ready(ipc::response::DeclareClient{});
    }
    log::debug(kServerTarget, fmt::format("no handler for {}", ipc::method_name(request)));
    return []() -> asio::awaitable<std::optional<ipc::AgentResponse>> { co_return std::nullopt; }();
}

asio::awaitable<void> run_ipc_server(std::shared_ptr<AgentServer> server, ServerSetup setup) {
    auto executor = co_await asio::this_coro::executor;
    asio::any_io_executor pool = setup.pool ? setup.pool : asio::any_io_executor(executor);
    auto fail = [](const ipc::IoError& error) {
        log::warn(kServerTarget, "could not bind IPC socket; IPC disabled", {log::Field("error", error)});
    };
    auto path = setup.socket_path ? setup.socket_path() : core::config::agent_socket_path();
    if (!path) {
        fail(
            ipc::IoError{ipc::IoErrorKind::Other, "could not resolve a home directory for the current user"});
        co_return;
    }
    if (path->has_parent_path()) {
        if (auto made = ipc::create_socket_directory(path->parent_path()); !made) {
            fail(made.error());
            co_return;
        }
    }
    auto name = ipc::local_socket_name(*path);
    if (!name) {
        fail(name.error());
        co_return;
    }
    auto listener = ipc::bind_local_listener(*name);
    if (!listener) {
        fail(listener.error());
        co_return;
    }
    log::info(kServerTarget, "IPC server listening");
    ipc::ServeOptions options = std::move(setup.serve);
    options.target = std::string(kServerTarget);
    co_await ipc::serve_local_listener(std::move(*listener), std::move(server), std::move(options), pool);
}

void spawn_rpc_server(const asio::any_io_executor& executor, startup::InputRuntime& runtime,
                      const startup::StartupPorts& ports) {
    ServerHandles handles;
    handles.context = runtime.context;
    handles.hardware = runtime.handles;
    handles.status = runtime.status;
    handles.event_monitor = runtime.event_monitor;
    if (runtime.buttons) handles.buttons = runtime.buttons->handle;
    handles.client_declarations = runtime.client_declaration_sender;
    ServerSetup setup;
    setup.serve.clock = ports.clock;
    if (ports.environment || ports.users || ports.profile) {
        const auto* environment = ports.environment;
        const auto* users = ports.users;
        auto profile = ports.profile;
        setup.socket_path = [environment, users, profile]() {
            return core::config::agent_socket_path(
                profile.value_or(core::config::build_profile()),
                environment ? *environment : core::config::process_environment(),
                users ? *users : core::config::system_user_database());
        };
    }
    (void)runtime::spawn_task(
        executor, run_ipc_server(std::make_shared<AgentServer>(std::move(handles)), std::move(setup)));
}

}  // namespace quilmet::agent::server
