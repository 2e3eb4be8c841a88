#include "quilmet/ipc/server.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "quilmet/runtime/task.hpp"

namespace quilmet::ipc {

namespace {

bool same_user(const runtime::PeerCredentials& peer) {
    return peer.uid == ::geteuid();
}

asio::awaitable<void> connection_task(std::unique_ptr<Connection> connection, AgentHandlerPtr handler,
                                      asio::any_io_executor pool) {
    co_await drive_connection(std::move(connection), std::move(handler), std::move(pool));
}

}  // namespace

void spawn_connection(const asio::any_io_executor& pool, int fd, AgentHandlerPtr handler,
                      const ServeOptions& options) {
    auto peer = runtime::peer_credentials(fd);
    const bool admitted = peer && (options.admit_peer ? options.admit_peer(*peer) : same_user(*peer));
    if (!admitted) {
        if (peer) {
            log::warn(options.target, "IPC peer refused: not this user",
                      {log::Field("uid", peer->uid), log::Field("pid", peer->pid)});
        } else {
            log::warn(options.target, "IPC peer refused: not this user",
                      {log::Field("error", io_error_from_errno(peer.error().value()))});
        }
        ::close(fd);
        return;
    }
    asio::any_io_executor strand = asio::make_strand(pool);
    RequestChannelOptions channel_options;
    channel_options.clock = options.clock;
    channel_options.random_span_id = options.random_span_id;
    channel_options.target = options.target;
    auto connection = std::make_unique<Connection>(
        RequestChannel(std::make_unique<SocketStream>(strand, fd), std::move(channel_options)),
        options.response_capacity);
    (void)runtime::spawn_task(strand, connection_task(std::move(connection), std::move(handler), pool));
}

asio::awaitable<void> serve_local_listener(LocalListener listener, AgentHandlerPtr handler,
                                           ServeOptions options, asio::any_io_executor pool) {
    auto executor = co_await asio::this_coro::executor;
    // A second descriptor for readiness waits; the listener keeps its own and the file.
    asio::posix::stream_descriptor readiness(executor, ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0));
    for (;;) {
        const int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            spawn_connection(pool, fd, handler, options);
            continue;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
            std::error_code ec;
            auto token = asio::redirect_error(asio::use_awaitable, ec);
            co_await readiness.async_wait(asio::posix::stream_descriptor::wait_read, token);
            if (ec == asio::error::operation_aborted) co_return;
            continue;
        }
        log::warn(options.target, "IPC accept failed", {log::Field("error", io_error_from_errno(error))});
    }
}

}  // namespace quilmet::ipc
