/*
 * Drives the agent's decision to arm, and the steps that follow it, from the test thread. Decision
 * feeds await_arming through channel senders it keeps and a manual clock, letting the io_context
 * go idle after each input so that the outcome can be read at once. Lifecycle runs run_lifecycle
 * as a whole, with ports that append a word to a shared list of steps, so that both the order and
 * the absence of a step can be checked. The remaining tests call the signal listener and the
 * overlay helper functions directly, against real signals and real files.
 */
#include "quilmet/agent/lifecycle.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "quilmet/korvane/manager.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/runtime/thread.hpp"
#include "quilmet/testing/live_threads.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::agent::lifecycle {
namespace {

using namespace std::chrono_literals;
using ipc::ClientKind;

// These texts are matched against captured log messages, so rewording a message in the agent means
// rewording it here. Where a test expects a count of zero, a stale text would go unnoticed.
constexpr std::string_view kDormantLine = "launch_at_login is off — dormant until a client demands arming";
constexpr std::string_view kRearmLine =
    "launch_at_login is off, but this login armed an agent that did not quit — re-arming";
constexpr std::string_view kNoDemandLine = "no arming demand — exiting until wanted";
constexpr std::string_view kRelaunchFailed =
    "could not schedule updated agent relaunch — keeping the current image and retrying";

// Runs the io_context until nothing is ready; false when it is still busy after many passes, which
// means a wait is spinning instead of parking.
bool settle_within(asio::io_context& io) {
    for (int pass = 0; pass < 1000; ++pass) {
        // An io_context that has run out of work is left stopped, and poll would then return zero
        // without looking at newly queued handlers, so each pass restarts it first.
        io.restart();
        // poll returns how many handlers it ran; zero means that nothing was ready and the
        // coroutine under test is parked or finished.
        if (io.poll() == 0) return true;
    }
    return false;
}

// Gives an operation without a result the value true, so that run_awaitable has something to
// return. An exception from the operation passes through and no value is produced.
asio::awaitable<bool> completed(asio::awaitable<void> op) {
    co_await std::move(op);
    co_return true;
}

// await_arming over test channels, on a manual clock driven from the test thread.
struct Decision {
    testing::LogCapture logs{"info"};
    testing::ManualClock clock;
    asio::io_context io;
    // The senders are optional because their channels only come into being in start(). Resetting
    // one later closes its channel, which is how a test plays a missing RPC server.
    std::optional<runtime::UnboundedSender<ClientKind>> declare;
    std::optional<runtime::UnboundedSender<int>> signal;
    std::optional<StopRequestSender> stop;
    LifecyclePorts ports;
    int record_reads = 0;
    bool record_matches = false;
    bool relaunch_succeeds = false;
    std::vector<std::filesystem::path> relaunched;
    // Initialised from the clock, so the clock has to be declared above it. start() sets it again
    // just before the wait is spawned.
    runtime::Instant began = clock.now();
    // Declared last and therefore destroyed first, while the io_context, the ports and the clock
    // that the coroutine works with still exist.
    std::optional<testing::Spawned<std::optional<ArmingContext>>> decided;

    Decision() {
        // The ports hold the address of the clock and lambdas that capture this, so a Decision
        // must stay where it was built and not be copied or moved.
        ports.clock = &clock;
        ports.record_matches = [this] {
            ++record_reads;
            // The flag is read at the time of the call, so a test may set it after construction as
            // long as it does so before start().
            return record_matches;
        };
        ports.schedule_relaunch = [this](const std::filesystem::path& path) -> Result<void, std::error_code> {
            // The path is noted before the outcome is chosen, so failed attempts are counted too.
            // Unless a test sets relaunch_succeeds, scheduling fails with permission_denied.
            relaunched.push_back(path);
            if (relaunch_succeeds) return {};
            return err(std::make_error_code(std::errc::permission_denied));
        };
    }

