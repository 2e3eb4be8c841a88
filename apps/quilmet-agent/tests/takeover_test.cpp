/*
 * Tests how a starting agent chooses between exiting and replacing the agent that holds the lock.
 * claim_single_instance tries the lock first; a busy lock leads to a probe of the holder, and an
 * answer with an older protocol leads to SIGTERM and a series of lock retries. The Takeover
 * fixture scripts the lock results, the probe's answer, the process table and the clock, so tests
 * can count attempts, signals and sleeps. The later tests take a real lock in a temporary
 * directory, then check how a probe is run and how the client's answers and errors become a
 * HolderAnswer or a ProbeFailure.
 */
#include "quilmet/agent/takeover.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <deque>
#include <future>
#include <optional>

#include "quilmet/ipc/protocol.hpp"
#include "quilmet/testing/fake_process_table.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/stalled_listener.hpp"
#include "quilmet/testing/stepping_clock.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::agent {
namespace {

using namespace std::chrono_literals;
using core::LockError;
using core::LockHandle;
using Signal = testing::FakeProcessTable::Signal;

constexpr std::uint32_t kSelfPid = 500;
constexpr std::uint32_t kUid = 1000;
const std::filesystem::path kLockPath = "/home/u/.config/quilmet/agent.lock";

// The default uid is the agent's own user, so an entry named quilmet-agent is a takeover candidate
// unless its pid, its uid or a known holder rules it out.
runtime::ProcessIdentity process(std::uint32_t pid, std::string name,
                                 std::optional<std::uint32_t> uid = kUid) {
    runtime::ProcessIdentity p;
    p.pid = pid;
    p.name = std::move(name);
    p.uid = uid;
    return p;
}

TEST(StaleAgentCandidate, OnlyThisUsersOtherProcessesOfExactlyTheAgentsNameAndTheHolderWhenKnown) {
    struct Case {
        runtime::ProcessIdentity process;
        std::optional<std::uint32_t> holder;
        bool candidate;
    };
    // The name must match exactly: other case, a suffix, a missing letter or a leading path each
    // rule a process out. A known holder narrows the choice and never widens it, as the last row
    // shows: this process is refused even when it is named as the holder.
    const Case cases[] = {
        {process(600, "quilmet-agent"), std::nullopt, true},
        {process(600, "quilmet-agent", 1001), std::nullopt, false},          // another user
        {process(600, "quilmet-agent", std::nullopt), std::nullopt, false},  // owner unknown
        {process(600, "Quilmet-Agent"), std::nullopt, false},
        {process(600, "quilmet-agent-dev"), std::nullopt, false},
        {process(600, "quilmet-agen"), std::nullopt, false},
        {process(600, "/usr/bin/quilmet-agent"), std::nullopt, false},
        {process(kSelfPid, "quilmet-agent"), std::nullopt, false},
        {process(600, "quilmet-agent"), 600, true},
        {process(601, "quilmet-agent"), 600, false},  // not the holder that answered
        {process(kSelfPid, "quilmet-agent"), kSelfPid, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_stale_agent_candidate(c.process, kSelfPid, kUid, c.holder), c.candidate)
            << c.process.pid << " " << c.process.name << " uid " << c.process.uid.value_or(0) << " holder "
            << c.holder.value_or(0);
    }
}

struct Takeover : ::testing::Test {
    testing::LogCapture logs;
    testing::FakeProcessTable table;
    testing::SteppingClock clock;
    // Results of successive lock attempts, the initial one included. When the queue is empty the
    // lock reads as busy, so a test that scripts nothing can never win it.
    std::deque<Result<LockHandle, LockError>> locks;
    int lock_attempts = 0;
    int probes = 0;
    // Version 34 is one below the 35 spoken here, so a busy lock leads to a takeover unless a test
    // sets another answer. Without a pid, candidates are chosen by name and user.
    Result<HolderAnswer, ProbeFailure> answer = HolderAnswer{34, std::nullopt};

