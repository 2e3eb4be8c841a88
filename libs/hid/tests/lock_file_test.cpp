/*
 * Checks the three steps behind a node lock: hashing the node's text into a file name, choosing
 * the lock directory, and taking the lock without waiting. The lock tests use real files in a
 * temporary directory and tell three outcomes apart: lock held, lock busy and I/O error. One test
 * may fork, since root could write to the read-only file it depends on.
 */
#include "quilmet/hid/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "quilmet/korvane/registry_entry_id.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/sim/system_dirs.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::hid {
namespace {

using core::config::MapEnvironment;

// The file names must stay the same across builds, or two programs would lock different files for
// one node. Empty text gives the FNV-1a 64-bit offset basis, cbf29ce484222325, unchanged.
TEST(HidNodeLockKey, Fnv1aVectors) {
    struct Case {
        std::string text;
        const char* key;
    };
    const Case cases[] = {
        {"", "node-cbf29ce484222325"},
        {"a", "node-af63dc4c8601ec8c"},
        {korvane::debug_text(korvane::RegistryEntryId{1}), "node-16cc92c14e857803"},
    };
    for (const auto& c : cases) EXPECT_EQ(hid_node_lock_key(c.text), c.key) << c.text;
    // Pins the input of the third vector, so a change in the debug text is not mistaken for a
    // change in the hash.
    EXPECT_EQ(korvane::debug_text(korvane::RegistryEntryId{1}), "RegistryEntryId(1)");
}

TEST(HidLockDir, TmpdirThenUserTemporaryDirectoryThenTmp) {
    auto dirs = std::make_shared<platform::sim::SimSystemDirs>();
    platform::ScopedInstall<platform::SystemDirs> install(dirs);

    // The trailing slash of TMPDIR must not be doubled in the result.
    EXPECT_EQ(hid_lock_dir(MapEnvironment{{"TMPDIR", "/var/tmp/me/"}}), "/var/tmp/me/quilmet-locks");
    EXPECT_EQ(hid_lock_dir(MapEnvironment{}), "/tmp/quilmet-locks");  // the stand-in has no user dir
    dirs->set_user_temporary_directory("/var/folders/xy/abc/T/");
    EXPECT_EQ(hid_lock_dir(MapEnvironment{}), "/var/folders/xy/abc/T/quilmet-locks");
    // TMPDIR wins even while a user directory is set.
    EXPECT_EQ(hid_lock_dir(MapEnvironment{{"TMPDIR", "/t"}}), "/t/quilmet-locks");
    {
        // With no SystemDirs installed at all, the lookup still falls back to /tmp.
        platform::ScopedInstall<platform::SystemDirs> none(nullptr);
        EXPECT_EQ(hid_lock_dir(MapEnvironment{}), "/tmp/quilmet-locks");
    }
}

class LockNodeFileTest : public ::testing::Test {
protected:
    testing::TempDir tmp{"nodeopen-lock"};
    // Neither "a" nor the directory below it exists yet, so taking a lock has to create both
    // levels.
    std::filesystem::path dir = tmp.path() / "a" / "quilmet-locks";
};

TEST_F(LockNodeFileTest, HeldBusyAndHeldAgainAfterClose) {
    auto first = lock_node_file(dir, "node-1-sw-01");
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(std::holds_alternative<LockFile>(*first));
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "node-1-sw-01"));
    const int fd = std::get<LockFile>(*first).fd();
    // Without close-on-exec, a program started from this process would inherit the descriptor and
    // could keep the lock alive.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    // The lock belongs to the open file, not to the process, so a second attempt from the same
    // process is busy too.
    auto second = lock_node_file(dir, "node-1-sw-01");
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::holds_alternative<LockBusy>(*second));
    auto other = lock_node_file(dir, "node-1-sw-02");
    ASSERT_TRUE(other);
    EXPECT_TRUE(std::holds_alternative<LockFile>(*other));

    *first = LockBusy{};  // closes the file
    auto again = lock_node_file(dir, "node-1-sw-01");
    ASSERT_TRUE(again);
    EXPECT_TRUE(std::holds_alternative<LockFile>(*again));
    EXPECT_TRUE(std::filesystem::exists(dir / "node-1-sw-01"));  // never removed
}

TEST_F(LockNodeFileTest, UnusableDirectoryIsAnIoError) {
    // A regular file stands where a parent directory is needed, so creating the directory fails
    // with ENOTDIR, which is 20.
    std::ofstream(tmp.path() / "file") << "x";
    auto r = lock_node_file(tmp.path() / "file" / "quilmet-locks", "node-1-sw-01");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Not a directory (os error 20)");
}

TEST_F(LockNodeFileTest, PlantedLinkIsRefusedAndCreatesNothing) {
    std::filesystem::create_directories(dir);
    // The link's target does not exist. An open that followed the link could create it, so the
    // test also checks that nothing appeared there.
    std::filesystem::create_symlink(tmp.path() / "elsewhere", dir / "node-1-sw-01");
    auto r = lock_node_file(dir, "node-1-sw-01");
    ASSERT_FALSE(r);
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "elsewhere"));
}

// An existing lock file this user may not write is opened read-only and still locks. Root may
// write anything, so as root the check runs in a child that gave up its privileges.
TEST_F(LockNodeFileTest, ReadOnlyExistingFileStillLocks) {
    std::filesystem::create_directories(dir);
    // The directories are opened up so that an unprivileged child can reach the file, leaving the
    // file's own mode as the one thing that denies writing.
    std::ofstream(dir / "node-1-sw-01").close();
    ::chmod((dir / "node-1-sw-01").c_str(), 0444);
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod((tmp.path() / "a").c_str(), 0755);
    ::chmod(dir.c_str(), 0777);

    // Returns a code because it may run in a child: 1 for no lock, 2 for a descriptor that is not
    // read-only, 3 when a second open could also lock, 0 for success.
    auto check = [&]() -> int {
        auto r = lock_node_file(dir, "node-1-sw-01");
        if (!r || !std::holds_alternative<LockFile>(*r)) return 1;
        const int fd = std::get<LockFile>(*r).fd();
        if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY) return 2;
        // A second open file of the same file is refused the lock.
        int other = ::open((dir / "node-1-sw-01").c_str(), O_RDONLY);
        const bool busy = ::flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(other);
        return busy ? 0 : 3;
    };
    if (::geteuid() != 0) {
        EXPECT_EQ(check(), 0);
        return;
    }
    // A failed assertion in the child would not reach the parent's test results, so the outcome
    // travels as the exit status. _exit also keeps the child from running the parent's cleanup,
    // such as removing the temporary directory.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, because after setuid the process may no longer change it. Code 9
        // marks a failure to drop privileges.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
        ::_exit(check());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace quilmet::hid