    // Builds the channels, keeps the sending ends and hands the receiving ends to await_arming.
    // When it returns, the wait has either ended or parked, so ended() can be checked straight
    // away. It has to run before any of the helpers below, which dereference the senders and the
    // spawned result.
    void start(bool launch_at_login) {
        auto [declare_tx, declare_rx] = runtime::unbounded_channel<ClientKind>();
        auto [signal_tx, signal_rx] = runtime::unbounded_channel<int>();
        auto [stop_tx, stop_rx] = make_stop_request_channel();
        auto [arming_tx, arming_rx] = runtime::unbounded_channel<ArmingNotice>();
        startup::InputRuntime runtime;
        declare.emplace(std::move(declare_tx));
        runtime.client_declarations.emplace(std::move(declare_rx));
        signal.emplace(std::move(signal_tx));
        stop.emplace(std::move(stop_tx));
        ArmingContext context{
            std::move(runtime), std::move(arming_tx), std::move(stop_rx), std::move(signal_rx), false,
            launch_at_login};
        // Taken before the coroutine is spawned, so the offsets given to at() count from the start
        // of the wait.
        began = clock.now();
        decided = testing::spawn(io, await_arming(std::move(context), ports));
        // ASSERT_TRUE leaves only this helper, not the calling test; the test carries on but is
        // marked as failed.
        ASSERT_TRUE(settle_within(io));
    }
    // Moves the clock to `offset` after the wait began and lets the wait react.
    void at(runtime::Duration offset) {
        // Offsets are absolute, not increments: at(10s) followed by at(30s) leaves the clock 30
        // seconds after the start, not 40.
        clock.advance_to(began + offset);
        ASSERT_TRUE(settle_within(io));
    }
    void declare_client(ClientKind kind) {
        ASSERT_TRUE(declare->send(kind));
        ASSERT_TRUE(settle_within(io));
    }
    void request_stop(StopRequest request) {
        ASSERT_TRUE(stop->send(std::move(request)));
        ASSERT_TRUE(settle_within(io));
    }
    // The tests assert this before they call armed(), since armed() reads a result that exists
    // only once the wait has ended.
    bool ended() const { return decided->ready(); }
    // True when it armed, false when it ended without arming.
    bool armed() { return decided->get().has_value(); }
};

TEST(AwaitArming, LaunchAtLoginArmsAtOnceWithoutReadingTheRecord) {
    Decision d;
    // The record would match if it were asked for, so a read count of zero shows that the setting
    // alone decided.
    d.record_matches = true;
    d.start(true);
    ASSERT_TRUE(d.ended());
    EXPECT_TRUE(d.armed());
    EXPECT_EQ(d.record_reads, 0);
    EXPECT_TRUE(d.logs.records().empty());
}

TEST(AwaitArming, AMatchingRecordReArmsAndAnyOtherGoesDormant) {
    for (bool matches : {true, false}) {
        SCOPED_TRACE(matches);
        Decision d;
        d.record_matches = matches;
        d.start(false);
        // One read in both cases: the record is consulted when the wait is entered and not polled
        // again.
        EXPECT_EQ(d.record_reads, 1);
        // With a match the decision has already ended inside start(); without one it is still
        // parked when start() returns.
        EXPECT_EQ(d.ended(), matches);
        EXPECT_EQ(d.logs.count(kRearmLine, kLifecycleTarget), matches ? 1u : 0u);
        EXPECT_EQ(d.logs.count(kDormantLine, kLifecycleTarget), matches ? 0u : 1u);
    }
}

TEST(DormantWait, ACliDeclarationIsServedAndALaterGuiArms) {
    Decision d;
    d.start(false);
    d.at(10s);
    d.declare_client(ClientKind::Cli);
    EXPECT_FALSE(d.ended());
    // Still inside the 60 second limit, so it is the GUI and not the timer that ends the wait.
    d.at(30s);
    d.declare_client(ClientKind::Gui);
    ASSERT_TRUE(d.ended());
    EXPECT_TRUE(d.armed());
    auto served = d.logs.find("served while dormant — not arming", kLifecycleTarget);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(*served[0].field("client"), "Cli");
    auto records = d.logs.records();
    ASSERT_FALSE(records.empty());
    // The arming line is the last record, so nothing is logged once the decision has been made.
    EXPECT_EQ(records.back().message, "GUI connected — arming");
    EXPECT_EQ(d.logs.count(kNoDemandLine), 0u);
}

// Served clients must not push the deadline back. The last declarations come at 40 seconds; if
// they restarted the timer the wait would run until 100, yet it is still open at 59.999 and over
// at 60.
TEST(DormantWait, WithoutAGuiTheWaitEndsSixtySecondsAfterItBegan) {
    Decision d;
    d.start(false);
    d.at(5s);
    d.declare_client(ClientKind::Cli);
    d.at(40s);
    d.declare_client(ClientKind::Overlay);
    d.declare_client(ClientKind::Cli);
    d.at(59s + 999ms);
    EXPECT_FALSE(d.ended());
    d.at(60s);
    ASSERT_TRUE(d.ended());
    EXPECT_FALSE(d.armed());
    auto served = d.logs.find("served while dormant — not arming");
    ASSERT_EQ(served.size(), 3u);
    // Records come back in the order they were logged: Cli at 5 seconds, then Overlay and Cli at
    // 40, so index 1 is the Overlay.
    EXPECT_EQ(*served[1].field("client"), "Overlay");
    EXPECT_EQ(d.logs.count(kNoDemandLine, kLifecycleTarget), 1u);
}

// Without an RPC server the declaration channel is closed from the start: the wait must park on
// the other branches rather than fire the closed one over and over.
TEST(DormantWait, AClosedDeclarationChannelNeitherSpinsNorEndsTheWait) {
    Decision d;
    d.start(false);
    // Dropping the only sender closes the channel. If the closed branch kept completing, the next
    // settle_within would run out of passes and return false.
    d.declare.reset();
    ASSERT_TRUE(settle_within(d.io));
    d.at(30s);
    EXPECT_FALSE(d.ended());
    d.at(60s);
    ASSERT_TRUE(d.ended());
    EXPECT_FALSE(d.armed());
    EXPECT_EQ(d.logs.count(kNoDemandLine), 1u);
}

TEST(DormantWait, SignalsAndStopRequestsEndTheWait) {
    struct Case {
        const char* name;
        std::function<void(Decision&)> act;
        std::string_view line;
    };
    // Lives outside the loop so that the reply's receiver outlasts the Decision that was given the
    // sending end, and can still be inspected after the loop.
    std::optional<AckReceiver> reply;
    const Case cases[] = {
        {"SIGTERM", [](Decision& d) { ASSERT_TRUE(d.signal->send(SIGTERM)); },
         "shutdown signal while dormant — exiting"},
        {"SIGINT", [](Decision& d) { ASSERT_TRUE(d.signal->send(SIGINT)); },
         "shutdown signal while dormant — exiting"},
        {"tray quit",
         [&reply](Decision& d) {
             auto [tx, rx] = runtime::oneshot<std::monostate>();
             reply.emplace(std::move(rx));
             d.request_stop(TrayQuit{std::move(tx)});
         },
         "tray quit while dormant — exiting"},
        {"uninstalled", [](Decision& d) { d.request_stop(Uninstalled{}); },
         "uninstalled while dormant — exiting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Decision for each row, since a wait that has ended cannot be reused.
        Decision d;
        d.start(false);
        // Twenty seconds is well short of the limit, so an ended wait must be due to the row's
        // action; the zero count of the no-demand line confirms it.
        d.at(20s);
        c.act(d);
        // The two signal rows only queue a number, so the wait has to be given a chance to react
        // here. request_stop has already done this for the other rows.
        ASSERT_TRUE(settle_within(d.io));
        ASSERT_TRUE(d.ended());
        EXPECT_FALSE(d.armed());
        EXPECT_EQ(d.logs.count(c.line, kLifecycleTarget), 1u);
        EXPECT_EQ(d.logs.count(kNoDemandLine), 0u);
    }
    // The tray's reply is released unanswered.
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->try_recv());
    // Closed means that the sending end was destroyed without a value, so whoever waits on the
    // reply is not left hanging.
    EXPECT_EQ(reply->try_recv().error(), runtime::TryRecvError::Closed);
}

// The two outcomes of a relaunch look different to the requester. A failure sends a value through
// the ack and the wait goes on; a success drops the ack unsent and the wait ends. The failed
// attempt at 50 seconds also leaves the deadline alone: the wait is over at 60, not at 110.
TEST(DormantWait, AFailedRelaunchAnswersTheAckAndTheTimerStillEndsTheWait) {
    Decision d;
    d.start(false);
    d.at(50s);
    auto [ack_tx, ack_rx] = runtime::oneshot<std::monostate>();
    d.request_stop(ExecutableChanged{"/opt/quilmet/agent", std::move(ack_tx)});
    EXPECT_FALSE(d.ended());
    ASSERT_EQ(d.relaunched.size(), 1u);
    EXPECT_EQ(d.relaunched[0], "/opt/quilmet/agent");
    auto changed = d.logs.find("executable changed while dormant — scheduling relaunch");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(*changed[0].field("path"), "/opt/quilmet/agent");
    auto warned = d.logs.find(kRelaunchFailed, kLifecycleTarget);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    // field yields a pointer that is null when the record has no such field. The text of the error
    // is left open here.
    EXPECT_NE(warned[0].field("error"), nullptr);
    EXPECT_TRUE(ack_rx.try_recv());  // the empty value: the image stays
    d.at(60s);
    ASSERT_TRUE(d.ended());
    EXPECT_EQ(d.logs.count(kNoDemandLine), 1u);
}

TEST(DormantWait, AScheduledRelaunchReleasesTheAckAndEnds) {
    Decision d;
    d.relaunch_succeeds = true;
    d.start(false);
    auto [ack_tx, ack_rx] = runtime::oneshot<std::monostate>();
    d.request_stop(ExecutableChanged{"/opt/quilmet/agent", std::move(ack_tx)});
    // The clock has not moved since start(), so the timer cannot have ended this wait.
    ASSERT_TRUE(d.ended());
    EXPECT_FALSE(d.armed());
    EXPECT_EQ(d.logs.count(kRelaunchFailed), 0u);
    EXPECT_EQ(ack_rx.try_recv().error(), runtime::TryRecvError::Closed);
}

// A signal that cannot be listened for (nobody can catch SIGKILL) is warned of with its number;
// the others are still delivered.
TEST(SignalHandlers, OneThatCannotBeInstalledIsWarnedOfAndTheOthersStillListen) {
    testing::LogCapture logs;
    asio::io_context io;
    // The number that must fail comes first, which shows that installation goes on after a failure
    // instead of stopping there.
    constexpr int kNumbers[] = {SIGKILL, SIGUSR1};
    auto signals = install_signal_handlers(io.get_executor(), kNumbers);
    const auto warned = logs.find("could not install signal handler", "quilmet_agent::shutdown");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    ASSERT_TRUE(warned[0].field("kind") && warned[0].field("error"));
    EXPECT_EQ(*warned[0].field("kind"), "9");
    EXPECT_FALSE(warned[0].field("error")->empty());
    // A single record in total: SIGUSR1 was installed without a warning. That matters below,
    // because an unhandled SIGUSR1 would terminate the test process.
    EXPECT_EQ(logs.records().size(), 1u);

    ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
    auto delivered = signals.try_recv();
    // Delivery passes through the io_context and may take a moment. Up to 5000 rounds of at most 2
    // milliseconds each bound the wait at roughly 10 seconds, and the loop stops on the first
    // value.
    for (int i = 0; i < 5000 && !delivered; ++i) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(2));
        delivered = signals.try_recv();
    }
    ASSERT_TRUE(delivered);
    EXPECT_EQ(*delivered, SIGUSR1);
}  // the io_context takes its listeners with it, and SIGUSR1 is back at its default