    TakeoverPorts ports() {
        TakeoverPorts p;
        p.acquire_lock = [this]() -> Result<LockHandle, LockError> {
            ++lock_attempts;
            if (locks.empty()) return err(LockError(LockError::HeldByOther{kLockPath}));
            // The result is moved out first, because pop_front destroys the element.
            auto next = std::move(locks.front());
            locks.pop_front();
            return next;
        };
        p.probe = [this] {
            ++probes;
            return answer;
        };
        p.processes = &table;
        p.clock = &clock;
        p.self_pid = kSelfPid;
        p.self_uid = kUid;
        return p;
    }

    // HeldByOther is the busy case, the one lock error that leads to a probe or to another retry.
    static Result<LockHandle, LockError> held() { return err(LockError(LockError::HeldByOther{kLockPath})); }
    static Result<LockHandle, LockError> won() { return LockHandle(-1, kLockPath); }

    // The size check comes first so that found[0] exists. It also demands exactly one message, so
    // a test that claims repeatedly has to clear the logs in between.
    bool exited_for_holder() const {
        auto found = logs.find("another quilmet-agent is already running — exiting", "quilmet_agent");
        return found.size() == 1 && found[0].field("path") && *found[0].field("path") == kLockPath.string();
    }
};

TEST_F(Takeover, AFreeLockIsTakenWithoutAnyMessage) {
    locks.push_back(won());
    EXPECT_TRUE(claim_single_instance(ports()));
    EXPECT_EQ(probes, 0);
    EXPECT_TRUE(logs.find("another quilmet-agent is already running — exiting").empty());
}

TEST_F(Takeover, ALockFailureOtherThanBusyEndsTheProcessWithItsText) {
    // Failing to open the file says nothing about a holder, so the claim ends with a warning and
    // without a probe.
    locks.push_back(
        err(LockError(LockError::Open{std::make_error_code(std::errc::permission_denied), kLockPath})));
    EXPECT_FALSE(claim_single_instance(ports()));
    auto warned = logs.find("single-instance check failed — exiting", "quilmet_agent");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("error"), "could not open lock file at " + kLockPath.string());
    EXPECT_EQ(probes, 0);
}

TEST_F(Takeover, AHolderOfThisVersionOrNewerOrOneThatCannotBeAskedStaysInCharge) {
    // An equal version is not older, so 35 leaves the holder alone just as 36 does. A failed probe
    // of whatever kind here has the same effect, as it gives no proof that the holder is outdated.
    const Result<HolderAnswer, ProbeFailure> answers[] = {
        HolderAnswer{35, 600},
        HolderAnswer{36, std::nullopt},
        err(ProbeFailure{ProbeFailure::Kind::Connect, "no socket"}),
        err(ProbeFailure{ProbeFailure::Kind::Connect, "connection refused"}),
        err(ProbeFailure{ProbeFailure::Kind::Timeout, "timed out"}),
        err(ProbeFailure{ProbeFailure::Kind::Call, "no answer"}),
    };
    // This process would qualify as a candidate, so the lack of signals comes from the decision
    // and not from an empty table. The snapshot count of 0 shows that the table is not even
    // listed.
    table.add(process(600, "quilmet-agent"));
    for (const auto& a : answers) {
        logs.clear();
        lock_attempts = 0;
        answer = a;
        EXPECT_FALSE(claim_single_instance(ports()));
        EXPECT_TRUE(exited_for_holder());
        EXPECT_EQ(lock_attempts, 1);
        EXPECT_FALSE(logs.contains("lock holder speaks an older protocol — taking over"));
    }
    EXPECT_TRUE(table.signals().empty());
    EXPECT_EQ(table.snapshot_count(), 0u);
}

