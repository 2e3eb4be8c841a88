/*
 * Drives the pairing watcher with scripted sessions in place of real device access and checks
 * which commands reach a session and which reports come back. Most watcher tests push commands
 * through a Harness, which runs the watcher on an io_context polled by hand, so everything happens
 * on the test's own thread in a fixed order. Each accepted start takes the next Script from a
 * shared queue, and a SessionLog records what the session saw. The last two tests call
 * start_pairing_watcher instead, with the watcher's real thread or a forced start failure.
 */
#include "quilmet/agent-core/watchers/pairing.hpp"

#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "quilmet/runtime/thread.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using namespace std::chrono_literals;
using Event = PairingEvent;
using Error = PairingSessionError;

Event started() { return Event{Event::Started{}}; }
Event found(std::string name) { return Event{Event::DeviceFound{device::DiscoveredDevice{std::move(name), {}, {}, 0}}}; }
Event paired(std::uint8_t slot) { return Event{Event::Paired{slot}}; }
Event failed(Error error) { return Event{Event::PairingFailed{std::move(error)}}; }
PairingReport report(Event event, std::uint64_t id) { return PairingReport{std::move(event), PairingSessionId{id}}; }

// Without a receiver the command carries nullopt, which the scripted session records as it
// arrives.
PairingCommand start_cmd(std::uint64_t id, std::optional<std::string> receiver = {}) {
    return PairingCommand{PairingCommand::Start{std::move(receiver), PairingSessionId{id}}};
}
// The fixed address and the raw 0x02 and 0x01 let a test check the conversion: the running session
// gets them as kind Mouse and slot value 1.
PairingCommand pair_cmd(std::uint64_t id, std::string name) {
    return PairingCommand{PairingCommand::Pair{PairingTarget{std::move(name), {1, 2, 3, 4, 5, 6}, 0x02, 0x01},
                                               PairingSessionId{id}}};
}
PairingCommand cancel_cmd(std::uint64_t id) { return PairingCommand{PairingCommand::Cancel{PairingSessionId{id}}}; }

// One scripted session: it emits `events`, then ends with `result`, or, without one, serves its
// control queue until a Cancel (ending with `on_cancel`) or until it is abandoned.
struct Script {
    std::vector<Event> events;
    std::optional<PairingSessionResult> result;
    // Applies when the script waits: by default a Cancel ends the session with the Cancelled error
    // and no event, so the watcher has to supply the terminal report.
    PairingSessionResult on_cancel = err(Error(Error::Cancelled{}));
};
Script ends(std::vector<Event> events, PairingSessionResult result) { return Script{std::move(events), std::move(result)}; }
Script waits(std::vector<Event> events = {}) { return Script{std::move(events), std::nullopt}; }

// Shared by the test and the sessions, so it can still be read after a session's coroutine frame
// is gone.
struct SessionLog {
    std::vector<std::optional<std::string>> receivers;
    std::vector<PairingControl> controls;
    int destroyed = 0;
};

// Lives in the session's coroutine frame, so the count rises both when a session returns and when
// it is destroyed while suspended. A copy of the guard would be counted as well.
struct Destroyed {
    std::shared_ptr<SessionLog> log;
    ~Destroyed() { ++log->destroyed; }
};

// Builds a runner that plays one script per call. The coroutine reaches `scripts` and `log`
// through the closure itself, so the returned runner has to outlive each session it started. The
// queue needs a script for each session that really runs, because front() on an empty deque is
// undefined.
PairingSessionRunner scripted(std::shared_ptr<std::deque<Script>> scripts, std::shared_ptr<SessionLog> log) {
    return [scripts, log](std::optional<std::string> receiver, std::shared_ptr<hid::HidBackend>,
                          runtime::Receiver<PairingControl> control,
                          runtime::UnboundedSender<Event> events) -> asio::awaitable<PairingSessionResult> {
        Destroyed guard{log};
        log->receivers.push_back(receiver);
        // Copied before pop_front, which destroys the element that front() refers to.
        Script script = scripts->front();
        scripts->pop_front();
        // The send result is dropped, so a script plays to its end even when nobody takes its
        // events.
        for (auto& e : script.events) (void)events.send(e);
        if (script.result) co_return *script.result;
        for (;;) {
            auto next = co_await control.async_recv(asio::use_awaitable);
            // A closed control queue ends the session with a success result, unlike a Cancel,
            // which gives `on_cancel`.
            if (!next) co_return PairingSessionResult{};
            // Logged before the check, so a Cancel shows up in `controls` too. A Pair is just
            // recorded and the loop waits for the next control.
            log->controls.push_back(*next);
            if (std::holds_alternative<PairingControl::Cancel>(next->value)) co_return script.on_cancel;
        }
    };
}