TEST(OverlayHelper, TheFirstRegularFileWinsAndTheOthersAreSkippedSilently) {
    testing::LogCapture logs;
    testing::TempDir dir;
    const auto folder = dir.path() / "folder";
    const auto dangling = dir.path() / "dangling";
    const auto helper = dir.path() / "helper";
    std::filesystem::create_directory(folder);
    // A symlink whose target is absent: the name is in the directory, but following it leads to no
    // regular file.
    std::filesystem::create_symlink(dir.path() / "missing", dangling);
    // The temporary stream is closed at the end of the statement, so the file exists before its
    // permissions are changed.
    std::ofstream(helper) << "#!/bin/sh\n";
    std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
    EXPECT_EQ(choose_overlay_helper({folder, dangling, helper, dir.path() / "later"}), helper);
    // Without the helper no candidate is left. The choice itself stays silent even then; the
    // message about a missing overlay comes from start_overlay_supervisor, as the next test shows.
    EXPECT_EQ(choose_overlay_helper({folder, dangling}), std::nullopt);
    EXPECT_TRUE(logs.records().empty());
}

TEST(OverlayHelper, WithoutACandidateTheOverlayIsDisabledAndNoSupervisorRuns) {
    testing::LogCapture logs;
    testing::TempDir dir;
    start_overlay_supervisor({dir.path() / "absent"});
    EXPECT_EQ(logs.count("Ravezer Idoz overlay binary not found — overlay disabled", kOverlayTarget), 1u);
    EXPECT_EQ(testing::threads_named(kOverlaySupervisorThread), 0u);
}

