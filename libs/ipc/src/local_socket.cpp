/*
 * Names, creates, connects and polls Unix domain stream sockets. A path is checked and becomes a
 * LocalSocketName, which socket_address turns into the kernel's form for both binding and
 * connecting. New descriptors sit in an Fd guard until a listener, a socket or the caller takes
 * them over, so early returns close them. Once connected, SocketStream tries recv or send directly
 * and arms a readiness wait when the call would block; its polls must run on the socket's
 * executor, since the readiness state has no lock.
 */
#include "quilmet/ipc/local_socket.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstring>
#include <system_error>

#include "quilmet/core/config.hpp"
#include "quilmet/core/config/paths.hpp"

namespace quilmet::ipc {

namespace {

// The length travels with the address because bind and connect need the number of bytes in use,
// not the size of sockaddr_un.
struct SocketAddress {
    sockaddr_un addr{};
    socklen_t length = 0;
};

// At most SUN_PATH_CAPACITY bytes of path; exactly that many are stored without a terminator.
Result<SocketAddress, IoError> socket_address(const LocalSocketName& name) {
    // The kernel stops at the first nul in a filesystem socket path, so an interior one would
    // silently name a different file. On Linux a leading nul would select the abstract namespace
    // instead.
    if (name.path.find('\0') != std::string::npos)
        return err(IoError{IoErrorKind::InvalidInput,
                           "interior nul bytes are not allowed inside Unix domain socket names"});
    if (name.path.size() > SUN_PATH_CAPACITY)
        return err(IoError{IoErrorKind::InvalidInput,
                           "local socket name length exceeds capacity of sun_path of sockaddr_un"});
    SocketAddress a;
    a.addr.sun_family = AF_UNIX;
    std::memcpy(a.addr.sun_path, name.path.data(), name.path.size());
    // Counts the path bytes without a terminator. Where sun_path starts at offset 2, as on Linux,
    // a 20-byte path gives a length of 22.
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.path.size());
    return a;
}

// Sole owner of a descriptor; copying is deleted because two owners would close the same number
// twice.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Leaves -1 behind, which the destructor skips, so closing becomes the receiver's duty.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace

// Derives the kind and the message from the same number. Callers pass errno at once or from a
// saved copy, since a later system call may overwrite it.
IoError io_error_from_errno(int error) {
    return IoError{io_error_kind_from_error_code(std::error_code(error, std::system_category())),
                   core::config::IoError::from_errno(error).message};
}

Result<LocalSocketName, IoError> local_socket_name(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    if (bytes.find('\0') != std::string::npos)
        return err(IoError{IoErrorKind::InvalidInput, "filesystem paths cannot contain interior nuls"});
    return LocalSocketName{bytes};
}

Result<LocalSocketName, IoError> agent_socket_name() {
    auto path = core::config::agent_socket_path();
    if (!path)
        return err(IoError{IoErrorKind::Other, "could not resolve a home directory for the current user"});
    return local_socket_name(*path);
}

// Creates missing parents first, by recursion. If only /a exists, a call for /a/b/c recurses to
// /a/b and then /a, returns from the existing /a, and makes /a/b and then /a/b/c. Directories that
// already exist keep their mode.
Result<void, IoError> create_socket_directory(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is accepted as one.
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return err(io_error_from_errno(ENOTDIR));
    }
    if (errno != ENOENT) return err(io_error_from_errno(errno));
    // The root is its own parent, so the comparison keeps the recursion from running forever
    // there.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto made = create_socket_directory(dir.parent_path()); !made) return made;
    }
    // EEXIST counts as success because another process may create the directory after the stat. A
    // path with a trailing slash gets here too: its parent names the same directory and has just
    // been made.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(io_error_from_errno(errno));
    return {};
}

LocalListener::~LocalListener() {
    // A negative descriptor means nothing is owned, so the socket file is left alone as well.
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(path_.c_str());  // errors ignored: the file may be gone already
}

Result<LocalListener, IoError> bind_local_listener(const LocalSocketName& name) {
    auto address = socket_address(name);
    if (!address) return err(std::move(address).error());
    // A socket file left behind makes bind fail with EADDRINUSE even when nobody listens. The
    // first such failure removes the file and tries again; a second one is returned to the caller.
    for (int attempt = 0;; ++attempt) {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return err(io_error_from_errno(errno));
        if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->length) != 0) {
            // Saved because the unlink below can overwrite errno.
            const int error = errno;
            if (error == EADDRINUSE && attempt == 0) {
                // ENOENT means the file vanished in the meantime, which is the result wanted.
                if (::unlink(name.path.c_str()) != 0 && errno != ENOENT)
                    return err(io_error_from_errno(errno));
                // Leaving the iteration destroys fd, so the failed socket is closed before a new
                // one is opened.
                continue;
            }
            return err(io_error_from_errno(error));
        }
        // From here the file is ours: the listener removes it on every path.
        LocalListener listener(fd.release(), name.path);
        // The mode is narrowed before listen, because a connect is refused until then and no
        // client can get in under the mode bind gave the file. On failure the error is built from
        // errno before the listener's destructor runs close and unlink.
        if (::chmod(name.path.c_str(), 0600) != 0) return err(io_error_from_errno(errno));
        if (::listen(listener.native_handle(), SOMAXCONN) != 0) return err(io_error_from_errno(errno));
        return listener;
    }
}

// Blocks until the connect finishes. On success the caller owns the returned descriptor and must
// close it.
Result<int, IoError> connect_local_socket(const LocalSocketName& name) {
    auto address = socket_address(name);
    if (!address) return err(std::move(address).error());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return err(io_error_from_errno(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->length) != 0)
        return err(io_error_from_errno(errno));
    return fd.release();
}

