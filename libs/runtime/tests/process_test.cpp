/*
 * Runs real children through spawn_child and checks the environment and signal state they start
 * with, then looks processes up in a table and evicts them with terminate_and_wait. These tests
 * need Linux's /proc and /bin/sh. The last ones swap in a fake table and clock, so that signals
 * and pauses can be counted. An eviction matches its ProcessIdentity on more than the pid, so the
 * identity has to be taken when the target is in its final state.
 */
#include "quilmet/runtime/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "quilmet/runtime/process_table.hpp"
#include "quilmet/testing/fake_process_table.hpp"
#include "quilmet/testing/stepping_clock.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::runtime {
namespace {

using namespace std::chrono_literals;

SpawnSpec program(std::string path, std::vector<std::string> args = {}) {
    SpawnSpec spec;
    spec.program = std::move(path);
    spec.args = std::move(args);
    return spec;
}

ProcessIdentity process(std::uint32_t pid, std::uint64_t start_time, std::filesystem::path executable) {
    ProcessIdentity p;
    p.pid = pid;
    p.start_time = start_time;
    p.executable = std::move(executable);
    return p;
}

TEST(SpawnChild, TheChildSeesTheInheritedEnvironmentWithTheSpecsVariablesOverIt) {
    ::setenv("QUILMET_TEST_INHERITED", "kept", 1);
    ::setenv("QUILMET_TEST_REPLACED", "old", 1);
    auto spec =
        program("/bin/sh", {"-c",
                            "printf '%s|%s|%s' \"$QUILMET_TEST_INHERITED\" \"$QUILMET_TEST_REPLACED\" "
                            "\"$QUILMET_TEST_NEW\""});
    spec.out = ChildStdio::Pipe;
    // One name appears twice: the later entry wins, so the child sees new, neither first nor the
    // inherited old.
    spec.env = {
        {"QUILMET_TEST_REPLACED", "first"}, {"QUILMET_TEST_NEW", "added"}, {"QUILMET_TEST_REPLACED", "new"}};
    auto child = spawn_child(spec);
    ::unsetenv("QUILMET_TEST_INHERITED");
    ::unsetenv("QUILMET_TEST_REPLACED");
    // Checked only after the unsetenv calls, because a failing ASSERT returns at once and would
    // leave the variables set for later tests.
    ASSERT_TRUE(child);
    auto output = child->wait_with_output(true, false);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->out, "kept|new|added");
}

// A child starts with SIGPIPE at its default and nothing blocked, whatever the agent ignores or
// blocks: a user's `producer | head -1` must still end its producer.
TEST(SpawnChild, TheChildNeitherIgnoresNorBlocksTheSignalsItsParentDoes) {
    // Ignored signals and the signal mask both survive fork and exec, so without a reset in
    // spawn_child this setup would reach the child.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    sigaddset(&blocked, SIGUSR2);
    sigset_t mask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask), 0);

    // exec puts grep in the shell's place, and /proc/self then means grep itself, so the two lines
    // show what came through the spawn.
    auto spec = program("/bin/sh", {"-c", "exec grep -E '^Sig(Ign|Blk):' /proc/self/status"});
    spec.out = ChildStdio::Pipe;
    auto child = spawn_child(spec);
    // The result is kept aside so that the parent's own mask and SIGPIPE action are put back
    // before an ASSERT can leave the test.
    std::optional<ChildOutput> output;
    if (child) {
        auto waited = child->wait_with_output(true, false);
        if (waited) output = std::move(waited).value();
    }
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(child);
    ASSERT_TRUE(output);

    // "SigIgn:\t0000000000001000": hexadecimal, bit n - 1 for signal n.
    const auto set_of = [&](std::string_view name) -> std::optional<unsigned long long> {
        const auto at = output->out.find(std::string(name) + ":\t");
        if (at == std::string::npos) return std::nullopt;
        // Skips the name, colon and tab, 6 + 2 = 8 characters for SigIgn; stoull stops by itself
        // at the newline.
        return std::stoull(output->out.substr(at + name.size() + 2), nullptr, 16);
    };
    const auto ignored = set_of("SigIgn");
    const auto child_blocked = set_of("SigBlk");
    ASSERT_TRUE(ignored && child_blocked) << output->out;
    // SIGPIPE is 13 on Linux, so this is bit 12, 0x1000. Other ignored signals are not checked,
    // while the blocked set must be wholly empty.
    EXPECT_EQ(*ignored & (1ull << (SIGPIPE - 1)), 0u) << output->out;
    EXPECT_EQ(*child_blocked, 0u) << output->out;
}

