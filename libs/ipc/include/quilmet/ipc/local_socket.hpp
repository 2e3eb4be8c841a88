#pragma once
// The local-socket layer of the agent socket: names built from a filesystem path, the listener
// (bound with a stale file replaced, owner-only, removed again when it goes), accepted and
// connected streams, all non-blocking and close-on-exec. The socket address holds at most 104
// bytes of path, the limit of the agent's own platform, whatever this system allows.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "quilmet/ipc/io_error.hpp"
#include "quilmet/ipc/request_channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::ipc {

inline constexpr std::size_t SUN_PATH_CAPACITY = 104;

// A local-socket name; always of the filesystem-path kind here.
struct LocalSocketName {
    std::string path;
    friend bool operator==(const LocalSocketName&, const LocalSocketName&) = default;
};

// "filesystem paths cannot contain interior nuls" for any zero byte, the last one included.
Result<LocalSocketName, IoError> local_socket_name(const std::filesystem::path& path);
// The agent socket's name, looked up afresh on every call; touches no file.
Result<LocalSocketName, IoError> agent_socket_name();

// An I/O error from an errno value: its kind and "{system text} (os error N)".
IoError io_error_from_errno(int error);

// Creates `dir` and its missing ancestors with mode 0700; an existing directory is left as it is.
Result<void, IoError> create_socket_directory(const std::filesystem::path& dir);

// A bound, listening socket; dropping it closes it and removes its socket file.
class LocalListener {
  public:
    LocalListener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    LocalListener(LocalListener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
    LocalListener& operator=(LocalListener&&) = delete;
    ~LocalListener();

    int native_handle() const { return fd_; }
    const std::string& path() const { return path_; }

  private:
    int fd_;
    std::string path_;
};

// Binds and listens (the system's largest backlog). When the address is in use the file there is
// removed and the bind made once more. The socket file is made owner-only before it listens.
Result<LocalListener, IoError> bind_local_listener(const LocalSocketName& name);

// Connects a blocking, close-on-exec stream socket to `name`; the descriptor is the caller's.
Result<int, IoError> connect_local_socket(const LocalSocketName& name);

// How long a connect that the listener cannot take yet (its backlog full) waits before it is
// made once more; the system tells no readiness for it.
inline constexpr std::chrono::milliseconds CONNECT_RETRY_PAUSE{10};

// Connects a non-blocking, close-on-exec stream socket to `name` without blocking the calling
// coroutine's thread: a connect in progress is waited for, one the listener cannot take yet is
// made again after CONNECT_RETRY_PAUSE on `clock`. No limit of its own; cancelling the coroutine
// drops the pending connect. The descriptor is the caller's.
asio::awaitable<Result<int, IoError>> async_connect_local_socket(LocalSocketName name, const runtime::Clock& clock);

// A connected socket as the connection's byte stream. Readiness waits run on `executor`, which
// must be the connection task's own (a strand).
class SocketStream final : public ByteStream {
  public:
    // Takes the descriptor (non-blocking from here on).
    SocketStream(const asio::any_io_executor& executor, int fd);
    ~SocketStream() override;

    std::optional<Result<std::size_t, IoError>> poll_read(std::span<std::uint8_t> into,
                                                          const WaiterPtr& waiter) override;
    std::optional<Result<std::size_t, IoError>> poll_write(std::span<const std::uint8_t> bytes,
                                                           const WaiterPtr& waiter) override;
    std::optional<Result<void, IoError>> poll_flush(const WaiterPtr&) override {
        return Result<void, IoError>();
    }

  private:
    struct Readiness;
    void await_ready(asio::local::stream_protocol::socket::wait_type type, const WaiterPtr& waiter);

    asio::local::stream_protocol::socket socket_;
    std::shared_ptr<Readiness> read_ready_;
    std::shared_ptr<Readiness> write_ready_;
};

}  // namespace quilmet::ipc