// Member order matters: `reports` is initialised by make(), which uses `io`, `scripts`, `log`,
// `commands` and `done`, so these must be declared before it.
struct Harness {
    asio::io_context io;
    std::shared_ptr<std::deque<Script>> scripts = std::make_shared<std::deque<Script>>();
    std::shared_ptr<SessionLog> log = std::make_shared<SessionLog>();
    // Optional so that a test can drop the sender with reset() and close the command channel.
    std::optional<runtime::UnboundedSender<PairingCommand>> commands;
    testing::Spawned<bool> done;
    runtime::Receiver<PairingReport> reports;

    // The scripts are filled in after make() has already spawned the watcher. That works because
    // the runner shares the deque, and no session takes a script until a start command is sent.
    explicit Harness(std::vector<Script> s) : reports(make()) {
        scripts->assign(s.begin(), s.end());
    }
    runtime::Receiver<PairingReport> make() {
        auto [ctx, crx] = runtime::unbounded_channel<PairingCommand>();
        auto [rtx, rrx] = runtime::unbounded_channel<PairingReport>();
        commands.emplace(std::move(ctx));
        // The lambda captures nothing and takes its arguments by value, so they live in the
        // coroutine frame and stay valid after this closure has gone out of scope.
        auto watcher = [](auto c, auto r, PairingSessionRunner run) -> asio::awaitable<bool> {
            PairingDeviceAccess access;  // named: g++ 12 destroys temporaries of a co_await twice
            co_await run_pairing_watcher(std::move(c), std::move(r), std::move(access), std::move(run));
            co_return true;
        };
        done = testing::spawn(io, watcher(std::move(crx), std::move(rtx), scripted(scripts, log)));
        // The explicit move is needed because a structured binding is not moved implicitly on
        // return.
        return std::move(rrx);
    }
    // Polling runs all handlers that are ready without blocking, so the watcher has dealt with
    // this command before the test sends the next one or looks at the log.
    void send(PairingCommand c) {
        ASSERT_TRUE(commands->send(std::move(c)).has_value());
        io.poll();
    }
    // Takes what is queued at this moment and never waits. An empty result means that nothing was
    // reported since the last drain.
    std::vector<PairingReport> drain() {
        io.poll();
        std::vector<PairingReport> out;
        while (auto r = reports.try_recv()) out.push_back(std::move(r).value());
        return out;
    }
};

TEST(PairingSessionId, PrintsAsAOneFieldTuple) {
    EXPECT_EQ(fmt::format("{}", PairingSessionId{7}), "PairingSessionId(7)");
    EXPECT_EQ(fmt::format("{:?}", PairingSessionId{7}), "PairingSessionId(7)");
    // The format flags reach the inner number: 255 prints as ff, and the # form puts the field on
    // its own indented line with a trailing comma.
    EXPECT_EQ(fmt::format("{:x?}", PairingSessionId{255}), "PairingSessionId(ff)");
    EXPECT_EQ(fmt::format("{:#?}", PairingSessionId{7}), "PairingSessionId(\n    7,\n)");
}

TEST(PairingWatcher, PairAndCancelReachOnlyTheRunningSessionAndNothingIsLogged) {
    testing::LogCapture logs;
    // Session 2 takes the waiting script and session 3 the one that ends at once with success and
    // no event.
    Harness h({waits({started()}), ends({}, PairingSessionResult{})});
    // No session runs yet, so this pair and the cancel after it have no target. They are dropped
    // rather than kept for a later session.
    h.send(pair_cmd(1, "idle"));
    h.send(cancel_cmd(1));
    h.send(start_cmd(2, "bolt-1"));
    h.send(start_cmd(3));  // queued
    h.send(pair_cmd(3, "queued"));
    // Naming a queued session does not remove it from the queue: session 3 still runs once session
    // 2 has ended.
    h.send(cancel_cmd(3));
    h.send(pair_cmd(9, "other"));
    EXPECT_TRUE(h.log->controls.empty());
    // Checked before any session ends, because an ending without a terminal event logs a warning
    // of its own.
    EXPECT_EQ(logs.records().size(), 0u);
    h.send(pair_cmd(2, "mouse"));
    ASSERT_EQ(h.log->controls.size(), 1u);
    auto* pair = std::get_if<PairingControl::Pair>(&h.log->controls[0].value);
    ASSERT_NE(pair, nullptr);
    EXPECT_EQ(pair->device, (device::DiscoveredDevice{"mouse", {1, 2, 3, 4, 5, 6}, hidpp::ReceiverDeviceKind::Mouse, 1}));
    EXPECT_EQ(h.drain(), std::vector<PairingReport>{report(started(), 2)});
    // The cancel ends session 2 without a terminal event of its own; the queued start runs next.
    h.send(cancel_cmd(2));
    // Both sessions end without a terminal event, so the watcher makes one from the result: the
    // error itself for session 2, and a fixed Hid error for session 3, whose result was a success.
    EXPECT_EQ(h.drain(), (std::vector<PairingReport>{report(failed(Error::Cancelled{}), 2),
                                                    report(failed(Error::Hid{"pairing session ended without a result"}), 3)}));
    EXPECT_EQ(h.log->receivers, (std::vector<std::optional<std::string>>{"bolt-1", std::nullopt}));
}

