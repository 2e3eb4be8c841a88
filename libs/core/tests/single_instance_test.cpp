/*
 * Exercises the per-profile instance lock: where its file is created, what it logs, who is refused
 * while it is held, and how failures read. A fixture points the lock code at a temporary directory
 * through a made-up environment, so the user's own configuration stays out of it. The lock lives
 * as long as its handle, so the tests keep handles in named variables and drop them on purpose.
 */
#include "quilmet/core/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::core {
namespace {

using config::BuildProfile;
using config::FixedUserDatabase;
using config::MapEnvironment;

class SingleInstanceLockTest : public ::testing::Test {
protected:
    // Must stay declared before env, whose initializer reads tmp.path(); members are initialized
    // in declaration order.
    quilmet::testing::TempDir tmp;
    // The configuration directory is several levels deep and does not exist yet.
    MapEnvironment env{{"HOME", tmp.path().string()}, {"XDG_CONFIG_HOME", (tmp.path() / "a" / "b").string()}};
    // Offers no home directory, so an empty environment leaves the lock path unresolvable.
    FixedUserDatabase users{std::nullopt};
    std::filesystem::path lock_path(BuildProfile p) const {
        return tmp.path() / "a" / "b" / std::string(config::folder_name(p)) / "agent.lock";
    }
    Result<LockHandle, LockError> acquire(BuildProfile p = BuildProfile::Production) {
        return acquire_single_instance_lock(p, env, users);
    }
};

TEST_F(SingleInstanceLockTest, CreatesParentsAndLogs) {
    testing::LogCapture capture;
    auto lock = acquire();
    // The streamed text is evaluated only on failure, so error() is not called on a held lock.
    ASSERT_TRUE(lock) << fmt::format("{}", lock.error());
    EXPECT_EQ(lock->path(), lock_path(BuildProfile::Production));
    EXPECT_TRUE(std::filesystem::is_regular_file(lock->path()));
    EXPECT_EQ(std::filesystem::file_size(lock->path()), 0u);
    EXPECT_NE(fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC, 0) << "children must not inherit the lock";
    auto records = capture.find("single-instance lock acquired", "quilmet_core::single_instance");
    ASSERT_EQ(records.size(), 1u);
    ASSERT_NE(records[0].field("path"), nullptr);
    EXPECT_EQ(*records[0].field("path"), lock->path().string());
    EXPECT_TRUE(log::render(records[0]).ends_with(" path=\"" + lock->path().string() + "\""))
        << "the path is quoted";
}

TEST_F(SingleInstanceLockTest, SecondHolderIsRefusedUntilTheFirstCloses) {
    auto first = acquire();
    ASSERT_TRUE(first);
    auto second = acquire();
    ASSERT_FALSE(second);
    ASSERT_TRUE(second.error().is<LockError::HeldByOther>());
    EXPECT_EQ(fmt::format("{}", second.error()),
              fmt::format("another instance already holds the lock at {}", lock_path(BuildProfile::Production).string()));

    // Another process sees the same.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto r = acquire();
        // Leaves without running destructors, which would remove the parent's temporary directory,
        // and without returning into the test runner. The verdict travels as the exit status,
        // since a failed expectation in the child would not reach the parent.
        _exit(!r && r.error().is<LockError::HeldByOther>() ? 0 : 1);
    }
    int status = 0;
    // Waiting also ensures that the child's inherited copy of the first lock's descriptor is
    // closed before the release is tested below.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto other_profile = acquire(BuildProfile::Dev);
    EXPECT_TRUE(other_profile) << "each profile has its own lock";

    // Which error is assigned doesn't matter; replacing the value destroys the handle it held.
    first = Result<LockHandle, LockError>(err(LockError::ResolvePath{}));  // closes the first handle
    EXPECT_TRUE(acquire());
}

TEST_F(SingleInstanceLockTest, Failures) {
    auto no_home = acquire_single_instance_lock(BuildProfile::Production, MapEnvironment{}, users);
    ASSERT_FALSE(no_home);
    EXPECT_EQ(fmt::format("{}", no_home.error()), "could not resolve lock path");

    // A file where the directory should be.
    std::filesystem::create_directories(tmp.path() / "a");
    { std::ofstream(tmp.path() / "a" / "b") << "x"; }
    // "b" is a plain file, so the profile folder can't be created beneath it. The failure is
    // reported as Open, with the full lock path and the underlying cause.
    auto blocked = acquire();
    ASSERT_FALSE(blocked);
    ASSERT_TRUE(blocked.error().is<LockError::Open>());
    EXPECT_TRUE(blocked.error().cause().has_value());
    EXPECT_EQ(fmt::format("{}", blocked.error()),
              fmt::format("could not open lock file at {}", lock_path(BuildProfile::Production).string()));
}

}  // namespace
}  // namespace quilmet::core