TEST_F(Takeover, AHolderThatNeverAcceptsWithAFullBacklogTimesOutAndStaysInCharge) {
    testing::TempDir dir;
    testing::StalledListener holder(dir.path() / "agent.sock");
    ASSERT_TRUE(holder.stalled());
    table.add(process(600, "quilmet-agent"));
    auto p = ports();
    std::optional<ProbeFailure::Kind> failed;
    // The real query replaces the scripted answer and has to end by its own time limit, since the
    // listener never accepts. The failure kind is copied out because the claim itself returns just
    // a lock or nothing.
    p.probe = [&] {
        auto answer = query_holder_protocol_version(ipc::LocalSocketName{holder.path().string()});
        if (!answer) failed = answer.error().kind;
        return answer;
    };
    // The claim runs on its own thread, so a connect that hangs fails the test after 10 s of real
    // time. The stepping clock plays no part in this wait.
    auto claimed = std::async(std::launch::async, [&] { return claim_single_instance(p).has_value(); });
    if (claimed.wait_for(10s) != std::future_status::ready) {
        // Closing has to come before get(): both get() and the destructor of a future from
        // std::async wait for the thread, and would hang with it.
        holder.close();  // refuses the connect that holds the probe
        (void)claimed.get();
        FAIL() << "the probe's connect outlasted its limit";
    }
    EXPECT_FALSE(claimed.get());
    // failed is written on the claim's thread, so it may be read here because get() has already
    // returned.
    EXPECT_EQ(failed, ProbeFailure::Kind::Timeout);
    EXPECT_TRUE(exited_for_holder());
    EXPECT_TRUE(table.signals().empty());
}

TEST_F(Takeover, AnOlderHolderIsSignalledAndItsLockWonAtTheThirdAttempt) {
    for (std::uint32_t version : {34u, 0u}) {
        logs.clear();
        // A new table for each version keeps the first round's signals out of the second. p points
        // to it, so both live within one iteration.
        testing::FakeProcessTable fresh;
        fresh.add(process(600, "quilmet-agent"));
        fresh.add(process(601, "quilmet-agent"));
        fresh.add(process(602, "quilmet-agent", 0));  // root's
        fresh.add(process(603, "quilmet-agent-dev"));
        fresh.add(process(kSelfPid, "quilmet-agent"));
        answer = HolderAnswer{version, std::nullopt};
        locks.clear();
        // The first result goes to the initial attempt and the other three to the retries, so the
        // third retry wins.
        locks.push_back(held());
        locks.push_back(held());
        locks.push_back(held());
        locks.push_back(won());
        clock.clear_sleeps();
        auto p = ports();
        p.processes = &fresh;

        EXPECT_TRUE(claim_single_instance(p));
        auto skew =
            logs.find("lock holder speaks an older protocol — taking over", "quilmet_agent::takeover");
        ASSERT_EQ(skew.size(), 1u);
        EXPECT_EQ(*skew[0].field("skew"),
                  fmt::format("the agent speaks protocol v{}, older than this client's v35; "
                              "it is waiting to be replaced",
                              version));
        // With no holder pid, both 600 and 601 qualify. The other three fail on owner, on name, or
        // on being this process.
        EXPECT_EQ(fresh.signals(), (std::vector<Signal>{{600, SIGTERM}, {601, SIGTERM}}));
        EXPECT_EQ(logs.count("sent SIGTERM to the stale agent", "quilmet_agent::takeover"), 2u);
        // The first retry follows the signals without a wait, and a busy retry is followed by 200
        // ms of sleep. Two busy retries give two sleeps, and the winning one adds none.
        EXPECT_EQ(clock.sleeps(), (std::vector<runtime::Duration>{200ms, 200ms}));
        EXPECT_TRUE(logs.contains("replaced a stale agent — continuing as the new one", "quilmet_agent"));
        EXPECT_FALSE(logs.contains("another quilmet-agent is already running — exiting"));
    }
}

