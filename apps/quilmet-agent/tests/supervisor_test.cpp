/*
 * Tests the step that keeps one overlay helper running: supervise_once reads who holds the role,
 * then starts a helper, waits, or evicts a stale tenant, and logs what it did. The Supervisor
 * fixture feeds it scripted role readings and run lengths through SupervisorPorts, with one
 * stepping clock for helper runs and pauses alike. State such as the pause length and the time the
 * role has been held carries over between passes, so the tests count passes and compare logs,
 * signals and sleeps. The last test runs a real shell script instead of the fake helper.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <fstream>

#include "quilmet/agent/identity.hpp"
#include "quilmet/agent/overlay.hpp"
#include "quilmet/testing/fake_process_table.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/stepping_clock.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::agent {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Signal = testing::FakeProcessTable::Signal;

constexpr std::uint64_t kOwnRun = 4242;
constexpr std::uint32_t kSelfPid = 100;
const fs::path kHelper = "/opt/quilmet/quilmet-overlay";

// The start time of 50 equals the one in helper_process, so a claim and a table entry with the
// same pid describe the same process. A test that wants a reused pid changes one side, as with
// started_at = 49.
RoleRecord claim(std::uint64_t run, std::uint32_t pid) {
    RoleRecord r;
    r.run = run;
    r.compat = 1;
    r.pid = pid;
    r.started_at = 50;
    r.image = kHelper;
    return r;
}

ProcessIdentity helper_process(std::uint32_t pid) {
    ProcessIdentity p;
    p.pid = pid;
    p.start_time = 50;
    p.executable = kHelper;
    return p;
}

// Builds the raw wait status of a normal exit, which keeps the code in bits 8 to 15: exit_code(1)
// is 256. A bare signal number sits in the low bits and reads as death by that signal, so
// ExitStatus{15} and exit_code(15) are different outcomes.
runtime::ExitStatus exit_code(int code) {
    return runtime::ExitStatus{code << 8};
}

TEST(SupervisorEventText, EveryEventHasItsStatusLine) {
    struct Case {
        SupervisorEvent event;
        const char* text;
    };
    // RoleHeld and FinishedRun carry the same claim here and must still read differently.
    // Durations print with one decimal in the unit that fits, so half a second is 500.0ms and not
    // 0.5s.
    const Case cases[] = {
        {event::RoleHeld{RoleFree{}}, "role free"},
        {event::RoleHeld{RoleHeld{claim(7, 812)}},
         "role held by run 7 pid 812 (/opt/quilmet/quilmet-overlay)"},
        {event::RoleHeld{RoleHeldUnidentified{}}, "role held by an unidentified tenant"},
        {event::FinishedRun{claim(7, 812)},
         "role held by a finished run: run 7 pid 812 (/opt/quilmet/quilmet-overlay)"},
        {event::UnidentifiedTenant{}, "role held by a tenant that never identified itself"},
        {event::Started{4321}, "helper started, pid 4321"},
        {event::Exited{exit_code(1), 3s}, "helper exited exit status: 1 after 3.0s"},
        {event::Exited{runtime::ExitStatus{SIGTERM}, 45s}, "helper exited signal: 15 (SIGTERM) after 45.0s"},
        {event::Exited{exit_code(0), 500ms}, "helper exited exit status: 0 after 500.0ms"},
        {event::StartFailed{std::error_code(ENOENT, std::system_category())},
         "helper could not be started: No such file or directory (os error 2)"},
        {event::Backoff{4s}, "waiting 4.0s before the next attempt"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.event), c.text);
}

// The supervisor over scripted role readings, a fake helper that "runs" for a scripted time on
// the stepping clock, and a fake process table.
struct Supervisor : ::testing::Test {
    struct Run {
        runtime::Duration lasts;
        runtime::ExitStatus status;
    };
    // wait() takes no real time: it sleeps on the stepping clock for the scripted length and
    // returns the status, so a 45 s run is over at once and is still measured as 45 s. The clock
    // is held by reference and must outlive the helper.
    class FakeHelper final : public HelperChild {
      public:
        FakeHelper(std::uint32_t pid, Run run, const runtime::Clock& clock)
            : pid_(pid), run_(run), clock_(clock) {}
        std::uint32_t pid() const override { return pid_; }
        Result<runtime::ExitStatus, std::error_code> wait() override {
            clock_.sleep_for(run_.lasts);
            return run_.status;
        }

      private:
        std::uint32_t pid_;
        Run run_;
        const runtime::Clock& clock_;
    };

    testing::LogCapture logs;
    testing::SteppingClock clock;
    testing::FakeProcessTable table;
    std::deque<RoleState> readings;  // then free
    std::deque<Run> runs;            // then 1 s runs
    std::vector<std::vector<std::pair<std::string, std::string>>> launches;
    std::vector<fs::path> candidates = {kHelper};
    OverlaySupervisor supervisor;
    // Handed to supervise_once on each pass and kept here in between, so a tenant already warned
    // about does not get a second warning.
    bool warned = false;

    // Both run ids are 4242, so a claim with that id counts as this run's helper and a claim of
    // run 1 as a finished run's. The scripted read_role ignores the role it is given, so no role
    // files are needed.
    Supervisor() {
        supervisor.helper = kHelper;
        supervisor.role = overlay_role_paths("/nowhere");
        supervisor.own_run = kOwnRun;
        supervisor.run = kOwnRun;
    }

    // Each call builds new ports, but the lambdas capture this, so the queues, launches and
    // candidates are shared between them and the fixture must outlive them. A test can replace one
    // port in the returned set and keep the others scripted.
    SupervisorPorts ports() {
        SupervisorPorts p;
        p.read_role = [this](const OverlayRole&) -> Result<RoleState, std::error_code> {
            // Once the script runs out the role is free, so a test that must not launch a helper
            // needs a reading for each pass.
            if (readings.empty()) return RoleState{RoleFree{}};
            auto next = readings.front();
            readings.pop_front();
            return next;
        };
        p.launch = [this](const fs::path& helper, std::vector<std::pair<std::string, std::string>> env)
            -> Result<std::unique_ptr<HelperChild>, std::error_code> {
            // A fatal ASSERT returns void and would not compile in a lambda that returns a Result.
            EXPECT_EQ(helper, kHelper);
            launches.push_back(std::move(env));
            Run run{1s, exit_code(0)};
            if (!runs.empty()) {
                run = runs.front();
                runs.pop_front();
            }
            return std::unique_ptr<HelperChild>(std::make_unique<FakeHelper>(7000, run, clock));
        };
        p.helper_candidates = [this] { return candidates; };
        // Eviction gets the supervisor's clock, so time spent waiting there also shows up in
        // clock.sleeps().
        p.eviction = EvictionPorts{&table, &clock};
        p.self_pid = kSelfPid;
        return p;
    }

    void pass(int times = 1) {
        auto p = ports();
        for (int i = 0; i < times; ++i) supervise_once(supervisor, warned, p);
    }

    // Keeps the log order and drops other targets, so a test can compare a whole sequence of
    // lines.
    std::vector<std::string> messages(log::Level level) const {
        std::vector<std::string> out;
        for (const auto& r : logs.records()) {
            if (r.level == level && r.target == "quilmet_agent::overlay") out.push_back(r.message);
        }
        return out;
    }
};

TEST_F(Supervisor, AFreeRoleStartsTheHelperWithTheRunIdAndShortRunsDoubleThePause) {
    // The pause behaves as if it began at 2 s and is doubled before it is slept: 4, 8, 16, 32,
    // then 64 cut to 60. The sixth pass shows that it stays at the cap.
    pass(6);
    ASSERT_EQ(launches.size(), 6u);
    EXPECT_EQ(launches[0], (std::vector<std::pair<std::string, std::string>>{{"QUILMET_RUN", "4242"}}));
    const std::vector<std::string> expected = {
        "helper started, pid 7000",
        "helper exited exit status: 0 after 1.0s",
        "waiting 4.0s before the next attempt",
        "helper started, pid 7000",
        "helper exited exit status: 0 after 1.0s",
        "waiting 8.0s before the next attempt",
    };
    auto info = messages(log::Level::Info);
    // This check has to be fatal, because begin() + 6 would run past the end of a shorter vector.
    ASSERT_GE(info.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(info.begin(), info.begin() + 6), expected);
    std::vector<runtime::Duration> pauses;
    // The clock lists runs and pauses together. Dropping the 1 s entries leaves the pauses, which
    // works because no pause in the series is 1 s long.
    for (auto d : clock.sleeps()) {
        if (d != 1s) pauses.push_back(d);  // the runs themselves
    }
    EXPECT_EQ(pauses, (std::vector<runtime::Duration>{4s, 8s, 16s, 32s, 60s, 60s}));
}

TEST_F(Supervisor, AStableRunResetsThePauseAndAFailedStartFollowsTheSameSeries) {
    // The length of a run decides the pause, not its status: 3 s doubles it from 2 to 4, 45 s puts
    // it back to 2 although a signal ended the helper, and 1 s doubles it to 4 again.
    runs = {Run{3s, exit_code(1)}, Run{45s, runtime::ExitStatus{SIGTERM}}, Run{1s, exit_code(0)}};
    pass(3);
    auto info = messages(log::Level::Info);
    const std::vector<std::string> expected = {
        "helper started, pid 7000",
        "helper exited exit status: 1 after 3.0s",
        "waiting 4.0s before the next attempt",
        "helper started, pid 7000",
        "helper exited signal: 15 (SIGTERM) after 45.0s",
        "waiting 2.0s before the next attempt",
        "helper started, pid 7000",
        "helper exited exit status: 0 after 1.0s",
        "waiting 4.0s before the next attempt",
    };
    EXPECT_EQ(info, expected);

    logs.clear();
    // pass() builds its own ports, so the failing launch is handed to supervise_once directly. The
    // supervisor still has the 4 s pause from the last run, hence 8 s here.
    auto p = ports();
    p.launch = [](const fs::path&, std::vector<std::pair<std::string, std::string>>)
        -> Result<std::unique_ptr<HelperChild>, std::error_code> {
        return err(std::error_code(ENOENT, std::system_category()));
    };
    supervise_once(supervisor, warned, p);
    EXPECT_EQ(messages(log::Level::Info),
              (std::vector<std::string>{"helper could not be started: No such file or directory (os error 2)",
                                        "waiting 8.0s before the next attempt"}));
}

TEST_F(Supervisor, AClaimOfAnotherRunIsEvictedThenTheFreedRoleGetsANewHelper) {
    table.add(helper_process(900));
    // The fake process goes away when SIGTERM reaches it, which is what makes the outcome Left.
    table.end_on(900, SIGTERM);
    // One reading for two passes: the first evicts run 1, the second finds the queue empty, sees a
    // free role and launches.
    readings = {RoleState{RoleHeld{claim(1, 900)}}};
    pass(2);
    auto info = messages(log::Level::Info);
    ASSERT_GE(info.size(), 3u);
    EXPECT_EQ(info[0], "role held by a finished run: run 1 pid 900 (/opt/quilmet/quilmet-overlay)");
    EXPECT_EQ(info[1], "asked the superseded overlay to leave");
    EXPECT_EQ(*logs.find("asked the superseded overlay to leave")[0].field("outcome"), "Left");
    EXPECT_EQ(info[2], "helper started, pid 7000");
    EXPECT_EQ(table.signals(), (std::vector<Signal>{{900, SIGTERM}}));
    EXPECT_EQ(clock.sleeps().front(), 500ms);

    // A pid now running something else is left alone.
    logs.clear();
    // Pid 901 runs the helper image but started at 50, while the claim says 49. Pid and path alone
    // would match; the start time shows a different process, so the signal count stays at the one
    // sent to 900.
    table.add(helper_process(901));
    auto stranger = claim(1, 901);
    stranger.started_at = 49;
    readings = {RoleState{RoleHeld{stranger}}};
    pass();
    auto left = logs.find("left the overlay alone — its pid no longer matches", "quilmet_agent::overlay");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(*left[0].field("sameness"), "Different");
    EXPECT_EQ(table.signals().size(), 1u);
}

TEST_F(Supervisor, ThisRunsHelperIsWaitedOnWithADebugLineEachPoll) {
    // Three readings for three passes, as a fourth pass would see a free role and launch.
    readings = {RoleState{RoleHeld{claim(kOwnRun, 7000)}}, RoleState{RoleHeld{claim(kOwnRun, 7000)}},
                RoleState{RoleHeld{claim(kOwnRun, 7000)}}};
    pass(3);
    EXPECT_TRUE(launches.empty());
    EXPECT_EQ(messages(log::Level::Debug),
              std::vector<std::string>(3, "role held by run 4242 pid 7000 (/opt/quilmet/quilmet-overlay)"));
    EXPECT_TRUE(messages(log::Level::Info).empty());
    EXPECT_EQ(clock.sleeps(), std::vector<runtime::Duration>(3, 500ms));
    EXPECT_TRUE(table.signals().empty());
}

TEST_F(Supervisor, AnUnidentifiedTenantGetsFifteenSecondsThenOneWarningAndOneEviction) {
    table.add(helper_process(950));
    table.end_on(950, SIGTERM);
    // Forty readings keep the role held even after pid 950 has left, so no launch follows the
    // eviction.
    for (int i = 0; i < 40; ++i) readings.push_back(RoleState{RoleHeldUnidentified{}});
    // Passes are 500 ms apart, so the thirtieth runs at 29 × 0.5 = 14.5 s, just under the limit.
    // The next one, at 15 s, is the first to warn and evict.
    pass(30);  // 0 s .. 14.5 s
    EXPECT_TRUE(messages(log::Level::Warn).empty());
    EXPECT_EQ(messages(log::Level::Debug),
              std::vector<std::string>(30, "role held by an unidentified tenant"));

    pass(10);  // 15 s on
    EXPECT_EQ(messages(log::Level::Warn),
              (std::vector<std::string>{"role held by a tenant that never identified itself"}));
    auto asked = logs.find("asked the unidentified overlay to leave", "quilmet_agent::overlay");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(*asked[0].field("outcome"), "Left");
    EXPECT_EQ(*asked[0].field("image"), kHelper.string());
    // An unidentified tenant has no claim to give a pid, so it is found by image: 950 is the one
    // process running a candidate path.
    EXPECT_EQ(table.signals(), (std::vector<Signal>{{950, SIGTERM}}));
    EXPECT_EQ(logs.count("role held by a tenant that never identified itself"), 10u);  // 1 WARN, 9 DEBUG
    EXPECT_TRUE(launches.empty());
}

TEST_F(Supervisor, TwoProcessesOnTheHelperImageAreLeftAlone) {
    table.add(helper_process(960));
    table.add(helper_process(961));
    // The agent's own pid is left out of the count, so running is 2 and not 3.
    table.add(helper_process(kSelfPid));
    // Backdated beyond the 15 s limit, so a single pass reaches the eviction step.
    supervisor.held_since = clock.now() - 20s;
    readings = {RoleState{RoleHeldUnidentified{}}};
    pass();
    auto several = logs.find(
        "several processes share this overlay image — left them alone rather than guess which one holds the "
        "role");
    ASSERT_EQ(several.size(), 1u);
    EXPECT_EQ(*several[0].field("running"), "2");
    EXPECT_EQ(*several[0].field("image"), kHelper.string());
    EXPECT_TRUE(table.signals().empty());

    // No process on any image: the role is someone else's.
    logs.clear();
    // The flag carries over between passes, so it is cleared to let the second case start afresh.
    warned = false;
    candidates = {"/elsewhere/quilmet-overlay"};
    readings = {RoleState{RoleHeldUnidentified{}}};
    pass();
    EXPECT_TRUE(logs.contains(
        "no process is running any overlay image of ours — the role is held by something else"));
}

TEST_F(Supervisor, ARoleThatCannotBeReadIsWarnedAboutAndReadAgainAfterAPause) {
    auto p = ports();
    // A failed read must not pass for a free role. The single 500 ms sleep shows that no helper
    // ran, since a run would have added its own.
    p.read_role = [](const OverlayRole&) -> Result<RoleState, std::error_code> {
        return err(std::error_code(EACCES, std::system_category()));
    };
    supervise_once(supervisor, warned, p);
    auto warned_lines = logs.find("could not read the Ravezer Idoz overlay role", "quilmet_agent::overlay");
    ASSERT_EQ(warned_lines.size(), 1u);
    EXPECT_EQ(*warned_lines[0].field("error"), "Permission denied (os error 13)");
    EXPECT_EQ(clock.sleeps(), (std::vector<runtime::Duration>{500ms}));
}

TEST(SupervisorHelper, ARealHelperReceivesTheRunIdInItsEnvironment) {
    testing::TempDir dir;
    const auto script = dir.path() / "quilmet-overlay";
    const auto seen = dir.path() / "seen";
    {
        // The enclosing block closes the stream before the launch: that flushes the script and
        // avoids the busy-file error exec gives for a file still open for writing.
        std::ofstream out(script);
        out << "#!/bin/sh\nprintf '%s' \"$QUILMET_RUN\" > '" << seen.string() << "'\n";
    }
    // A file created by ofstream has no execute permission, and the launch would fail without it.
    fs::permissions(script, fs::perms::owner_all);
    testing::LogCapture logs;
    testing::SteppingClock clock;
    OverlaySupervisor supervisor;
    supervisor.helper = script;
    supervisor.role = overlay_role_paths(dir.path());
    supervisor.own_run = agent_run_id();
    supervisor.run = agent_run_id();
    // The default ports read the role files and start a real process. Just the clock is replaced,
    // so the 4 s pause costs no real time, and the new directory holds no claim, so the role is
    // free.
    SupervisorPorts ports;
    ports.eviction.clock = &clock;
    bool warned = false;
    supervise_once(supervisor, warned, ports);

    // supervise_once returns after the script has exited, so the file is complete. The script's
    // printf adds no newline, and the text must equal the id digit for digit.
    std::ifstream in(seen);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::to_string(agent_run_id()));
    EXPECT_EQ(logs.count("waiting 4.0s before the next attempt"), 1u);
    auto exited = logs.records();
    bool found = false;
    // A real process takes a varying time, so the comparison stops before the duration.
    for (const auto& r : exited)
        found = found || r.message.rfind("helper exited exit status: 0 after ", 0) == 0;
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quilmet::agent