// The queue holds one start. With session 1 running, start 2 waits and start 3 is dropped with a
// warning that names session 3, while start 2 keeps its place.
TEST(PairingWatcher, OneStartWaitsAndASecondIsWarnedAndDropped) {
    testing::LogCapture logs;
    // Two scripts for three starts: a third session would find the deque empty.
    Harness h({waits(), ends({started(), paired(2)}, PairingSessionResult{})});
    h.send(start_cmd(1, "a"));
    h.send(start_cmd(2, "b"));
    EXPECT_EQ(logs.count("pairing start received while another start is queued"), 0u);
    h.send(start_cmd(3, "c"));
    auto warned = logs.find("pairing start received while another start is queued", kPairingWatcherTarget);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(*warned[0].field("session"), "PairingSessionId(3)");
    // Ending session 1 is what lets the queued start run, so the reports of session 2 follow the
    // terminal report of session 1 within the same poll.
    h.send(cancel_cmd(1));
    EXPECT_EQ(h.drain(), (std::vector<PairingReport>{report(failed(Error::Cancelled{}), 1), report(started(), 2),
                                                    report(paired(2), 2)}));
    EXPECT_EQ(h.log->receivers, (std::vector<std::optional<std::string>>{"a", "b"}));
    EXPECT_EQ(h.log->destroyed, 2);
}