TEST_F(Takeover, AKnownHolderPidIsTheOnlyProcessSignalled) {
    table.add(process(600, "quilmet-agent"));
    table.add(process(601, "quilmet-agent"));  // a newer agent starting at the same moment
    // The same version as the default answer, but with a pid: 601 has the right name and user and
    // is still spared, because it is not the process that answered.
    answer = HolderAnswer{34, 600};
    locks.push_back(held());
    locks.push_back(won());
    EXPECT_TRUE(claim_single_instance(ports()));
    EXPECT_EQ(table.signals(), (std::vector<Signal>{{600, SIGTERM}}));
}

TEST_F(Takeover, EverySignalRefusedGivesUpWithoutALockAttempt) {
    table.add(process(600, "quilmet-agent"));
    table.add(process(601, "quilmet-agent"));
    // With both signals refused, nothing has asked the holder to leave, so waiting for its lock
    // would be pointless. The single attempt counted below is the initial one.
    table.refuse_signals(600);
    table.refuse_signals(601);
    locks.push_back(held());
    EXPECT_FALSE(claim_single_instance(ports()));
    EXPECT_EQ(logs.count("could not signal the stale agent", "quilmet_agent::takeover"), 2u);
    EXPECT_EQ(lock_attempts, 1);
    EXPECT_TRUE(exited_for_holder());
}

TEST_F(Takeover, WithNoCandidateTheLockIsTriedTwentyTimesThenGivenUp) {
    // Having nobody to signal is not treated like a refused signal: the holder may have exited
    // since it answered, so the retries go ahead.
    table.add(process(600, "quilmet-agent", 1001));  // another user's agent is no candidate
    EXPECT_FALSE(claim_single_instance(ports()));
    EXPECT_TRUE(logs.contains("stale agent already gone — trying for its lock", "quilmet_agent::takeover"));
    // One initial attempt plus twenty retries. The last busy retry is followed by a sleep too, so
    // 20 × 200 ms = 4 s pass before the takeover is given up.
    EXPECT_EQ(lock_attempts, 21);
    EXPECT_EQ(clock.sleeps(), std::vector<runtime::Duration>(20, 200ms));
    EXPECT_TRUE(logs.contains("stale agent did not release the lock — giving up the takeover",
                              "quilmet_agent::takeover"));
    EXPECT_TRUE(exited_for_holder());
    EXPECT_TRUE(table.signals().empty());
}

TEST_F(Takeover, ARetryFailingOtherThanBusyStopsAtOnce) {
    table.add(process(600, "quilmet-agent"));
    // The initial attempt and the first retry are busy, and the second retry fails with an I/O
    // error. That makes three attempts, and the eighteen retries left are dropped.
    locks.push_back(held());
    locks.push_back(held());
    locks.push_back(err(LockError(LockError::Attempt{std::make_error_code(std::errc::io_error), kLockPath})));
    EXPECT_FALSE(claim_single_instance(ports()));
    auto warned = logs.find("single-instance retry failed during takeover", "quilmet_agent::takeover");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("error"), "lock attempt at " + kLockPath.string() + " failed");
    EXPECT_EQ(lock_attempts, 3);
    EXPECT_TRUE(exited_for_holder());
}

TEST(TakeoverLock, ASecondClaimWhileTheLockIsHeldFindsTheHolderInCharge) {
    testing::TempDir dir;
    // HOME and the user database both name the temporary directory, so the lock file is created
    // there and not in the real home.
    core::config::MapEnvironment env{{"HOME", dir.path().string()}};
    core::config::FixedUserDatabase users(dir.path().string());
    testing::LogCapture logs;
    // first owns the lock for as long as it lives. The second claim comes from the same process,
    // so the lock has to conflict between two handles and not just between two processes.
    auto first = claim_single_instance(core::config::BuildProfile::Dev, env, users);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path(), dir.path() / ".config/quilmet-dev/agent.lock");
    // Nobody answers on the profile's socket: the holder stays in charge, nothing is signalled.
    auto ports = takeover_ports(core::config::BuildProfile::Dev, env, users);
    // The fake table takes the place of the real one, so a wrong decision would show up in the
    // test without a signal reaching a running process.
    testing::FakeProcessTable table;
    ports.processes = &table;
    EXPECT_FALSE(claim_single_instance(ports));
    EXPECT_TRUE(logs.contains("another quilmet-agent is already running — exiting"));
    // Dropping the handle releases the lock. The same ports then succeed, so the refusal above was
    // due to the lock alone.
    first.reset();
    EXPECT_TRUE(claim_single_instance(ports));
}

