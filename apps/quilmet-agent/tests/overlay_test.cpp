/*
 * Covers how the agent finds the overlay helper, learns who holds the overlay role and removes an
 * old holder. A role is a lock file plus a claim file: the lock says whether the role is taken,
 * and the claim, parsed from key=value lines, says by whom. judge_tenant compares a claim with a
 * running process, and evict_tenant sends signals only after that comparison allows it. Most
 * eviction tests use a fake process table and clock; one uses a real child, and the lock tests
 * fork a process that holds the lock.
 */
#include "quilmet/agent/overlay.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "quilmet/testing/fake_process_table.hpp"
#include "quilmet/testing/stepping_clock.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Signal = testing::FakeProcessTable::Signal;

// Replaces any earlier content, and the stream closes on return, so the next read sees the whole
// text. Binary mode keeps the \r and \xff bytes as given.
void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Builds a claim with compat 1; tests that need another value overwrite it. A start time or image
// left out stands for a claim that does not state it.
RoleRecord record(std::uint64_t run, std::uint32_t pid,
                  std::optional<std::uint64_t> started_at = std::nullopt,
                  std::optional<fs::path> image = std::nullopt) {
    RoleRecord r;
    r.run = run;
    r.compat = 1;
    r.pid = pid;
    r.started_at = started_at;
    r.image = std::move(image);
    return r;
}

// The process side of the comparison. An empty optional means that the process table could not
// tell.
ProcessIdentity process(std::uint32_t pid, std::optional<std::uint64_t> start_time,
                        std::optional<fs::path> executable) {
    ProcessIdentity p;
    p.pid = pid;
    p.start_time = start_time;
    p.executable = std::move(executable);
    return p;
}

