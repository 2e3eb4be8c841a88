/*
 * Routes the agent's IPC requests to their handlers and runs the listener that receives them.
 * spawn_rpc_server copies what the handlers need out of the input runtime into an AgentServer and
 * starts run_ipc_server, which binds the socket and serves it. AgentServer passes each request to
 * serve_agent_request, which answers the protocol version and client declarations itself, then
 * tries the state, device and ring tables in that order. The first table to return an awaitable
 * gets the request.
 */
#include "quilmet/agent/server.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "method_reply.hpp"
#include "quilmet/agent/device_methods.hpp"
#include "quilmet/agent/pairing.hpp"
#include "quilmet/agent/ring_methods.hpp"
#include "quilmet/agent/state_methods.hpp"
#include "quilmet/core/config/paths.hpp"
#include "quilmet/ipc/local_socket.hpp"
#include "quilmet/runtime/task.hpp"

namespace quilmet::agent::server {

namespace {


using detail::answer;
using detail::ready;

// Holds the coordinator by shared_ptr and the request by value, so both stay valid while the
// coroutine is suspended.
asio::awaitable<rs::StartPairing> serve_start_pairing(
    std::shared_ptr<pairing::PairingCoordinator> coordinator, rq::StartPairing request) {
    // Each awaited result is named first: g++ 12 destroys a temporary inside a co_await twice.
    auto started = co_await pairing::start_pairing(std::move(coordinator), std::move(request.selector.text));
    co_return rs::StartPairing{std::move(started)};
}

asio::awaitable<rs::NextPairing> serve_next_pairing(
    std::shared_ptr<pairing::PairingCoordinator> coordinator) {
    auto event = co_await pairing::next_pairing(std::move(coordinator));
    co_return rs::NextPairing{std::move(event)};
}

asio::awaitable<rs::UnpairDevice> serve_unpair_device(
    std::shared_ptr<pairing::PairingCoordinator> coordinator, rq::UnpairDevice request) {
    auto unpaired = co_await pairing::unpair_device(std::move(coordinator), std::move(request.route));
    co_return rs::UnpairDevice{std::move(unpaired)};
}

// The device, light and pairing methods; nothing for the others.
std::optional<asio::awaitable<std::optional<ipc::AgentResponse>>> device_method(
    const ServerHandles& h, const ipc::AgentRequest& request) {
    if (const auto* r = request.get_if<rq::SetDpi>()) return answer(handle_set_dpi(h, *r));
    if (const auto* r = request.get_if<rq::SetLighting>()) return answer(handle_set_lighting(h, *r));
    if (const auto* r = request.get_if<rq::SetSmartshift>()) return answer(handle_set_smartshift(h, *r));
    if (const auto* r = request.get_if<rq::ReadDpi>()) return answer(handle_read_dpi(h, *r));
    if (const auto* r = request.get_if<rq::ReadSmartshift>()) return answer(handle_read_smartshift(h, *r));
    if (const auto* r = request.get_if<rq::SetLight>()) return answer(handle_set_light(h, *r));
    if (const auto* r = request.get_if<rq::SetLightManualPower>())
        return answer(handle_set_light_manual_power(h, *r));
    if (const auto* r = request.get_if<rq::ReadWheel>()) return answer(handle_read_wheel(h, *r));
    if (const auto* r = request.get_if<rq::ReadBacklight>()) return answer(handle_read_backlight(h, *r));
    if (const auto* r = request.get_if<rq::ReadFnLock>()) return answer(handle_read_fn_lock(h, *r));
    if (const auto* r = request.get_if<rq::SetFnLock>()) return answer(handle_set_fn_lock(h, *r));
    // The hardware methods above work without a coordinator. Without one, a pairing request is
    // declined here like an unknown method and passes on to the next table.
    if (!h.pairing) return std::nullopt;
    if (const auto* r = request.get_if<rq::StartPairing>()) return answer(serve_start_pairing(h.pairing, *r));
    // Pairing a device and cancelling are plain calls that finish before this function returns, so
    // a reference to the coordinator is enough; the coroutines around them take the shared_ptr.
    if (const auto* r = request.get_if<rq::PairDevice>()) {
        return ready(rs::PairDevice{pairing::pair_device(*h.pairing, r->address)});
    }
    if (request.get_if<rq::CancelPairing>())
        return ready(rs::CancelPairing{pairing::cancel_pairing(*h.pairing)});
    if (request.get_if<rq::NextPairing>()) return answer(serve_next_pairing(h.pairing));
    if (const auto* r = request.get_if<rq::UnpairDevice>()) return answer(serve_unpair_device(h.pairing, *r));
    return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<ipc::AgentResponse>> AgentServer::serve(ipc::RequestContext context,
                                                                      ipc::AgentRequest request) {
    return serve_agent_request(*this, log::Span{}, context, std::move(request));
}

asio::awaitable<std::optional<ipc::AgentResponse>> AgentServer::serve_in_span(log::Span span,
                                                                              ipc::RequestContext context,
                                                                              ipc::AgentRequest request) {
    return serve_agent_request(*this, span, context, std::move(request));
}

// An ordinary function rather than a coroutine: routing is done during the call, and `request` is
// gone when the returned awaitable runs. A handler that suspends must therefore own its copy of
// the request, as the ring coroutines do by taking theirs by value.
asio::awaitable<std::optional<ipc::AgentResponse>> serve_agent_request(const AgentServer& server,
                                                                       log::Span span,
                                                                       const ipc::RequestContext&,
                                                                       ipc::AgentRequest request) {
    if (request.get_if<ipc::request::ProtocolVersion>())
        return ready(ipc::response::ProtocolVersion{ipc::AGENT_PROTOCOL_VERSION});
    if (const auto* declared = request.get_if<ipc::request::DeclareClient>()) {
        // A gone lifecycle drops the declaration; the client is answered all the same.
        if (const auto& sender = server.handles().client_declarations) {
            // The handles are reached through a const server, so the send goes through a local
            // copy of the sender.
            auto copy = *sender;
            (void)copy.send(declared->kind);
        }
        return ready(ipc::response::DeclareClient{});
    }
    if (auto handler = state_method(server.handles(), request)) return std::move(*handler);
    if (auto handler = device_method(server.handles(), request)) return std::move(*handler);
    if (auto handler = ring_method(server.handles(), request)) return std::move(*handler);
    log::debug(span, kServerTarget, fmt::format("no handler for {}", ipc::method_name(request)));
    // The closure is a temporary that is gone before the coroutine body runs, which is harmless
    // only because it captures nothing; a capture would dangle.
    return []() -> asio::awaitable<std::optional<ipc::AgentResponse>> { co_return std::nullopt; }();
}

// Goes from path to directory, name, bound listener and registered listener, each step needing the
// one before. A failure at any step is logged and ends this coroutine without an error for the
// caller, so the rest of the agent carries on without IPC.
asio::awaitable<void> run_ipc_server(std::shared_ptr<AgentServer> server, ServerSetup setup) {
    auto executor = co_await asio::this_coro::executor;
    // Without a pool in the setup, the executor this coroutine runs on serves as the pool too.
    asio::any_io_executor pool = setup.pool ? setup.pool : asio::any_io_executor(executor);
    // Only logs; each caller has to co_return by itself.
    auto fail = [](const ipc::IoError& error) {
        log::warn(kServerTarget, "could not bind IPC socket; IPC disabled", {log::Field("error", error)});
    };
    auto path = setup.socket_path ? setup.socket_path() : core::config::agent_socket_path();
    if (!path) {
        fail(
            ipc::IoError{ipc::IoErrorKind::Other, "could not resolve a home directory for the current user"});
        co_return;
    }
    // The socket's directory has to exist before the bind. A bare file name has no parent, so
    // there is nothing to create for it.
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
    auto registered = ipc::register_local_listener(executor, std::move(*listener));
    if (!registered) {
        fail(registered.error());
        co_return;
    }
    log::info(kServerTarget, "IPC server listening");
    ipc::ServeOptions options = std::move(setup.serve);
    // Replaces any target given in the setup, while the other serve options, such as the clock
    // from spawn_rpc_server, pass through as they are.
    options.target = std::string(kServerTarget);
    co_await ipc::serve_local_listener(std::move(*registered), std::move(server), std::move(options), pool);
}

// Takes a snapshot, so fields set on the runtime afterwards do not reach the server. It also has
// to run while client_declaration_sender is still set, because start_input_runtime clears that
// right after the rpc_server step.
ServerHandles server_handles(const startup::InputRuntime& runtime, const startup::StartupPorts& ports) {
    ServerHandles handles;
    handles.context = runtime.context;
    handles.hardware = runtime.handles;
    handles.status = runtime.status;
    handles.event_monitor = runtime.event_monitor;
    // Copies the handle only; the runtime goes on owning the worker and its thread.
    if (runtime.buttons) handles.buttons = runtime.buttons->handle;
    handles.client_declarations = runtime.client_declaration_sender;
    handles.pairing = runtime.pairing;
    handles.ring = runtime.ring;
    handles.haptic_requests = runtime.haptic_requests;
    handles.actions = runtime.actions;
    handles.clock = ports.clock;
    handles.environment = ports.environment;
    handles.users = ports.users;
    handles.profile = ports.profile;
    return handles;
}

void spawn_rpc_server(const asio::any_io_executor& executor, startup::InputRuntime& runtime,
                      const startup::StartupPorts& ports) {
    // The handles are built now and moved into the server, so the spawned task holds no reference
    // to the runtime, which its owner moves away later.
    ServerHandles handles = server_handles(runtime, ports);
    ServerSetup setup;
    setup.serve.clock = ports.clock;
    // One override is enough to install this resolver, and the others fall back separately. With
    // only a profile given, the path comes from that profile, the process environment and the
    // system user database.
    if (ports.environment || ports.users || ports.profile) {
        const auto* environment = ports.environment;
        const auto* users = ports.users;
        auto profile = ports.profile;
        // Captures the environment and user database as plain pointers, so both must live until
        // run_ipc_server calls this.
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
