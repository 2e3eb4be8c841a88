// The binary-update watch: its poll state machine on a scripted sequence of probes and the manual
// clock, its start-up failures, and the stat probe on real files.

#include "quilmet/agent/binary_watch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "quilmet/runtime/thread.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::agent::binary_watch {
namespace {

using namespace std::chrono_literals;

// No component of this path is AppTranslocation, so a watch started on it by StartRig reports
// removals. WatchRig only passes it through, because the scripted reader ignores its argument.
const std::filesystem::path kPath = "/Applications/Quilmet.app/Contents/MacOS/quilmet-agent";
// The fields are size, modification time in seconds, then nanoseconds, as the stat test at the end
// shows with a real file.
constexpr ExecutableIdentity kBase{100, 1000, 5};
constexpr ExecutableIdentity kNew{200, 2000, 0};
constexpr ExecutableIdentity kNewer{200, 2000, 1};    // only the nanoseconds differ
constexpr ExecutableIdentity kTouched{100, 1001, 5};  // only the time moved
constexpr ExecutableIdentity kFinal{999, 9, 9};       // ends a scripted run

// Probes handed out one per poll, in order; what each poll ran on.
struct Script {
    // Guards both containers: the test pushes and counts on its own thread while the watch reads
    // on another.
    std::mutex mutex;
    std::deque<ExecutableProbe> probes;
    std::vector<std::string> threads;

    void push(ExecutableProbe p) {
        std::lock_guard lock(mutex);
        probes.push_back(p);
    }
    // The returned function keeps a pointer to this Script, so the Script has to outlive the watch
    // that holds it. Each call notes its thread before it looks for a probe, so polls() counts
    // unscripted polls too.
    IdentityReader reader() {
        return [this](const std::filesystem::path&) {
            std::lock_guard lock(mutex);
            threads.emplace_back(runtime::current_thread_name());
            EXPECT_FALSE(probes.empty()) << "a poll nobody scripted";
            // EXPECT does not leave the function, and front() on an empty deque is undefined, so
            // an unscripted poll is answered with Unreadable instead.
            if (probes.empty()) return ExecutableProbe{Unreadable{}};
            auto p = probes.front();
            probes.pop_front();
            return p;
        };
    }
    std::size_t polls() {
        std::lock_guard lock(mutex);
        return threads.size();
    }
};

const runtime::Duration kRealWait = 10s;  // only bounds a failing test

// run_binary_watch on a thread of its own, stepped poll by poll. Each step advances the clock only
// while the watch sleeps, so every step is one poll.
class WatchRig {
  public:
    // The baseline goes straight into the BinaryWatch, bypassing start_binary_watch, so the script
    // needs no probe for it and its first entry belongs to the first poll.
    explicit WatchRig(bool report_removal = true) {
        auto [tx, rx] = lifecycle::make_stop_request_channel();
        rx_.emplace(std::move(rx));
        BinaryWatch watch{.path = kPath,
                          .baseline = kBase,
                          .candidate = std::nullopt,
                          .missing_polls = 0,
                          .report_removal = report_removal,
                          .stop_requests = std::move(tx),
                          .read_identity = script_.reader(),
                          .clock = &clock_};
        // The lambda is mutable because a captured object is const otherwise, and the watch could
        // not be moved on into run_binary_watch.
        thread_ = std::thread([watch = std::move(watch)]() mutable { run_binary_watch(std::move(watch)); });
    }
    ~WatchRig() {
        // A test that already joined the watch has nothing left to end. Otherwise two polls are
        // needed: the first makes kFinal the candidate, the second confirms it, and dropping the
        // ack lets the loop finish before the clock and script it uses are destroyed.
        if (thread_.joinable()) {
            // End a watch still running: a fresh change taken by the core.
            poll(Present{kFinal});
            if (auto changed = poll_reporting(Present{kFinal})) changed->ack.reset();
            thread_.join();
        }
    }

