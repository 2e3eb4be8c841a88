/*
 * Asks the kernel for the process, user and group IDs of a Unix socket's peer; a failed query
 * returns errno as the error.
 */
#include "quilmet/runtime/peer_credentials.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace quilmet::runtime {

Result<PeerCredentials, std::error_code> peer_credentials(int socket_fd) {
    struct ucred cred {};
    socklen_t length = sizeof(cred);
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return err(std::error_code(errno, std::system_category()));
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace quilmet::runtime
