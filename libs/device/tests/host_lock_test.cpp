// The receiver host lock over real lock files in a private directory; a second open of the same
// file (or a child process) stands for another agent.

#include "quilmet/device/host_lock.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::device {
namespace {

using namespace std::chrono_literals;
using quilmet::testing::LogCapture;

constexpr const char* kNode = "RegistryEntryId(4294969000)";

// Time stands still unless a test advances the clock, and spawned waits resume only inside poll().
// dir is initialised from tmp, so tmp has to be declared first, and clock comes before io so that
// it outlives it.
class HostLockTest : public ::testing::Test {
protected:
    HostLockPlace place() { return HostLockPlace{&clock, dir}; }
    std::filesystem::path lock_path() const { return dir / hid::hid_node_lock_key(kNode); }
    void poll() {
        // An io_context that ran out of work is stopped, and poll() would return at once without
        // running anything until restart() is called.
        io.restart();
        io.poll();
    }
    // Takes the lock at once, or fails the test.
    HostLock hold() {
        auto lock = quilmet::testing::run_awaitable(acquire_host_lock(kNode, 0ms, place()));
        EXPECT_TRUE(lock && lock->holds_file());
        return lock ? std::move(*lock) : HostLock{};
    }

    quilmet::testing::TempDir tmp{"host-lock"};
    std::filesystem::path dir = tmp.path() / "quilmet-locks";
    quilmet::testing::ManualClock clock;
    asio::io_context io;
};

TEST_F(HostLockTest, TheSecondTakerGetsTheLockAtTheFirstPollAfterTheRelease) {
    auto first = std::make_optional(hold());
    EXPECT_EQ(first->file->path(), lock_path());

    hid::HidNodeInfo candidate;
    candidate.id = kNode;
    ProbeBudgets budgets;  // 8 s
    auto second = quilmet::testing::spawn(io, acquire_probe_host_lock(candidate, budgets, place()));
    poll();
    // Busy attempts fall at 0, 20, 40 and 60 ms. The release comes after the last of them, so the
    // attempt at 80 ms is the first that can succeed.
    for (int i = 0; i < 3; ++i) {
        ASSERT_FALSE(second.ready());
        ASSERT_EQ(clock.sleeper_count(), 1U);  // parked on its 20 ms pause
        clock.advance(20ms);
        poll();
    }
    ASSERT_FALSE(second.ready());
    first.reset();  // closes the file: released
    clock.advance(20ms);
    poll();
    ASSERT_TRUE(second.ready());
    auto lock = second.get();
    ASSERT_TRUE(lock && lock->holds_file());
    // If the file were removed, a later taker could lock a new file of the same name while the old
    // one was still held.
    EXPECT_TRUE(std::filesystem::is_regular_file(lock_path()));  // never removed
}

TEST_F(HostLockTest, AHolderThatNeverReleasesEndsTheWaitOnceABusyAttemptSeesTheDeadline) {
    struct Case {
        runtime::Duration budget;
        // For 50 ms the attempts at 0, 20 and 40 are too early and the one at 60 gives up, after 3
        // pauses. For 100 ms the attempt at exactly 100 already counts, after 5.
        int pauses;  // 20 ms pauses before the attempt that gives up
    };
    // Attempts at 0, 20, 40, ...; the first busy one at or past the deadline ends the wait.
    for (const auto& c : {Case{0ms, 0}, Case{50ms, 3}, Case{100ms, 5}}) {
        SCOPED_TRACE(c.budget.count());
        auto holder = hold();  // this process, another open file
        LogCapture logs;
        const auto start = clock.now();
        auto waiter = quilmet::testing::spawn(io, acquire_host_lock(kNode, c.budget, place()));
        poll();
        for (int i = 0; i < c.pauses; ++i) {
            ASSERT_FALSE(waiter.ready());
            clock.advance(20ms);
            poll();
        }
        ASSERT_TRUE(waiter.ready());
        EXPECT_EQ(waiter.get(), std::nullopt);
        EXPECT_EQ(clock.now() - start, c.pauses * 20ms);
        EXPECT_EQ(clock.sleeper_count(), 0U);

        // Two records tell of one timeout: the first names the lock and the budget, the second the
        // node.
        auto held = logs.find("host lock still held past the budget", kHostLockTarget);
        ASSERT_EQ(held.size(), 1U);
        EXPECT_EQ(held[0].level, log::Level::Debug);
        EXPECT_EQ(*held[0].field("name"), hid::hid_node_lock_key(kNode));
        EXPECT_EQ(*held[0].field("budget"), runtime::duration_text(c.budget));
        auto other = logs.find("another Quilmet process still holds this receiver's register phase", kHostLockTarget);
        ASSERT_EQ(other.size(), 1U);
        EXPECT_EQ(*other[0].field("node"), kNode);
    }
}

// A folder below a plain file cannot be created. The result is then a guard without a file, unlike
// the nullopt of a busy lock, and it comes without a pause: nobody advances the clock, so waiting
// out the 8 s would hang.
TEST_F(HostLockTest, AnUnusableFolderGivesAGuardWithoutAFileAndOneLog) {
    std::ofstream(tmp.path() / "plain-file") << "x";
    LogCapture logs;
    auto lock = quilmet::testing::run_awaitable(
        acquire_host_lock(kNode, 8s, HostLockPlace{&clock, tmp.path() / "plain-file" / "quilmet-locks"}));
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->holds_file());
    auto unusable = logs.find("host lock unusable", kHostLockTarget);
    ASSERT_EQ(unusable.size(), 1U);
    EXPECT_EQ(*unusable[0].field("name"), hid::hid_node_lock_key(kNode));
    EXPECT_NE(unusable[0].field("error")->find("os error"), std::string::npos);
    EXPECT_EQ(logs.records().size(), 1U);
}

TEST_F(HostLockTest, AnotherProcessHoldingTheLockExcludesThisOne) {
    int to_child[2];
    int to_parent[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(to_parent), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports once it has tried the lock, then blocks on its pipe to keep holding it.
    // _exit ends it without running the rest of the test or the fixture's teardown, which belong
    // to the parent, and the end of the process releases the lock.
    if (child == 0) {
        auto held = hid::lock_node_file(dir, hid::hid_node_lock_key(kNode));
        const char ok = held && std::holds_alternative<hid::LockFile>(*held) ? 'y' : 'n';
        (void)!::write(to_parent[1], &ok, 1);
        char release = 0;
        (void)!::read(to_child[0], &release, 1);
        ::_exit(0);
    }
    char ok = 0;
    ASSERT_EQ(::read(to_parent[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
    EXPECT_EQ(quilmet::testing::run_awaitable(acquire_host_lock(kNode, 0ms, place())), std::nullopt);
    ASSERT_EQ(::write(to_child[1], "r", 1), 1);
    int status = 0;
    // The lock goes only when the child ends, so the parent waits for that before the next
    // attempt, which with 0 ms gets no second try.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto lock = quilmet::testing::run_awaitable(acquire_host_lock(kNode, 0ms, place()));
    EXPECT_TRUE(lock && lock->holds_file());
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

}  // namespace
}  // namespace quilmet::device