    // One poll; true when the watch went back to sleep without sending anything.
    bool poll(ExecutableProbe p) {
        step(p);
        // The watch sleeps again only after it has dealt with the probe, so from here on an empty
        // channel means this poll sent nothing. Checking earlier would race with the watch.
        clock_.wait_for_sleepers(1);
        // After drop_core() there is no channel to inspect, so the result is true without saying
        // anything about the poll.
        if (!rx_) return true;
        auto got = rx_->try_recv();
        return !got && got.error() == runtime::TryRecvError::Empty;
    }
    // One poll that confirms a change: the message, its ack still held.
    std::optional<lifecycle::ExecutableChanged> poll_reporting(ExecutableProbe p) {
        // Unlike poll(), this cannot wait for the next sleep: the watch waits for the answer to
        // its ack first. The message itself is the signal, and the wait for it uses the real clock
        // because nobody moves the manual one meanwhile.
        step(p);
        auto got = rx_->recv_for(runtime::real_clock(), kRealWait);
        if (!got) return std::nullopt;
        auto* changed = std::get_if<lifecycle::ExecutableChanged>(&*got);
        if (changed == nullptr) return std::nullopt;
        return std::move(*changed);
    }
    // One poll after which the watch sends `Uninstalled` and ends.
    bool poll_removing(ExecutableProbe p) {
        step(p);
        auto got = rx_->recv_for(runtime::real_clock(), kRealWait);
        const bool removed = got && std::holds_alternative<lifecycle::Uninstalled>(*got);
        // Joining here proves that the watch ends by itself after the message; it would hang if
        // the loop went on.
        join();
        return removed;
    }
    // One poll after which the watch ends (sending into a closed channel, or with the ack gone).
    void poll_ending(ExecutableProbe p) {
        step(p);
        join();
    }
    void join() { thread_.join(); }
    void drop_core() { rx_.reset(); }
    testing::ManualClock& clock() { return clock_; }
    Script& script() { return script_; }

  private:
    // The order matters. The probe must be queued before the clock moves, or the watch could wake
    // to an empty script. The clock must not move before the watch sleeps, or the advance would be
    // spent before its deadline is set.
    void step(ExecutableProbe p) {
        script_.push(p);
        clock_.wait_for_sleepers(1);
        clock_.advance(kPollPeriod);
    }

