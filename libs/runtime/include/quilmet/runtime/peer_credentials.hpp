#pragma once
// Who is on the other end of a connected Unix-domain socket, as the kernel recorded it when the
// peer connected (SO_PEERCRED here; getpeereid and LOCAL_PEERPID on the agent's own platform).

#include <sys/types.h>

#include <system_error>

#include "quilmet/runtime/result.hpp"

namespace quilmet::runtime {

struct PeerCredentials {
    pid_t pid = 0;  // 0 when the system does not tell
    uid_t uid = 0;
    gid_t gid = 0;
    friend bool operator==(const PeerCredentials&, const PeerCredentials&) = default;
};

Result<PeerCredentials, std::error_code> peer_credentials(int socket_fd);

}  // namespace quilmet::runtime