// The whole lifecycle over a real input runtime on the simulated HID stack, every outside step
// replaced by a recorder.
struct Lifecycle {
    testing::LogCapture logs{"info"};
    platform::sim::SimHidEnvironment hid;
    // A fixed HOME and a user database without an entry keep the account running the tests out of
    // the result.
    core::config::MapEnvironment env{{"HOME", "/home/ada"}};
    core::config::FixedUserDatabase users{std::nullopt};
    std::vector<std::string> steps;
    bool tap_possible = true;
    // Keeps what the armed session was given, so that a test can inspect it after run_lifecycle
    // has returned.
    std::optional<ArmedSessionInputs> session;
    std::optional<runtime::UnboundedSender<int>> signal;
    std::optional<ArmingReceiver> arming_rx;

    // The lambdas capture this and the startup ports point at env and users, so the Lifecycle must
    // outlive every copy of the returned ports. tap_possible is read when the port is called, not
    // when it is built.
    LifecyclePorts ports() {
        LifecyclePorts p;
        p.remove_legacy_launch_agents = [this] { steps.push_back("legacy"); };
        // Both grants are denied in every run, so whether the prompt appears depends on the trial
        // tap and not on these.
        p.startup.accessibility_granted = [] { return false; };
        p.startup.input_monitoring_granted = [] { return false; };
        p.startup.environment = &env;
        p.startup.users = &users;
        p.startup.profile = core::config::BuildProfile::Production;
        p.startup.backend = std::make_shared<hid::HidBackend>(korvane::HidManager::create(hid.hid, hid.queue),
                                                              runtime::subscribe_device_io_gate());
        p.tasks = startup::StartupTasks{{}, {}, {}, {}};
        p.record_matches = [this] {
            steps.push_back("record read");
            return false;
        };
        p.write_record = [this] {
            // The notice is queued before anything else of the arming happens.
            steps.push_back(arming_rx->try_recv() ? "record after notice" : "record without notice");
        };
        p.start_overlay_supervisor = [this] { steps.push_back("overlay"); };
        p.can_create_event_tap = [this] {
            steps.push_back("trial tap");
            return tap_possible;
        };
        p.prompt_accessibility = [this] { steps.push_back("prompt"); };
        p.signals = [this](const asio::any_io_executor&) {
            steps.push_back("signals");
            auto [tx, rx] = runtime::unbounded_channel<int>();
            // Keeping the sender holds the signal channel open; a dropped one would look like a
            // closed channel to the receiver.
            signal.emplace(std::move(tx));
            // A name from a structured binding is not moved implicitly on return, so the move has
            // to be written out.
            return std::move(rx);
        };
        p.armed_session = [this](ArmedSessionInputs inputs) -> asio::awaitable<void> {
            steps.push_back("session");
            // The inputs are kept and the coroutine then finishes at once, which lets
            // run_lifecycle come to its end.
            session.emplace(std::move(inputs));
            co_return;
        };
        return p;
    }

