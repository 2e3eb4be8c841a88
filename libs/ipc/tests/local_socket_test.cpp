/*
 * Checks socket names, listeners, connections and socket directories against the real file system.
 * A name is made first and then handed to bind or connect, so a refusal can be pinned to the step
 * that gives it. Inner scopes end a listener's life early, which lets a test look at what is left
 * on disk afterwards.
 */
#include "quilmet/ipc/local_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::ipc {
namespace {

namespace fs = std::filesystem;

// Uses lstat so a symbolic link would be measured itself, and masks off the file type bits so the
// result compares with a plain 0600.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// A path under `dir` of exactly `length` bytes.
fs::path path_of_length(const fs::path& dir, std::size_t length) {
    // The base includes the slash and must not be longer than `length`, or the unsigned
    // subtraction wraps. With a 40-byte base, 104 gives 64 letters.
    const std::string base = dir.string() + "/";
    return base + std::string(length - base.size(), 's');
}

TEST(LocalSocketName, RefusesAZeroByteAnywhereAndTouchesNoFile) {
    // The explicit length of 16 keeps the zero byte and what follows it; building from the literal
    // alone would stop at the zero.
    for (std::string path : {std::string("\0/run/agent.sock", 16), std::string("/run/\0agent.sock", 16),
                             std::string("/run/agent.sock\0", 16)}) {
        auto name = local_socket_name(fs::path(path));
        ASSERT_FALSE(name);
        EXPECT_EQ(name.error().kind, IoErrorKind::InvalidInput);
        EXPECT_EQ(name.error().message, "filesystem paths cannot contain interior nuls");
    }
    const fs::path missing = "/nonexistent-quilmet/agent.sock";
    EXPECT_EQ(local_socket_name(missing), local_socket_name(missing));
    // The parent directory is still absent, so making a name has created nothing.
    EXPECT_FALSE(fs::exists(missing.parent_path()));
}

// On macOS sun_path holds 104 bytes, so the longest name fills it with no terminating zero.
TEST(LocalListener, BindsA104BytePathAndRefuses105WithTheNameStillMade) {
    testing::TempDir dir("q");
    auto longest = local_socket_name(path_of_length(dir.path(), 104));
    ASSERT_TRUE(longest);
    {
        auto listener = bind_local_listener(*longest);
        ASSERT_TRUE(listener) << listener.error().message;
        auto client = connect_local_socket(*longest);
        ASSERT_TRUE(client) << client.error().message;
        ::close(*client);
    }
    auto too_long = local_socket_name(path_of_length(dir.path(), 105));
    // Length is not checked when the name is made; bind and connect each refuse it.
    ASSERT_TRUE(too_long);
    for (auto refused : {bind_local_listener(*too_long).error(), connect_local_socket(*too_long).error()})
        EXPECT_EQ(refused.message, "local socket name length exceeds capacity of sun_path of sockaddr_un");
}

TEST(LocalListener, ReplacesAStaleSocketFileIsOwnerOnlyAndRemovesItsFile) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "agent.sock";
    {
        // An agent that ended without cleaning up leaves its socket file.
        int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        // Closing a bound Unix socket leaves its file behind, and a plain bind to that path would
        // then fail as already in use.
        ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ::close(stale);
    }
    ASSERT_TRUE(fs::exists(path));
    {
        auto listener = bind_local_listener(*local_socket_name(path));
        ASSERT_TRUE(listener) << listener.error().message;
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_TRUE(fs::is_socket(path));
        // Close-on-exec keeps the listening descriptor out of programs this process starts.
        EXPECT_NE(::fcntl(listener->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
    }
    // The listener's destruction at the end of the scope has removed the file.
    EXPECT_FALSE(fs::exists(path));
}

TEST(SocketDirectory, CreatesMissingAncestorsOwnerOnlyAndLeavesAnExistingOneAlone) {
    testing::TempDir dir;
    fs::create_directory(dir.path() / "kept");
    // Set explicitly because the umask shapes the mode at creation; 0755 differs from the 0700
    // given to new directories, so a change would show.
    fs::permissions(dir.path() / "kept", fs::perms(0755));
    ASSERT_TRUE(create_socket_directory(dir.path() / "kept"));
    EXPECT_EQ(mode_of(dir.path() / "kept"), 0755u);
    const fs::path deep = dir.path() / "a" / "b";
    ASSERT_TRUE(create_socket_directory(deep));
    // The intermediate directory must be as private as the last one.
    EXPECT_EQ(mode_of(dir.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(deep), 0700u);
    std::ofstream(dir.path() / "file") << "x";
    auto refused = create_socket_directory(dir.path() / "file");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Not a directory (os error 20)");
    // Here a parent, not the last component, is the plain file.
    EXPECT_FALSE(create_socket_directory(dir.path() / "file" / "below"));
}

}  // namespace
}  // namespace quilmet::ipc