    testing::ManualClock clock_;
    Script script_;
    std::optional<lifecycle::StopRequestReceiver> rx_;
    std::thread thread_;
};

TEST(BinaryWatch, SleepsAWholePeriodBeforeEveryPoll) {
    WatchRig rig;
    rig.script().push(Present{kBase});
    rig.clock().wait_for_sleepers(1);
    // One nanosecond short of the period must not wake the watch, and the last nanosecond must.
    // This also shows that there is no poll right at the start.
    rig.clock().advance(kPollPeriod - 1ns);
    EXPECT_EQ(rig.script().polls(), 0u);
    rig.clock().advance(1ns);
    rig.clock().wait_for_sleepers(1);
    EXPECT_EQ(rig.script().polls(), 1u);
}

// What the watch does after each poll of a scripted run.
enum class Then { Quiet, Reports };
struct PollStep {
    ExecutableProbe probe;
    Then then = Then::Quiet;
};
struct ScriptCase {
    const char* name;
    std::vector<PollStep> steps;
    bool report_removal = true;
};

TEST(BinaryWatch, ConfirmsAChangeOnTwoPollsInARow) {
    // A change is reported when the same changed identity is seen twice with nothing but
    // unreadable polls between. With kNew, kNewer, kNewer the second poll only swaps the
    // candidate, so the report comes on the third. Going back to the baseline or missing clears
    // the candidate, and two further polls are needed.
    const ScriptCase cases[] = {
        {"replaced", {{Present{kNew}}, {Present{kNew}, Then::Reports}}},
        {"touched", {{Present{kTouched}}, {Present{kTouched}, Then::Reports}}},
        {"same size and time is no change", {{Present{kBase}}, {Present{kBase}}, {Present{kBase}}}},
        {"undone before the confirming poll",
         {{Present{kNew}}, {Present{kBase}}, {Present{kNew}}, {Present{kNew}, Then::Reports}}},
        {"a second change replaces the candidate",
         {{Present{kNew}}, {Present{kNewer}}, {Present{kNewer}, Then::Reports}}},
        {"unreadable between neither counts nor breaks",
         {{Present{kNew}}, {Unreadable{}}, {Unreadable{}}, {Present{kNew}, Then::Reports}}},
        {"missing breaks the pair",
         {{Present{kNew}}, {Missing{}}, {Present{kNew}}, {Present{kNew}, Then::Reports}}},
        {"back changed after missing",
         {{Missing{}}, {Missing{}}, {Present{kNew}}, {Present{kNew}, Then::Reports}}},
        {"translocated still reports changes",
         {{Missing{}},
          {Missing{}},
          {Missing{}},
          {Missing{}},
          {Present{kNew}},
          {Present{kNew}, Then::Reports}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a watch of its own, so no candidate or missing count carries over.
        WatchRig rig(c.report_removal);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& step = c.steps[i];
            if (step.then == Then::Quiet) {
                EXPECT_TRUE(rig.poll(step.probe));
                continue;
            }
            auto changed = rig.poll_reporting(step.probe);
            ASSERT_TRUE(changed);
            EXPECT_EQ(changed->path, kPath);
            ASSERT_TRUE(changed->ack);
            // Answering the ack tells the watch that the running image stays, so it polls on.
            // Dropping it instead would end the watch and leave the remaining steps without a
            // poll.
            ASSERT_TRUE(std::move(*changed->ack).send(std::monostate{}));  // keep the image
            // Lets the watch take in the answer and go back to sleep before the next step or the
            // destructor goes on.
            rig.clock().wait_for_sleepers(1);
        }
    }
}

// Keeping the image does not make kNew the new baseline. The candidate is only cleared, so the
// same file is confirmed anew after two more polls.
TEST(BinaryWatch, AKeptImageIsReportedAgainTwoPollsLaterAndATakenOneEndsTheWatch) {
    WatchRig rig;
    EXPECT_TRUE(rig.poll(Present{kNew}));
    for (int round = 0; round < 2; ++round) {
        auto changed = rig.poll_reporting(Present{kNew});
        ASSERT_TRUE(changed && changed->ack);
        ASSERT_TRUE(std::move(*changed->ack).send(std::monostate{}));
        EXPECT_TRUE(rig.poll(Present{kNew})) << "the candidate starts again";
    }
    auto changed = rig.poll_reporting(Present{kNew});
    ASSERT_TRUE(changed);
    changed->ack.reset();  // taken: a relaunch is scheduled
    rig.join();
    // One poll for the first candidate, two for each of the two rounds, and one for the last
    // report: 1 + 2 * 2 + 1 = 6.
    EXPECT_EQ(rig.script().polls(), 6u);
}

// The count of missing polls goes 1, 2, back to 0 on the baseline, 1, 2, back to 0 on the
// unreadable poll, then 1, 2, 3. Unreadable thus acts differently here than for a change, where it
// leaves the candidate alone.
TEST(BinaryWatch, ReportsARemovalOnTheThirdMissingPollInARow) {
    testing::LogCapture logs;
    {
        WatchRig rig;
        EXPECT_TRUE(rig.poll(Missing{}));
        EXPECT_TRUE(rig.poll(Missing{}));
        EXPECT_TRUE(rig.poll(Present{kBase}));  // back: the count starts again
        EXPECT_TRUE(rig.poll(Missing{}));
        EXPECT_TRUE(rig.poll(Missing{}));
        EXPECT_TRUE(rig.poll(Unreadable{}));  // so does an unreadable poll
        EXPECT_TRUE(rig.poll(Missing{}));
        EXPECT_TRUE(rig.poll(Missing{}));
        // Six missing polls have passed by now, but never three in a row, so nothing may have been
        // logged yet.
        EXPECT_EQ(logs.count("own executable is gone — the app was removed; shutting down"), 0u);
        EXPECT_TRUE(rig.poll_removing(Missing{}));
    }
    auto gone = logs.find("own executable is gone — the app was removed; shutting down", kTarget);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].level, log::Level::Info);
    EXPECT_EQ(*gone[0].field("path"), kPath.string());
}