    void run(core::config::Config config) {
        auto [arming_tx, rx] = runtime::unbounded_channel<ArmingNotice>();
        // Stored before the lifecycle starts, because write_record dereferences it during the run.
        arming_rx.emplace(std::move(rx));
        // stop_tx stays in scope until the run is over, so the stop channel is open throughout.
        auto [stop_tx, stop_rx] = make_stop_request_channel();
        testing::run_awaitable(
            completed(run_lifecycle(std::move(arming_tx), std::move(config), std::move(stop_rx), ports())));
    }
};

core::config::Config settings(bool launch_at_login, bool capture) {
    core::config::Config config;
    config.app_settings.launch_at_login = launch_at_login;
    config.app_settings.capture_mouse_events = capture;
    return config;
}

// The first four steps are common to all rows and only the tail varies. Without capture no tap is
// tried; with capture a successful trial leads straight to the session, and a failed one adds the
// prompt, after which the session starts all the same. "record read" is missing because
// launch_at_login is on.
TEST(Arming, TheStepsRunInOrderAndThePromptOnlyWhenCaptureNeedsIt) {
    struct Case {
        bool capture;
        bool tap_possible;
        std::vector<std::string> tail;  // after the overlay
    };
    const Case cases[] = {
        {false, false, {"session"}},
        {true, true, {"trial tap", "session"}},
        {true, false, {"trial tap", "prompt", "session"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "capture " << c.capture << ", tap " << c.tap_possible);
        Lifecycle l;
        l.tap_possible = c.tap_possible;
        l.run(settings(true, c.capture));
        std::vector<std::string> expected{"legacy", "signals", "record after notice", "overlay"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(l.steps, expected);
        ASSERT_TRUE(l.session);
        EXPECT_EQ(l.session->capture_mouse_events, c.capture);
        EXPECT_FALSE(l.session->role_watchers);
        // Declarations after arming go into a closed channel and change nothing.
        EXPECT_FALSE(l.session->runtime.client_declarations);
        // The sender may be absent, as no RPC server task is set here. If there is one, sending
        // must fail because the receiver has been dropped.
        if (l.session->runtime.client_declaration_sender) {
            EXPECT_FALSE(l.session->runtime.client_declaration_sender->send(ClientKind::Gui));
        }
        // The arming sender is gone: the main thread sees one notice, then the channel closed.
        EXPECT_EQ(l.arming_rx->try_recv().error(), runtime::TryRecvError::Closed);
    }
}

TEST(Arming, AGuiDeclarationWhileStartingArmsAsSoonAsTheWaitBegins) {
    Lifecycle l;
    auto ports = l.ports();
    // The server's seam keeps the sender and declares at once, before the wait has begun.
    ports.tasks.rpc_server = [](const asio::any_io_executor&, startup::InputRuntime& runtime,
                                const startup::StartupPorts&) {
        ASSERT_TRUE(runtime.client_declaration_sender);
        ASSERT_TRUE(runtime.client_declaration_sender->send(ClientKind::Gui));
    };
    // Repeats the body of run(), which builds its own ports and so could not pass on the replaced
    // rpc_server task.
    auto [arming_tx, rx] = runtime::unbounded_channel<ArmingNotice>();
    l.arming_rx.emplace(std::move(rx));
    auto [stop_tx, stop_rx] = make_stop_request_channel();
    testing::run_awaitable(completed(
        run_lifecycle(std::move(arming_tx), settings(false, false), std::move(stop_rx), std::move(ports))));
    // The dormant line still appears: the wait is entered first and only then finds the
    // declaration that was queued during startup.
    EXPECT_EQ(l.logs.count(kDormantLine), 1u);
    EXPECT_EQ(l.logs.count("GUI connected — arming"), 1u);
    ASSERT_TRUE(l.session);
}

TEST(Lifecycle, AFailingInputRuntimeEndsWithOnlyItsOwnWarning) {
    Lifecycle l;
    // Makes the start of the thread with this name fail for as long as the object lives, so it has
    // to be in place before run().
    runtime::ScopedSpawnFailure failing{std::string(agent_core::input_runtime::kButtonWorkerThread)};
    l.run(settings(false, true));
    // Only the step ahead of the input runtime has run. Signals were not set up and the record was
    // neither read nor written.
    EXPECT_EQ(l.steps, std::vector<std::string>{"legacy"});
    EXPECT_FALSE(l.session);
    EXPECT_EQ(l.logs.count(kDormantLine), 0u);
    EXPECT_EQ(l.logs.count("could not start button lifecycle worker — agent exiting"), 1u);
    // Closed with no notice before it: the receiving side learns that the agent ended without
    // arming.
    EXPECT_EQ(l.arming_rx->try_recv().error(), runtime::TryRecvError::Closed);
}

}  // namespace
}  // namespace quilmet::agent::lifecycle