TEST(ExitStatusText, ExitCodesAndSignalsWithTheirNames) {
    struct Case {
        int raw;
        const char* text;
    };
    // Raw wait statuses: the exit code sits in the second byte, so code 1 is 256; a signal sits in
    // the low seven bits and 0x80 marks a core dump, so 11 | 128 = 139. Signal 40 is printed
    // without a name.
    const Case cases[] = {
        {0, "exit status: 0"},
        {1 << 8, "exit status: 1"},
        {SIGTERM, "signal: 15 (SIGTERM)"},
        {SIGKILL, "signal: 9 (SIGKILL)"},
        {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
        {40, "signal: 40"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", ExitStatus{c.raw}), c.text) << c.raw;
}

TEST(SystemProcessTable, DescribesThisProcessAndNotAnEndedChild) {
    const auto& table = system_process_table();
    auto self = table.lookup(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(self);
    EXPECT_EQ(self->uid, ::getuid());
    EXPECT_EQ(self->executable, std::filesystem::read_symlink("/proc/self/exe"));
    // Linux keeps at most 15 characters of a process name, so a longer file name has to be cut
    // before comparing.
    EXPECT_EQ(self->name, self->executable->filename().string().substr(0, 15));
    ASSERT_TRUE(self->start_time);
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // Whole seconds since the epoch: the process started before now, and not long before.
    EXPECT_LE(*self->start_time, now + 1);
    EXPECT_GT(*self->start_time + 24 * 3600, now);

    bool listed = false;
    for (const auto& p : table.snapshot()) listed = listed || p == *self;
    EXPECT_TRUE(listed);

    // An ended child that nobody has waited for yet is not running.
    auto child = spawn_child(program("/bin/true"));
    ASSERT_TRUE(child);
    const auto pid = static_cast<std::uint32_t>(child->pid());
    // Polls for up to 5 s, 500 times 10 ms, until the child has ended. It is waited for only
    // below, so until then it stays a zombie with its pid still taken.
    for (int i = 0; i < 500 && table.lookup(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(table.lookup(pid));
    EXPECT_TRUE(child->wait());
    EXPECT_FALSE(table.lookup(0));
    EXPECT_TRUE(kill(0, 0).is_err());  // never the process group
}

TEST(TerminateAndWait, AChildThatIgnoresSigtermIsKilledAfterTheGraceAndLeaves) {
    testing::TempDir dir;
    const auto ready = dir.path() / "ready";
    // The ready file is made after the trap, so once it exists SIGTERM is ignored, and an ignored
    // signal stays ignored across the exec into sleep. The extra sh argument fills $0, which makes
    // the path $1.
    auto child = spawn_child(
        program("/bin/sh", {"-c", "trap '' TERM; : > \"$1\"; exec sleep 30", "sh", ready.string()}));
    ASSERT_TRUE(child);
    for (int i = 0; i < 500 && !std::filesystem::exists(ready); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(ready));
    // The identity to evict is the one after the exec: taken while the shell is still there, it
    // would no longer match once sleep replaces it, and the child would look as if it had left.
    const auto& table = system_process_table();
    const auto pid = static_cast<std::uint32_t>(child->pid());
    auto target = table.lookup(pid);
    for (int i = 0; i < 500 && (!target || target->name != "sleep"); ++i) {
        std::this_thread::sleep_for(10ms);
        target = table.lookup(pid);
    }
    ASSERT_TRUE(target);
    ASSERT_EQ(target->name, "sleep");

    EvictionPolicy tray;
    tray.limit = 750ms;
    tray.poll = 100ms;
    tray.kill_grace = 150ms;
    EXPECT_EQ(terminate_and_wait(table, real_clock(), *target, tray), TerminateOutcome::Left);
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGKILL);
}

struct FakeTerminate : ::testing::Test {
    testing::FakeProcessTable table;
    testing::SteppingClock clock;
    ProcessIdentity target = process(700, 1000, "/a/quilmet-overlay");
    EvictionPolicy policy{5s, 100ms, 2s, false};
};

TEST_F(FakeTerminate, OneSigkillAtTheGraceThenStubbornAtTheLimit) {
    table.add(target);
    EXPECT_EQ(terminate_and_wait(table, clock, target, policy), TerminateOutcome::StillRunning);
    const std::vector<testing::FakeProcessTable::Signal> sent = {{700, SIGTERM}, {700, SIGKILL}};
    EXPECT_EQ(table.signals(), sent);
    EXPECT_EQ(clock.sleeps().size(), 50u);  // 5 s of 100 ms pauses

    policy.kill_grace.reset();
    table.end_on(700, SIGKILL);
    // end_on would now let SIGKILL end the process, so StillRunning also shows that without a
    // grace none is sent. The 3 below is the two signals from before plus one SIGTERM.
    EXPECT_EQ(terminate_and_wait(table, clock, target, policy), TerminateOutcome::StillRunning);
    EXPECT_EQ(table.signals().size(), 3u);  // SIGTERM only
}

TEST_F(FakeTerminate, AGoneOrReusedPidCountsAsLeftAndAReusedOneIsNotSignalled) {
    table.add(target);
    table.end_on(700, SIGKILL);
    EXPECT_EQ(terminate_and_wait(table, clock, target, policy), TerminateOutcome::Left);
    EXPECT_EQ(clock.sleeps().size(), 21u);  // SIGKILL at 2 s, gone at the next check

    // Each candidate has pid 700 but differs in one point: a start time of 1001 against 1000, or
    // another directory. Either is enough to make it another process.
    for (const auto& reused :
         {process(700, 1001, "/a/quilmet-overlay"), process(700, 1000, "/b/quilmet-overlay")}) {
        testing::FakeProcessTable other;
        other.add(reused);
        EXPECT_EQ(terminate_and_wait(other, clock, target, policy), TerminateOutcome::Left);
        EXPECT_TRUE(other.signals().empty());
    }
    // Redundant separators still name the same image.
    testing::FakeProcessTable same;
    same.add(process(700, 1000, "/a//quilmet-overlay"));
    same.end_on(700, SIGTERM);
    EXPECT_EQ(terminate_and_wait(same, clock, target, policy), TerminateOutcome::Left);
    EXPECT_EQ(same.signals().size(), 1u);
}

}  // namespace
}  // namespace quilmet::runtime