// The receiver is destroyed before the deciding poll, so the send is refused. The watch must end
// in both cases, for a change and for a removal, and not wait for an answer that cannot come.
TEST(BinaryWatch, EndsWhenTheCoreIsGone) {
    testing::LogCapture logs;
    {
        WatchRig rig;
        EXPECT_TRUE(rig.poll(Present{kNew}));
        rig.drop_core();
        rig.poll_ending(Present{kNew});  // the ack goes with the refused message
    }
    {
        WatchRig rig;
        rig.drop_core();
        rig.poll(Missing{});
        rig.poll(Missing{});
        rig.poll_ending(Missing{});
    }
    // Only the second run contributes: the removal is logged even though its message cannot be
    // delivered.
    EXPECT_EQ(logs.count("own executable is gone — the app was removed; shutting down"), 1u);
}

// The match is on a whole path component, is case-sensitive and holds for the last component too.
// The final path shows that it is purely lexical: the component counts although the following ..
// would cancel it.
TEST(BinaryWatch, OnlyAnExactTranslocationComponentSilencesTheRemoval) {
    const std::pair<const char*, bool> cases[] = {
        {"/Applications/Quilmet.app/Contents/MacOS/quilmet-agent", true},
        {"/private/var/folders/x/T/AppTranslocation/1A2B/d/Quilmet.app/Contents/MacOS/quilmet-agent", false},
        {"/private/AppTranslocation", false},
        {"/private/apptranslocation/q", true},
        {"/private/AppTranslocationX/q", true},
        {"/private/My AppTranslocation/q", true},
        {"relative/./AppTranslocation/../q", false},
    };
    for (const auto& [path, report] : cases) EXPECT_EQ(report_removal_for(path), report) << path;
}

// --- start-up

struct StartRig {
    // Goes through start_binary_watch itself, so the first probe pushed is taken as the baseline
    // and not as a poll.
    Script script;
    std::optional<std::filesystem::path> path = kPath;
    testing::ManualClock clock;
    std::optional<lifecycle::StopRequestSender> tx;  // before rx, which make() fills it beside
    lifecycle::StopRequestReceiver rx;

    StartRig() : rx(make()) {}
    lifecycle::StopRequestReceiver make() {
        auto [t, r] = lifecycle::make_stop_request_channel();
        tx.emplace(std::move(t));
        return std::move(r);
    }
    void start() {
        start_binary_watch(std::move(*tx), BinaryWatchPorts{.executable_path = [this] { return path; },
                                                            .read_identity = script.reader(),
                                                            .clock = &clock});
        // The optional still holds the moved-from sender. Clearing it leaves the watch as the only
        // possible owner, which sender_dropped() relies on.
        tx.reset();
    }
    // Whether the watch let go of its sender (nothing can ever arrive).
    bool sender_dropped() {
        auto got = rx.try_recv();
        return !got && got.error() == runtime::TryRecvError::Closed;
    }
};

