/*
 * Asks for the credentials of a Unix socket's peer, then for those of a pipe, which is no socket
 * and must give an error.
 */
#include "quilmet/runtime/peer_credentials.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quilmet::runtime {
namespace {

TEST(PeerCredentials, TellsTheConnectedPeerAndFailsOnANonSocket) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // This process made both ends, so the peer it sees is itself.
    auto peer = peer_credentials(fds[0]);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_EQ(peer->gid, ::getegid());
    EXPECT_EQ(peer->pid, ::getpid());
    ::close(fds[0]);
    ::close(fds[1]);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    auto refused = peer_credentials(pipe_fds[0]);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().value(), ENOTSOCK);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace quilmet::runtime
