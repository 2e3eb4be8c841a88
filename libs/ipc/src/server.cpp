/*
 * Accepts connections on a local socket and starts a task for an admitted peer.
 * register_local_listener() comes first and ties a duplicate of the listening descriptor to the
 * executor; serve_local_listener() then accepts on the original and waits on the duplicate. New
 * descriptors go to spawn_connection(), which checks the peer before building a request channel
 * over the socket. Cancelling the loop's wait or pause ends it.
 */
#include "quilmet/ipc/server.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <system_error>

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

// Takes over fd: a refused one is closed here, an admitted one goes to SocketStream.
void spawn_connection(const asio::any_io_executor& pool, int fd, AgentHandlerPtr handler,
                      const ServeOptions& options) {
    auto peer = runtime::peer_credentials(fd);
    // Unreadable credentials refuse the peer too. An admit_peer callback replaces the same-user
    // test and does not add to it.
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
    // Work on the strand does not overlap, even if the pool runs several threads.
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

Result<RegisteredListener, IoError> register_local_listener(const asio::any_io_executor& executor,
                                                            LocalListener listener) {
    try {
        // Brings up the executor's I/O driver if nothing has yet, which can fail as well.
        asio::posix::stream_descriptor registered(executor);
        // A second descriptor for readiness waits; the listener keeps its own and the file.
        const int readiness = ::fcntl(listener.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (readiness < 0) return err(io_error_from_errno(errno));
        std::error_code ec;
        registered.assign(readiness, ec);
        // A failed assign() leaves the duplicate without an owner, so it is closed by hand; after
        // success, registered owns it.
        if (ec) {
            ::close(readiness);
            return err(io_error_from_errno(ec.value()));
        }
        return RegisteredListener{std::move(listener), std::move(registered)};
    } catch (const std::system_error& e) {
        return err(io_error_from_errno(e.code().value()));
    }
}

asio::awaitable<void> serve_local_listener(RegisteredListener listener, AgentHandlerPtr handler,
                                           ServeOptions options, asio::any_io_executor pool) {
    // This descriptor must be non-blocking, or accept4() would hold the thread instead of
    // reporting EAGAIN.
    const int listening = listener.listener.native_handle();
    // The error of the failed accepts since the last one logged; a success or another error ends it.
    std::optional<int> failing;
    for (;;) {
        const int fd = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            failing.reset();
            spawn_connection(pool, fd, handler, options);
            continue;
        }
        const int error = errno;
        std::error_code ec;
        // The token refers to ec, so both waits below report through it and cancellation arrives
        // as a value, not an exception.
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) {
            // An empty optional differs from an error number, so the first failure is logged. For
            // EMFILE, EMFILE, a successful accept and EMFILE, the first and last are logged; an
            // EAGAIN in between resets nothing.
            if (failing != error) {
                log::warn(options.target, "IPC accept failed", {log::Field("error", io_error_from_errno(error))});
                failing = error;
            }
            // Nothing frees descriptors or memory at once, and the waiting connection keeps the
            // listener readable.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                // Without this pause the wait below would return at once and the loop would spin.
                co_await options.clock->async_sleep_for(ACCEPT_EXHAUSTED_PAUSE, token);
                if (ec == asio::error::operation_aborted) co_return;
            }
        }
        co_await listener.readiness.async_wait(asio::posix::stream_descriptor::wait_read, token);
        if (ec == asio::error::operation_aborted) co_return;
    }
}

}  // namespace quilmet::ipc