TEST(BinaryWatch, StartUpFailuresLeaveNoWatch) {
    testing::LogCapture logs;
    {
        StartRig rig;
        rig.path.reset();
        rig.start();
        EXPECT_TRUE(rig.sender_dropped());
        // Without a path there is nothing to stat, so the reader must not have been called at all.
        EXPECT_EQ(rig.script.polls(), 0u);
    }
    EXPECT_EQ(logs.count("could not resolve own executable — binary-update watch disabled", kTarget), 1u);
    // A baseline that is missing is refused just like one that cannot be read: with nothing to
    // compare against, no watch is started.
    for (ExecutableProbe baseline : {ExecutableProbe{Missing{}}, ExecutableProbe{Unreadable{}}}) {
        logs.clear();
        StartRig rig;
        rig.script.push(baseline);
        rig.start();
        EXPECT_TRUE(rig.sender_dropped());
        auto warned = logs.find("could not stat own executable — binary-update watch disabled", kTarget);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, log::Level::Warn);
        EXPECT_EQ(*warned[0].field("path"), kPath.string());
    }
    logs.clear();
    {
        // Makes the spawn of the thread with this name fail while it is in scope, so it has to
        // exist before start() runs. The baseline is good here, which leaves the spawn as the only
        // failure.
        runtime::ScopedSpawnFailure failing{std::string(kThreadName)};
        StartRig rig;
        rig.script.push(Present{kBase});
        rig.start();
        EXPECT_TRUE(rig.sender_dropped());
    }
    auto warned = logs.find("could not spawn the binary-update watch thread", kTarget);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("error"), "Resource temporarily unavailable (os error 11)");
}

TEST(BinaryWatch, StartsItsOwnThreadFromTheBaseline) {
    StartRig rig;
    rig.path = "/private/var/AppTranslocation/x/quilmet-agent";  // removals go unreported
    rig.script.push(Present{kBase});
    rig.start();
    // Four missing polls are one more than would be reported as a removal. The watch must live
    // through them because the path is translocated.
    for (int i = 0; i < 4; ++i) {
        rig.script.push(Missing{});
        rig.clock.wait_for_sleepers(1);
        rig.clock.advance(kPollPeriod);
    }
    // Both probes can be queued at once, since each advance below triggers a single poll and so
    // takes a single probe.
    rig.script.push(Present{kNew});
    rig.script.push(Present{kNew});
    for (int i = 0; i < 2; ++i) {
        rig.clock.wait_for_sleepers(1);
        rig.clock.advance(kPollPeriod);
    }
    auto got = rig.rx.recv_for(runtime::real_clock(), kRealWait);
    ASSERT_TRUE(got);
    auto* changed = std::get_if<lifecycle::ExecutableChanged>(&*got);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->path, *rig.path);
    {
        std::lock_guard lock(rig.script.mutex);
        // One baseline read, four missing polls and two polls of the new identity: 1 + 4 + 2 = 7.
        ASSERT_EQ(rig.script.threads.size(), 7u);
        EXPECT_EQ(rig.script.threads[0], "");  // the baseline, on the caller's thread
        for (std::size_t i = 1; i < 7; ++i) EXPECT_EQ(rig.script.threads[i], kThreadName);
    }
    changed->ack.reset();  // the watch ends
}

TEST(BinaryWatch, ReadsSizeAndModificationTimeThroughLinks) {
    testing::TempDir dir;
    const auto file = dir.path() / "quilmet-agent";
    // The temporary stream is closed at the end of the statement, so all five bytes are in the
    // file before it is measured.
    std::ofstream(file) << "12345";
    const auto link = dir.path() / "link";
    std::filesystem::create_symlink(file, link);
    // The first entry is the access time, left as it is by UTIME_OMIT. The second sets the
    // modification time, with nanoseconds that would reveal a reader that drops or rounds them.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);

    // The link must give the target's size and time, not its own, so a binary reached through a
    // link is watched for real changes.
    for (const auto& path : {file, link}) {
        auto probe = read_executable_identity(path);
        ASSERT_TRUE(std::holds_alternative<Present>(probe)) << path;
        EXPECT_EQ(std::get<Present>(probe).identity, (ExecutableIdentity{5, 1700000000, 123456789}));
    }
    EXPECT_TRUE(std::holds_alternative<Missing>(read_executable_identity(dir.path() / "gone")));
    // Because links are followed, one whose target does not exist counts as missing and not as
    // unreadable.
    std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
    EXPECT_TRUE(std::holds_alternative<Missing>(read_executable_identity(dir.path() / "dangling")));
    // Not a directory: any failure but ENOENT.
    EXPECT_TRUE(std::holds_alternative<Unreadable>(read_executable_identity(file / "inside")));
}

}  // namespace
}  // namespace quilmet::agent::binary_watch
