/*
 * Sets up a Unix socket that never accepts and fills its queue with connections, so that a further
 * client finds it full. stalled_ is set to true only when a connect fails with EAGAIN after at
 * least one went through; other failures end the constructor early. close releases the sockets and
 * the path.
 */
#include "quilmet/testing/stalled_listener.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace quilmet::testing {

StalledListener::StalledListener(std::filesystem::path path) : path_(std::move(path)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path_.string();
    // The terminating zero must fit too: with a sun_path of 108 bytes, 107 characters are the most
    // accepted.
    if (text.size() >= sizeof(addr.sun_path)) return;
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return;
    // The smallest backlog, so that a few connections fill it.
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener_, 0) != 0)
        return;
    for (int i = 0; i < 64; ++i) {
        // Non-blocking, so that a full queue shows as EAGAIN instead of hanging the constructor.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
            queued_.push_back(fd);
            continue;
        }
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        stalled_ = error == EAGAIN && !queued_.empty();
        return;
    }
}

void StalledListener::close() {
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    for (int fd : queued_) ::close(fd);
    queued_.clear();
    stalled_ = false;
}

}  // namespace quilmet::testing
