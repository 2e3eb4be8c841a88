#pragma once
// Serving a listening agent socket: the accept loop and the start of each connection's task.
// Every accepted connection's peer must be this user (its effective uid) unless the options say
// otherwise; any other peer is closed before anything is read.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "quilmet/ipc/connection.hpp"
#include "quilmet/ipc/local_socket.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/peer_credentials.hpp"

namespace quilmet::ipc {

// The pause after an accept that found the process or the system out of descriptors or memory:
// the listener stays readable while connections wait, so without it the loop would spin.
inline constexpr std::chrono::milliseconds ACCEPT_EXHAUSTED_PAUSE{250};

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

// A listener registered for readiness waits with the I/O driver of one executor.
struct RegisteredListener {
    LocalListener listener;
    asio::posix::stream_descriptor readiness;
};

// Registers the listener with `executor`, which must be the one its accept loop runs on. On a
// failure the listener is dropped, which removes the socket file.
Result<RegisteredListener, IoError> register_local_listener(const asio::any_io_executor& executor,
                                                            LocalListener listener);

// Accepts connections for as long as it lives; connection and request tasks run on `pool`. A
// failed accept logs "IPC accept failed" once for a run of the same error (until an accept
// succeeds or the error changes), then waits for the listener again, after
// ACCEPT_EXHAUSTED_PAUSE on the options' clock when descriptors or memory ran out. Dropping it
// drops the listener, which removes the socket file.
asio::awaitable<void> serve_local_listener(RegisteredListener listener, AgentHandlerPtr handler,
                                           ServeOptions options, asio::any_io_executor pool);

}  // namespace quilmet::ipc