// The name is taken by value so that it survives suspension, while clock is a reference and must
// outlive the coroutine. The descriptor handed back is non-blocking, unlike the one from
// connect_local_socket.
asio::awaitable<Result<int, IoError>> async_connect_local_socket(LocalSocketName name, const runtime::Clock& clock) {
    auto address = socket_address(name);
    if (!address) co_return err(std::move(address).error());
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) co_return err(io_error_from_errno(errno));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->length) == 0)
            co_return fd.release();
        const int error = errno;
        std::error_code ec;
        // With this token a failed wait sets ec instead of throwing, so ec must be tested after
        // each co_await that uses it.
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        if (error == EAGAIN) {
            // A full backlog: nothing on this socket tells when there is room, so ask again later.
            co_await clock.async_sleep_for(CONNECT_RETRY_PAUSE, token);
            if (ec) co_return err(io_error_from_errno(ECANCELED));
            continue;
        }
        // An interrupted connect carries on in the background, so EINTR is waited out just like
        // EINPROGRESS.
        if (error != EINPROGRESS && error != EINTR) co_return err(io_error_from_errno(error));
        // The socket turns writable once the connect has been taken or refused. It owns the
        // descriptor while it waits, so a dropped wait closes it once.
        asio::local::stream_protocol::socket waiting(executor);
        // fd keeps ownership until assign has succeeded; releasing it earlier would leak the
        // descriptor on failure.
        waiting.assign(asio::local::stream_protocol(), fd.get(), ec);
        if (ec) co_return err(io_error_from_errno(ec.value()));
        fd.release();
        co_await waiting.async_wait(asio::socket_base::wait_write, token);
        if (ec) co_return err(io_error_from_errno(ec.value()));
        // Writable means finished, not successful. SO_ERROR holds the result of the connect: 0 for
        // success, otherwise an errno number.
        int outcome = 0;
        socklen_t length = sizeof(outcome);
        if (::getsockopt(waiting.native_handle(), SOL_SOCKET, SO_ERROR, &outcome, &length) != 0)
            co_return err(io_error_from_errno(errno));
        if (outcome != 0) co_return err(io_error_from_errno(outcome));
        std::error_code released;
        const int connected = waiting.release(released);
        if (released) co_return err(io_error_from_errno(released.value()));
        co_return connected;
    }
}

// --- the connection's stream -----------------------------------------------------------------

// One direction's readiness: one wait on the socket at a time, waking whoever polled last.
struct SocketStream::Readiness {
    // True from the start of a wait until its handler runs; polls made meanwhile replace the
    // target without starting a second wait.
    bool waiting = false;
    WaiterPtr target;
};

// Takes ownership of fd even on failure: if assign fails, fd is closed here and socket_ stays
// closed, so later polls answer EBADF.
SocketStream::SocketStream(const asio::any_io_executor& executor, int fd)
    : socket_(executor),
      read_ready_(std::make_shared<Readiness>()),
      write_ready_(std::make_shared<Readiness>()) {
    std::error_code ec;
    socket_.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    // The polls call recv and send directly and rely on EAGAIN; on a blocking descriptor they
    // would stall the executor.
    socket_.non_blocking(true, ec);
}

// Closing cancels a pending wait. Its handler may run after this object is gone, which works
// because it holds the shared Readiness and not the stream.
SocketStream::~SocketStream() {
    std::error_code ec;
    socket_.close(ec);
}

void SocketStream::await_ready(asio::local::stream_protocol::socket::wait_type type,
                               const WaiterPtr& waiter) {
    auto& ready = type == asio::local::stream_protocol::socket::wait_read ? read_ready_ : write_ready_;
    ready->target = waiter;
    // A null waiter clears the target, so a wait already under way ends without waking anyone.
    if (ready->waiting || !waiter) return;
    ready->waiting = true;
    // The handler runs on the socket's executor, the connection's strand, like every poll.
    socket_.async_wait(type, [state = ready](std::error_code) {
        // Cleared before wake, so a poll made from inside wake can start a new wait. The error
        // code is ignored because the woken side polls again and gets the real error from recv or
        // send.
        state->waiting = false;
        if (auto target = std::move(state->target)) target->wake();
    });
}

// An empty optional means pending, with waiter to be woken later. A count of 0 for a non-empty
// buffer means the peer has finished sending.
std::optional<Result<std::size_t, IoError>> SocketStream::poll_read(std::span<std::uint8_t> into,
                                                                    const WaiterPtr& waiter) {
    if (!socket_.is_open()) return Result<std::size_t, IoError>(err(io_error_from_errno(EBADF)));
    for (;;) {
        const ssize_t n = ::recv(socket_.native_handle(), into.data(), into.size(), 0);
        if (n >= 0) return Result<std::size_t, IoError>(static_cast<std::size_t>(n));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            await_ready(asio::local::stream_protocol::socket::wait_read, waiter);
            return std::nullopt;
        }
        return Result<std::size_t, IoError>(err(io_error_from_errno(errno)));
    }
}

// May accept fewer bytes than offered; the caller must send the remainder in another poll.
std::optional<Result<std::size_t, IoError>> SocketStream::poll_write(std::span<const std::uint8_t> bytes,
                                                                     const WaiterPtr& waiter) {
    if (!socket_.is_open()) return Result<std::size_t, IoError>(err(io_error_from_errno(EBADF)));
    for (;;) {
        // MSG_NOSIGNAL: a peer that went away is an error here, never a SIGPIPE.
        const ssize_t n = ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n >= 0) return Result<std::size_t, IoError>(static_cast<std::size_t>(n));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            await_ready(asio::local::stream_protocol::socket::wait_write, waiter);
            return std::nullopt;
        }
        return Result<std::size_t, IoError>(err(io_error_from_errno(errno)));
    }
}

}  // namespace quilmet::ipc
