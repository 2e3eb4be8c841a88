#pragma once
// Serving a listening agent socket: the accept loop and the start of each connection's task.
// Every accepted connection's peer must be this user (its effective uid) unless the options say
// otherwise; any other peer is closed before anything is read.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "quilmet/ipc/connection.hpp"
#include "quilmet/ipc/local_socket.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/peer_credentials.hpp"

namespace quilmet::ipc {

struct ServeOptions {
    const runtime::Clock* clock = &runtime::real_clock();
    std::string target = "quilmet_ipc::server";
    // Whether a connected peer may be served; empty: only this process's effective uid.
    std::function<bool(const runtime::PeerCredentials&)> admit_peer;
    std::function<std::uint64_t()> random_span_id;  // empty: a process-wide random source
    std::size_t response_capacity = RESPONSE_QUEUE_CAPACITY;
};

// Starts the task of one accepted connection on a strand of `pool`, detached; takes `fd`.
void spawn_connection(const asio::any_io_executor& pool, int fd, AgentHandlerPtr handler,
                      const ServeOptions& options);

// Accepts connections on the calling coroutine's executor for as long as it lives, with
// "IPC accept failed" for each failed accept and no pause; connection and request tasks run on
// `pool`. Dropping it drops the listener, which removes the socket file.
asio::awaitable<void> serve_local_listener(LocalListener listener, AgentHandlerPtr handler,
                                           ServeOptions options, asio::any_io_executor pool);

}  // namespace quilmet::ipc