TEST(RoleClaim, ParsesKeyValueLinesAndSpoilsOnABadOrMissingRequiredValue) {
    struct Case {
        const char* text;
        std::optional<RoleRecord> parsed;
    };
    RoleRecord full =
        record(7, 812, 1700000000, fs::path("/Applications/Quilmet Overlay.app/quilmet-overlay"));
    full.compat = 3;
    RoleRecord plain = record(7, 812);
    plain.compat = 3;
    // Spaces around keys and values, CRLF endings and one leading plus are accepted; unknown keys
    // and lines without a key and value are skipped. The last line of a key wins, so pid=9
    // followed by pid= 812 gives 812. Numbers must fit their type: pid 4294967295 is the largest
    // 32-bit value and parses, while 4294967296 spoils the claim. started_at may be missing, but a
    // bad value such as "soon" still spoils the whole claim.
    const Case cases[] = {
        {"run=7\ncompat=3\npid=812\n", plain},
        {"run=7\r\ncompat=3\r\npid=812\r\nstarted_at=1700000000\r\nimage=/Applications/Quilmet Overlay.app/"
         "quilmet-overlay\r\n",
         full},
        {"  run = +7 \n\n# pid=1\ncompat\t=\t3\nnot a line\ncolour=blue\npid=9\npid= 812\n", plain},
        {"run=1\nrun=7\ncompat=3\npid=812", plain},  // the last line of a key wins
        {"run=7\ncompat=3\npid=-812\n", std::nullopt},
        {"run=7\ncompat=3\npid=4294967296\n", std::nullopt},
        {"run=7\ncompat=3\npid=4294967295\n",
         [] {
             // The largest pid that fits. compat is raised to 3 because the helper sets 1 and the
             // text says 3.
             auto r = record(7, 4294967295u);
             r.compat = 3;
             return r;
         }()},
        {"run=\ncompat=3\npid=812\n", std::nullopt},
        {"run=7\npid=812\n", std::nullopt},
        {"run=7\ncompat=3\npid=++812\n", std::nullopt},
        {"run=7\ncompat=3\npid=81 2\n", std::nullopt},
        {"run=7\ncompat=3\npid=812\nstarted_at=soon\n", std::nullopt},
        {"run=18446744073709551616\ncompat=3\npid=812\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_role_claim(c.text), c.parsed) << c.text;
}

TEST(RoleTexts, RecordsStatesAndOutcomes) {
    EXPECT_EQ(fmt::format("{}", RoleState{RoleFree{}}), "free");
    EXPECT_EQ(fmt::format("{}", RoleState{RoleHeldUnidentified{}}), "held by an unidentified tenant");
    // Wrapped in RoleState so that the state's text is tested and not the record's own, which
    // differs in the "held by" prefix.
    EXPECT_EQ(fmt::format("{}", RoleState{RoleHeld{record(7, 812)}}), "held by run 7 pid 812");
    EXPECT_EQ(fmt::format("{}", record(7, 812, std::nullopt, fs::path("/x/quilmet-overlay"))),
              "run 7 pid 812 (/x/quilmet-overlay)");
    // \xff is not valid UTF-8, so the image is left out of the text instead of being printed in a
    // damaged form.
    EXPECT_EQ(fmt::format("{}", record(7, 812, std::nullopt, fs::path("/x/\xff"))), "run 7 pid 812");
    // The verdict appears only with Refused, where it gives the reason; AlreadyGone has none to
    // show.
    EXPECT_EQ(fmt::format("{}", TakeoverSignal{TakeoverSignal::Kind::Refused, IdentityVerdict::Different}),
              "Refused(Different)");
    EXPECT_EQ(fmt::format("{}", TakeoverSignal{TakeoverSignal::Kind::AlreadyGone}), "AlreadyGone");
    EXPECT_EQ(fmt::format("{}", TakeoverProbe{TakeoverProbe::Kind::Ambiguous, 2, std::nullopt}),
              "Ambiguous { running: 2 }");
    EXPECT_EQ(fmt::format("{}", TakeoverProbe{TakeoverProbe::Kind::Stubborn, 0, std::nullopt}), "Stubborn");
}

// A real child process that holds an exclusive flock on `path` until the test lets it go.
class LockHolder {
  public:
    // Two pipes keep parent and child in step: the child writes to ready once it has the lock,
    // then blocks on release. When the constructor returns, the lock is therefore known to be
    // held.
    explicit LockHolder(const fs::path& path) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        // The child has to close its own copy of release's write end, or its read below would
        // never see end of file and the process would not exit.
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
            // Leaving without writing closes the child's end of ready, so the parent's read
            // returns 0 and the constructor throws. _exit skips the exit handlers inherited from
            // the test program.
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            char c = 'r';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(release[0], &c, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char c = 0;
        if (::read(ready[0], &c, 1) != 1) throw std::runtime_error("lock holder failed");
        ::close(ready[0]);
    }
    ~LockHolder() {
        ::close(release_);
        // Closing release_ ends the child's read and the child exits, which drops its lock.
        // waitpid then reaps it, so the lock is free once the destructor is done.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

  private:
    pid_t pid_ = -1;
    int release_ = -1;
};

TEST(ReadRole, FreeWithoutAFileOrALockHeldOtherwiseTheClaimDecides) {
    testing::TempDir dir;
    const auto role = overlay_role_paths(dir.path());
    EXPECT_EQ(role.lock, dir.path() / "overlay.lock");
    EXPECT_EQ(role.claim, dir.path() / "overlay.claim");

    // Neither file exists yet, which counts as a free role and not as an error.
    auto reading = read_role(role);
    ASSERT_TRUE(reading);
    EXPECT_EQ(*reading, RoleState{RoleFree{}});
    EXPECT_FALSE(fs::exists(role.lock));  // never created

    // The lock file exists but nobody holds a lock on it. The complete claim beside it may be left
    // from an earlier holder, so it must not make the role look taken.
    write_file(role.lock, "");
    write_file(role.claim, "run=7\ncompat=1\npid=812\n");
    reading = read_role(role);
    ASSERT_TRUE(reading);
    EXPECT_EQ(*reading, RoleState{RoleFree{}});  // a claim without the lock is not read
    EXPECT_TRUE(fs::exists(role.lock));

    {
        LockHolder holder(role.lock);
        reading = read_role(role);
        ASSERT_TRUE(reading);
        EXPECT_EQ(*reading, RoleState{RoleHeld{record(7, 812)}});
        // compat is missing, so the claim cannot be parsed. The lock is still held, so the role is
        // reported as taken by someone unknown and not as free.
        write_file(role.claim, "run=7\npid=812\n");
        EXPECT_EQ(*read_role(role), RoleState{RoleHeldUnidentified{}});
        write_file(role.claim, "run=7\ncompat=1\npid=812\nimage=/x/\xff\n");
        EXPECT_EQ(*read_role(role), RoleState{RoleHeldUnidentified{}});  // not UTF-8
        fs::remove(role.claim);
        EXPECT_EQ(*read_role(role), RoleState{RoleHeldUnidentified{}});
    }
    EXPECT_EQ(*read_role(role), RoleState{RoleFree{}});  // released with the holder

    // A directory in place of the lock file cannot be opened for writing. The failure must come
    // back as an error, since reporting the role as free would invite a second overlay.
    fs::remove(role.lock);
    fs::create_directory(role.lock);
    reading = read_role(role);
    ASSERT_FALSE(reading);
    EXPECT_EQ(reading.error().value(), EISDIR);
}

// A start time or image counts only when both sides know it. One mismatch gives Different, even
// when unconfirmed tenants may be evicted; otherwise one match is enough for Same. With nothing to
// compare the verdict is Inconclusive, and evict_unconfirmed turns just that into Same. For
// example, start 100 against 101 is Different whatever the image, while 100 against 100 with no
// claimed image is Same.
TEST(TenantVerdict, StartTimesAndImagesKnownOnBothSidesDecide) {
    struct Case {
        RoleRecord claim;
        ProcessIdentity now;
        bool evict_unconfirmed;
        IdentityVerdict verdict;
    };
    const fs::path image = "/a/quilmet-overlay";
    // /a//quilmet-overlay equals /a/quilmet-overlay because paths are compared by component, so
    // the doubled separator makes no difference.
    const Case cases[] = {
        {record(1, 9, 100, image), process(9, 100, image), false, IdentityVerdict::Same},
        {record(1, 9, 100, image), process(9, 100, fs::path("/a//quilmet-overlay")), false,
         IdentityVerdict::Same},
        {record(1, 9, 100, image), process(9, 101, image), false, IdentityVerdict::Different},
        {record(1, 9, 100, image), process(9, 100, fs::path("/b/quilmet-overlay")), false,
         IdentityVerdict::Different},
        {record(1, 9, std::nullopt, image), process(9, 100, image), false, IdentityVerdict::Same},
        {record(1, 9, 100), process(9, 100, image), false, IdentityVerdict::Same},
        {record(1, 9, 100), process(9, 101, image), false, IdentityVerdict::Different},
        {record(1, 9, 100, image), process(9, 101, std::nullopt), true, IdentityVerdict::Different},
        {record(1, 9), process(9, 100, image), false, IdentityVerdict::Inconclusive},
        {record(1, 9), process(9, 100, image), true, IdentityVerdict::Same},
        {record(1, 9, 100), process(9, std::nullopt, std::nullopt), false, IdentityVerdict::Inconclusive},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judge_tenant(c.claim, c.now, c.evict_unconfirmed), c.verdict)
            << fmt::format("{}", c.claim) << " start " << c.now.start_time.value_or(0);
    }
}

struct Evict : ::testing::Test {
    testing::FakeProcessTable table;
    testing::SteppingClock clock;
    // Points at the two members above; googletest builds a new fixture for each test, so no
    // processes or signals carry over.
    EvictionPorts ports{&table, &clock};
    EvictionPolicy policy = supervisor_eviction_policy();
};

TEST_F(Evict, OnlyAConfirmedTenantIsSignalled) {
    EXPECT_EQ(evict_tenant(record(1, 9, 100), policy, ports),
              TakeoverSignal{TakeoverSignal::Kind::AlreadyGone});

    // Pid 9 now exists with start time 101 while the claim says 100, as happens when a pid has
    // been reused. The process must not be touched.
    table.add(process(9, 101, fs::path("/a/quilmet-overlay")));
    EXPECT_EQ(evict_tenant(record(1, 9, 100), policy, ports),
              (TakeoverSignal{TakeoverSignal::Kind::Refused, IdentityVerdict::Different}));
    EXPECT_EQ(evict_tenant(record(1, 9), policy, ports),
              (TakeoverSignal{TakeoverSignal::Kind::Refused, IdentityVerdict::Inconclusive}));
    // Both refusals came before any signal was sent.
    EXPECT_TRUE(table.signals().empty());

    // From here on the fake process disappears when it receives SIGTERM, so one signal is enough
    // and SIGKILL is not needed.
    table.end_on(9, SIGTERM);
    auto unconfirmed = policy;
    unconfirmed.evict_unconfirmed = true;
    EXPECT_EQ(evict_tenant(record(1, 9), unconfirmed, ports), TakeoverSignal{TakeoverSignal::Kind::Left});
    EXPECT_EQ(table.signals(), (std::vector<Signal>{{9, SIGTERM}}));

    // Pid 10 has no signal that ends it, so it survives even SIGKILL and the eviction reports
    // Stubborn.
    table.add(process(10, 100, fs::path("/a/quilmet-overlay")));
    EXPECT_EQ(evict_tenant(record(1, 10, 100), policy, ports),
              TakeoverSignal{TakeoverSignal::Kind::Stubborn});
    EXPECT_EQ(table.signals().back(), (Signal{10, SIGKILL}));
}

TEST_F(Evict, ByImageOneProcessIsAskedToLeaveSeveralAreLeftAlone) {
    const fs::path first = "/a/quilmet-overlay";
    const fs::path second = "/b/quilmet-overlay";
    // Its pid is the one passed as the second argument below, so it is left out although its image
    // matches.
    table.add(process(1, 1, first));  // this agent: never counted
    EXPECT_EQ(evict_by_image({first, second}, 1, policy, ports).kind, TakeoverProbe::Kind::NoCandidate);

    table.add(process(20, 5, second));
    // The only match goes on SIGTERM, and the probe reports the image it was found under, here the
    // second path.
    table.end_on(20, SIGTERM);
    EXPECT_EQ(evict_by_image({first, second}, 1, policy, ports),
              (TakeoverProbe{TakeoverProbe::Kind::Left, 0, second}));

    // Pids 30 and 31 both match the first image, since the doubled separator is ignored. Pid 32
    // has no known executable and is not counted, which leaves two running.
    table.add(process(30, 5, first));
    table.add(process(31, 6, fs::path("/a//quilmet-overlay")));
    table.add(process(32, 6, std::nullopt));
    EXPECT_EQ(evict_by_image({first, second}, 1, policy, ports),
              (TakeoverProbe{TakeoverProbe::Kind::Ambiguous, 2, first}));
    // Still only the signal from the earlier eviction: with two candidates there is no telling
    // which one holds the role, so neither is signalled.
    EXPECT_EQ(table.signals(), (std::vector<Signal>{{20, SIGTERM}}));
}

TEST(EvictRealChild, ATenantIgnoringSigtermIsKilledAfterTheGraceAndLeaves) {
    testing::TempDir dir;
    const auto ready = dir.path() / "ready";
    runtime::SpawnSpec spec;
    spec.program = "/bin/sh";
    // The trap is set before the ready file is created, so once the file exists SIGTERM is already
    // ignored. An ignored signal stays ignored across exec, and exec keeps the pid, so the sleep
    // ignores SIGTERM as well.
    spec.args = {"-c", "trap '' TERM; : > \"$1\"; exec sleep 30", "sh", ready.string()};
    auto child = runtime::spawn_child(spec);
    ASSERT_TRUE(child);
    // Waits up to 5 seconds, 500 rounds of 10 milliseconds, and goes on as soon as the file
    // appears.
    for (int i = 0; i < 500 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(ready));
    const auto pid = static_cast<std::uint32_t>(child->pid());
    auto now = runtime::system_process_table().lookup(pid);
    // With either value missing the comparison would rest on less than the test intends.
    ASSERT_TRUE(now && now->start_time && now->executable);
    // The claim the helper would write: its start time and image as the process table reports them.
    EvictionPolicy tray;
    // The grace of 150 milliseconds ends well inside the limit of 750, which leaves time for
    // SIGKILL to be sent and its effect to be seen.
    tray.limit = 750ms;
    tray.poll = 100ms;
    tray.kill_grace = 150ms;
    EXPECT_EQ(evict_tenant(record(1, pid, now->start_time, now->executable), tray),
              TakeoverSignal{TakeoverSignal::Kind::Left});
    auto status = child->wait();
    ASSERT_TRUE(status);
    // Shows that SIGKILL ended the child, not SIGTERM and not the end of its 30 second sleep.
    EXPECT_EQ(status->signal(), SIGKILL);
}

TEST(FindOverlayHelper, BesideTheExecutableThenInItsBundlesThenTheFirstOnThePath) {
    testing::TempDir dir;
    const auto bin = dir.path() / "bin";
    const auto other = dir.path() / "other";
    fs::create_directories(bin);
    fs::create_directories(other / "quilmet-overlay");  // a directory is no candidate
    write_file(bin / "quilmet-overlay", "");
    // A decoy in the directory passed as the working directory. The PATH below ends in a colon,
    // which makes that directory its last entry, but bin comes first and only one PATH hit is
    // listed.
    write_file(dir.path() / "quilmet-overlay", "");

    // Two bundles, one inside the other, the outer one with an upper-case extension, to show that
    // the extension is matched regardless of case.
    const fs::path exe = "/Apps/Outer.APP/Contents/Helpers/X.app/Contents/MacOS/quilmet-agent";
    const auto login_items = [](const fs::path& bundle, std::string_view name) {
        return bundle / "Contents/Library/LoginItems" / name / "Contents/MacOS/quilmet-overlay";
    };
    const fs::path inner = "/Apps/Outer.APP/Contents/Helpers/X.app";
    const fs::path outer = "/Apps/Outer.APP";
    // The order is the order of preference: beside the executable, then the inner bundle, then the
    // outer one, then PATH. The bundle paths do not exist on disk and are listed all the same,
    // while PATH entries are checked, so the directory in other is passed over for the file in
    // bin.
    const std::vector<fs::path> expected = {
        "/Apps/Outer.APP/Contents/Helpers/X.app/Contents/MacOS/quilmet-overlay",
        login_items(inner, "Quilmet Overlay Dev.app"),
        login_items(inner, "Quilmet Overlay.app"),
        login_items(inner, "QuilmetOverlay.app"),
        login_items(outer, "Quilmet Overlay Dev.app"),
        login_items(outer, "Quilmet Overlay.app"),
        login_items(outer, "QuilmetOverlay.app"),
        bin / "quilmet-overlay",
    };
    const auto path_variable =
        (dir.path() / "missing").string() + ":" + other.string() + ":" + bin.string() + ":";
    EXPECT_EQ(find_overlay_helper(exe, path_variable, dir.path()), expected);

    // An empty entry is the working directory; no PATH, no path candidate; no executable, nothing.
    EXPECT_EQ(find_overlay_helper(fs::path("/usr/bin/quilmet-agent"), std::string("::"), dir.path()),
              (std::vector<fs::path>{"/usr/bin/quilmet-overlay", dir.path() / "quilmet-overlay"}));
    // A directory called just ".app" has no name before the extension and is not taken for a
    // bundle, so only the neighbouring path remains.
    EXPECT_EQ(find_overlay_helper(fs::path("/opt/.app/quilmet-agent"), std::nullopt, dir.path()),
              (std::vector<fs::path>{"/opt/.app/quilmet-overlay"}));
    // PATH alone is not enough: with an unknown executable the list is empty although bin holds a
    // helper.
    EXPECT_TRUE(find_overlay_helper(std::nullopt, path_variable, dir.path()).empty());
}

}  // namespace
}  // namespace quilmet::agent
