#pragma once
// The dispatch's reply shapes, shared by the method groups: an answer made at once, and a
// handler's response wrapped as the agent's reply.

#include <asio/awaitable.hpp>
#include <optional>
#include <utility>

#include "quilmet/ipc/agent.hpp"

namespace quilmet::agent::server::detail {

inline asio::awaitable<std::optional<ipc::AgentResponse>> ready(ipc::AgentResponse response) {
    co_return std::optional<ipc::AgentResponse>(std::move(response));
}

template <class Response>
asio::awaitable<std::optional<ipc::AgentResponse>> answer(asio::awaitable<Response> handler) {
    auto response = co_await std::move(handler);
    co_return std::optional<ipc::AgentResponse>(ipc::AgentResponse{std::move(response)});
}

}  // namespace quilmet::agent::server::detail