asio::awaitable<Result<HolderAnswer, ProbeFailure>> answer_34() {
    co_return HolderAnswer{34, 77};
}
asio::awaitable<Result<HolderAnswer, ProbeFailure>> throwing_probe() {
    throw std::runtime_error("boom");
    // Never reached, but a co_return in the body is what makes this function a coroutine. The
    // exception therefore surfaces when the result is awaited, not when the function is called.
    co_return HolderAnswer{};
}

TEST(TakeoverProbe, AnAsynchronousProbeRunsToItsEndOnARunTimeOfItsOwn) {
    // Takes the coroutine function and returns its finished result, so synchronous code can use an
    // asynchronous probe. An exception comes back as a Call failure instead of escaping, and
    // claim_single_instance then leaves the holder in charge.
    auto answer = run_probe_on_own_runtime(answer_34);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->version, 34u);
    EXPECT_EQ(answer->peer_pid, 77u);
    auto failed = run_probe_on_own_runtime(throwing_probe);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ProbeFailure::Kind::Call);
}

TEST(TakeoverProbe, TheClientsAnswerReadsAsTheHoldersVersionOrAsWhyItCouldNotBeAsked) {
    using Answer = Result<ipc::ProtocolVersionAnswer, ipc::ClientError>;
    auto ok = holder_probe_result(Answer(ipc::ProtocolVersionAnswer{34, pid_t{4242}}));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->version, 34u);
    EXPECT_EQ(ok->peer_pid, 4242u);
    // A socket that does not tell, or tells nonsense, names no process.
    for (std::optional<pid_t> peer :
         {std::optional<pid_t>{}, std::optional<pid_t>{0}, std::optional<pid_t>{-1}}) {
        // The pid decides who gets signalled, and kill() reads 0 as the caller's process group and
        // -1 as every process it may signal. Such values become nullopt, and the choice falls back
        // to name and user.
        auto answer = holder_probe_result(Answer(ipc::ProtocolVersionAnswer{35, peer}));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->peer_pid, std::nullopt);
    }
    const struct {
        ipc::ClientError error;
        ProbeFailure::Kind kind;
    } failures[] = {
        {ipc::ClientError::connect_failed(ipc::IoError{ipc::IoErrorKind::NotFound, "gone"}),
         ProbeFailure::Kind::Connect},
        {ipc::ClientError::call_failed(ipc::RpcCallError{}), ProbeFailure::Kind::Call},
        {ipc::ClientError::timeout(), ProbeFailure::Kind::Timeout},
    };
    for (const auto& c : failures) {
        auto failed = holder_probe_result(Answer(err(c.error)));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, c.kind);
        // The message is the client error's own formatted text, so the reason survives the
        // reduction to three kinds.
        EXPECT_EQ(failed.error().message, fmt::format("{}", c.error));
    }
}

TEST(TakeoverProbe, AnEmptySocketCannotBeAskedAndSaysSoAtOnce) {
    testing::TempDir dir;
    // No socket file exists at this path, so the connect is refused outright and the kind is
    // Connect. A listener with a full backlog gives Timeout instead.
    auto answer = query_holder_protocol_version(ipc::LocalSocketName{(dir.path() / "agent.sock").string()});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ProbeFailure::Kind::Connect);
}

}  // namespace
}  // namespace quilmet::agent