// A terminal event is held back until the session has ended, while progress passes straight
// through. In the first case paired(1) is held, failed(timeout) is dropped with a warning because
// a terminal is already held, found("late") passes, and paired(1) comes last.
TEST(PairingWatcher, EverySessionEndsWithExactlyOneTerminalEvent) {
    const Error timeout = Error::Timeout{};
    struct Case {
        const char* name;
        Script script;
        std::vector<Event> delivered;
        std::size_t two_terminals_warnings;
        std::size_t no_terminal_warnings;
        // The text of the session's error result, expected in a debug record. Without a value the
        // session ended in success and the plain end message is expected instead.
        std::optional<std::string> debug_error;
    };
    const std::vector<Case> cases = {
        {"second terminal dropped, later progress still first",
         ends({started(), paired(1), failed(timeout), found("late")}, PairingSessionResult{}),
         {started(), found("late"), paired(1)}, 1, 0, std::nullopt},
        {"success without a terminal", ends({started()}, PairingSessionResult{}),
         {started(), failed(Error::Hid{"pairing session ended without a result"})}, 0, 1, std::nullopt},
        {"failure without a terminal", ends({found("x")}, err(timeout)), {found("x"), failed(timeout)}, 0, 1,
         "pairing timed out"},
        {"failure with its terminal", ends({failed(Error::Cancelled{})}, err(Error(Error::Cancelled{}))),
         {failed(Error::Cancelled{})}, 0, 0, "pairing was cancelled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so the counts below start from zero.
        testing::LogCapture logs;
        Harness h({c.script});
        h.send(start_cmd(5));
        std::vector<PairingReport> expected;
        for (const auto& e : c.delivered) expected.push_back(report(e, 5));
        EXPECT_EQ(h.drain(), expected);
        EXPECT_EQ(logs.count("pairing session emitted more than one terminal event"), c.two_terminals_warnings);
        auto missing = logs.find("pairing session ended without a terminal event");
        ASSERT_EQ(missing.size(), c.no_terminal_warnings);
        if (!missing.empty()) {
            EXPECT_EQ(*missing[0].field("session_id"), "PairingSessionId(5)");
        }
        if (c.debug_error) {
            auto ended = logs.find("pairing session ended with error", kPairingWatcherTarget);
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(ended[0].level, log::Level::Debug);
            EXPECT_EQ(*ended[0].field("error"), *c.debug_error);
        } else {
            EXPECT_EQ(logs.count("pairing session ended", kPairingWatcherTarget), 1u);
        }
    }
}

// Closing the command channel abandons the running session instead of finishing it: its frame is
// destroyed, the queued start is discarded and no terminal report is made up.
TEST(PairingWatcher, DroppingEveryCommandSenderAbandonsTheSessionWithoutATerminalEvent) {
    testing::LogCapture logs;
    Harness h({waits({started()}), waits()});
    h.send(start_cmd(1));
    h.send(start_cmd(2));
    h.commands.reset();
    // run() returns when no work is left, so coming back from it already shows that the watcher is
    // not still waiting for something.
    h.io.run();
    EXPECT_TRUE(h.done.ready());
    EXPECT_EQ(h.log->destroyed, 1);
    EXPECT_EQ(h.log->receivers.size(), 1u);  // the queued start never ran
    // A report sent before the shutdown stays readable. Closed, rather than Empty, comes after it
    // because the watcher has let go of its sender.
    EXPECT_EQ(h.reports.try_recv().value(), report(started(), 1));
    EXPECT_EQ(h.reports.try_recv().error(), runtime::TryRecvError::Closed);
    EXPECT_EQ(logs.count("pairing session ended without a terminal event"), 0u);
}

// Reports that can no longer be delivered must not stop the watcher. Session 1 still runs to its
// end, and start 2 is still accepted after it.
TEST(PairingWatcher, SessionsRunToTheirEndWhenTheReaderIsGone) {
    Harness h({ends({started(), paired(1)}, PairingSessionResult{}), ends({started()}, err(Error(Error::Timeout{})))});
    { auto gone = std::move(h.reports); }
    h.send(start_cmd(1));
    h.send(start_cmd(2));
    EXPECT_EQ(h.log->receivers.size(), 2u);
    EXPECT_EQ(h.log->destroyed, 2);
}

TEST(PairingWatcherStart, RunsOnItsOwnThreadUntilTheCommandsAreGone) {
    auto scripts = std::make_shared<std::deque<Script>>(std::deque<Script>{ends({started(), paired(3)}, PairingSessionResult{})});
    auto log = std::make_shared<SessionLog>();
    // Written on the watcher's thread and read here without a lock. It is set before the session
    // sends its first event, so receiving a report orders the write before the read.
    std::string thread_name;
    auto runner = scripted(scripts, log);
    // A plain function rather than a coroutine, so the name is taken at the call itself. It keeps
    // its own copy of `runner`, whose captures the session goes on using.
    PairingSessionRunner named = [&thread_name, runner](auto r, auto b, auto c, auto e) {
        thread_name = std::string(runtime::current_thread_name());
        return runner(std::move(r), std::move(b), std::move(c), std::move(e));
    };
    // From here on the local `ends` hides the script builder of the same name, which is why the
    // script is built further up.
    auto ends = start_pairing_watcher(PairingDeviceAccess{}, PairingWatcherOptions{named});
    ASSERT_TRUE(ends.commands.send(start_cmd(4, "r")).has_value());
    EXPECT_EQ(ends.reports.recv(), report(started(), 4));
    EXPECT_EQ(ends.reports.recv(), report(paired(3), 4));
    EXPECT_EQ(thread_name, "quilmet-pairing-watcher");
    { auto gone = std::move(ends.commands); }
    // recv() blocks until the watcher drops its report sender, so nullopt shows that closing the
    // commands ended it.
    EXPECT_EQ(ends.reports.recv(), std::nullopt);
}

// Whether the run time cannot be built or the thread cannot be spawned, the caller still gets a
// pair of channel ends. Both are already disconnected, so sending fails and receiving reports
// Closed.
TEST(PairingWatcherStart, AFailedStartWarnsAndReturnsDisconnectedEnds) {
    struct Case {
        const char* name;
        bool thread_fails;
        std::string error;
    };
    for (const auto& c : {Case{"run time", false, "no reactor"}, Case{"thread", true, "failed to spawn thread"}}) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        // Optional so that the forced spawn failure is in place for the thread case alone and is
        // lifted at the end of that pass.
        std::optional<runtime::ScopedSpawnFailure> failing;
        if (c.thread_fails) failing.emplace(std::string(kPairingWatcherThread));
        PairingWatcherOptions options;
        if (!c.thread_fails) {
            options.build_run_time = []() -> Result<WatcherRunTime, std::string> { return err(std::string("no reactor")); };
        }
        auto ends = start_pairing_watcher(PairingDeviceAccess{}, std::move(options));
        auto warned = logs.find("could not start the pairing watcher", kPairingWatcherTarget);
        ASSERT_EQ(warned.size(), 1u);
        // A substring match, so any text around the cause does not matter.
        EXPECT_NE(warned[0].field("error")->find(c.error), std::string::npos);
        EXPECT_FALSE(ends.commands.send(start_cmd(1)).has_value());
        EXPECT_EQ(ends.reports.try_recv().error(), runtime::TryRecvError::Closed);
    }
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
