// The AppKit loop's set-up and its ends, and the tray's Quit hand-off to the core.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "quilmet/agent/overlay.hpp"
#include "quilmet/testing/exit_trap.hpp"
#include "tray_support.hpp"

namespace quilmet::agent {
namespace {

using quilmet::testing::ProcessExitCalled;
using testing_support::TrayFixture;

// Records the levels the main thread sets, with whether each came from the main thread.
struct RecordingActivity : tray::HostActivityLevels {
    // Filled in by the AppKitLoop constructor. note() dereferences it, so it must be set before a
    // level is recorded.
    std::shared_ptr<platform::sim::SimDispatch> dispatch;
    std::mutex mutex;
    std::vector<std::string> events;
    void set_console_activity(bool on_console) override {
        note(on_console ? "console=true" : "console=false");
    }
    void clear_activity_starting() override { note("starting cleared"); }
    void note(std::string what) {
        std::lock_guard lock(mutex);
        // The thread becomes part of the recorded text, so comparing with plain strings also
        // proves that the calls came from the main thread.
        events.push_back(what + (dispatch->is_main_thread() ? "" : " (off main)"));
    }
};

// Runs the real loop with recording ports: steps keeps the order of the port calls, and activity
// keeps the levels that were set. The exit trap turns the process exit at the end of the loop into
// an exception, which lets a test look at the results afterwards.
struct AppKitLoop : TrayFixture {
    std::shared_ptr<RecordingActivity> activity = std::make_shared<RecordingActivity>();
    std::vector<std::string> steps;
    bool on_console = true;
    std::pair<runtime::DeviceIoGateSender, runtime::DeviceIoGateReceiver> gate =
        runtime::make_device_io_gate();
    quilmet::testing::ScopedExitTrap exit_trap;

    AppKitLoop() { activity->dispatch = dispatch; }

    // The closures capture this fixture, so the ports must not be used after it is gone.
    tray::AppKitLoopPorts ports() {
        tray::AppKitLoopPorts p;
        p.create_host_activity = [this] {
            steps.push_back("create");
            return activity;
        };
        p.subscribe_power_events = [this](const std::shared_ptr<tray::HostActivityLevels>& state) {
            // Compares pointers, so the step reads "power" just when the loop passes on the very
            // state that create_host_activity returned.
            steps.push_back(state == activity ? "power" : "power without state");
            // An empty handle stands for having no subscription; the loop must still read the
            // console and finish its set-up.
            return std::shared_ptr<void>();
        };
        p.read_session_on_console = [this] {
            steps.push_back("console read");
            return on_console;
        };
        return p;
    }

    // Runs the loop until `stop_after` jobs have been served by it, then lets it end; the core
    // side is given; returns the exit status.
    int run_loop(bool show_in_menu_bar, core::config::AppIcon icon, lifecycle::StopRequestSender core) {
        // The loop ends by leaving the process, so its normal end shows up here as the trap's
        // exception with the exit status.
        try {
            tray::run_appkit_loop(show_in_menu_bar, icon, gate.first, std::move(core), ports());
        } catch (const ProcessExitCalled& exit) {
            return exit.status;
        }
        // Getting this far means that the loop came back to its caller. The -1 differs from the
        // statuses 0 and 1 that the tests expect.
        ADD_FAILURE() << "the loop returned";
        return -1;
    }
};

TEST_F(AppKitLoop, WithoutMenuBarItemTheRestIsStillSetUpAndDeviceIoMayRun) {
    auto [core, requests] = lifecycle::make_stop_request_channel();
    // Queued ahead of the loop, so it runs once the loop serves the main queue. Set-up is complete
    // by then and the loop ends without another thread having to stop it.
    dispatch->main_queue()->async([this] { appkit->stop(); });
    (void)runtime::set_device_io_suspended(gate.first, false);
    {
        auto dropped = std::move(requests);  // no core: the hand-off exits directly
    }
    EXPECT_EQ(run_loop(false, core::config::AppIcon::Quilmet, std::move(core)), 0);

    EXPECT_TRUE(appkit->status_items().empty());
    EXPECT_FALSE(tray::tray_state());
    EXPECT_EQ(appkit->activation_policy(), platform::ActivationPolicy::Accessory);
    EXPECT_TRUE(appkit->finished_launching());
    EXPECT_FALSE(
        runtime::device_io_resumed_now(gate.second));  // paused again by the loop; the state resumes it
    EXPECT_EQ(inject::menu_item_registry().size(), 2u);
    // The session observers do not depend on the menu bar item, because console switches have to
    // reach the device I/O gate with or without it.
    EXPECT_EQ(workspace->observer_count(platform::NS_WORKSPACE_SESSION_DID_RESIGN_ACTIVE), 1u);
    EXPECT_EQ(workspace->observer_count(platform::NS_WORKSPACE_SESSION_DID_BECOME_ACTIVE), 1u);
    // The state comes first because the power subscription is given it.
    EXPECT_EQ(steps, (std::vector<std::string>{"create", "power", "console read"}));
    // Start-up is cleared after the console level is known; the reverse order could open the gate
    // on a level not yet read.
    EXPECT_EQ(activity->events, (std::vector<std::string>{"console=true", "starting cleared"}));
    auto started = logs.find("agent AppKit loop started", "quilmet_agent::tray");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(*started[0].field("show_in_menu_bar"), "false");
    EXPECT_TRUE(
        logs.contains("agent AppKit loop ended — requesting graceful core shutdown", "quilmet_agent::tray"));
    EXPECT_EQ(
        logs.count("no live agent core to accept tray Quit — exiting directly", "quilmet_agent::shutdown"),
        1u);
    // A later reload finds no status item and changes nothing.
    tray::post_set_status_icon(core::config::AppIcon::Prism);
    tray::post_rebuild_status_menu();
    // The two posts above are only queued, so the main queue has to be served before their effect,
    // here none, can be checked.
    appkit->run_until_idle();
    EXPECT_TRUE(appkit->status_items().empty());
}

TEST_F(AppKitLoop, SessionNotificationsSetTheConsoleLevelOnTheMainThread) {
    auto [core, requests] = lifecycle::make_stop_request_channel();
    on_console = false;
    // Queued before the loop: they run once it serves the main queue.
    appkit->post_session_notification(platform::NS_WORKSPACE_SESSION_DID_RESIGN_ACTIVE);
    appkit->post_session_notification(platform::NS_WORKSPACE_SESSION_DID_BECOME_ACTIVE);
    dispatch->main_queue()->async([this] { appkit->stop(); });
    // The core needs its own thread, because the main thread sits in run_loop and, after sending
    // the quit, waits there for the core to end.
    std::thread core_thread([requests = std::move(requests)]() mutable {
        auto request = requests.recv();  // TrayQuit; dropping it tells the main thread the core ended
        EXPECT_TRUE(request && std::holds_alternative<lifecycle::TrayQuit>(*request));
    });
    EXPECT_EQ(run_loop(true, core::config::AppIcon::Quilmet, std::move(core)), 0);
    core_thread.join();
    // The first console=false is the start-up read, made with on_console set to false. The last
    // two entries are the queued notifications: resigning gives false, becoming active gives true.
    EXPECT_EQ(activity->events, (std::vector<std::string>{"console=false", "starting cleared",
                                                          "console=false", "console=true"}));
    // A core that took the request and ended is reported with a different message from a core that
    // was not there at all, though both ways exit with 0 here.
    EXPECT_EQ(logs.count("agent core ended without exiting after tray Quit — exiting directly"), 1u);
}

TEST_F(AppKitLoop, AReloadPostedWhileDormantWinsOverTheStartUpIcon) {
    auto [core, requests] = lifecycle::make_stop_request_channel();
    tray::post_set_status_icon(core::config::AppIcon::Prism);
    catalog::apply_ui_language("de");
    tray::post_rebuild_status_menu();
    // Queued after the icon and menu posts, so both are handled before the loop is told to stop.
    dispatch->main_queue()->async([this] { appkit->stop(); });
    { auto dropped = std::move(requests); }
    EXPECT_EQ(run_loop(true, core::config::AppIcon::Quilmet, std::move(core)), 0);
    ASSERT_EQ(appkit->status_items().size(), 1u);
    auto item = appkit->status_item(appkit->status_items()[0]);
    // The image has to be the one for the posted Prism icon and not for the Quilmet icon passed to
    // run_loop, so the start-up value must not overwrite the earlier post.
    EXPECT_EQ(appkit->image(appkit->button(item->button)->image)->color_type, 4);
    // The language changed before the loop started, so the German title shows that the menu uses
    // the language in force at that time.
    EXPECT_EQ(appkit->item(appkit->menu(item->menu)->items[6])->title, "Quilmet beenden");
}

TEST_F(AppKitLoop, OffTheMainThreadItHandsTheQuitOverWithStatusOne) {
    auto [core, requests] = lifecycle::make_stop_request_channel();
    { auto dropped = std::move(requests); }
    int status = -1;
    std::thread([&, core = std::move(core)]() mutable {
        // The trap's exception is thrown and caught on this same thread, inside run_loop. One that
        // left the thread's function would terminate the whole test process.
        status = run_loop(true, core::config::AppIcon::Quilmet, std::move(core));
    }).join();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(
        logs.count("agent AppKit loop not started off the main thread — exiting", "quilmet_agent::tray"), 1u);
    EXPECT_EQ(logs.count("no live agent core to accept tray Quit — exiting directly"), 1u);
    // The policy is still unset and no port was called, so the thread check comes before the first
    // AppKit call and before the host activity is created.
    EXPECT_FALSE(appkit->activation_policy());
    EXPECT_TRUE(steps.empty());
}

using TrayQuit = TrayFixture;

TEST_F(TrayQuit, QuitAsksARunningCompanionThenTheOverlayThenTheCore) {
    quilmet::testing::ScopedExitTrap exit_trap;
    // A fake program takes the place of the system's open command and logs its arguments, so the
    // test can see which URL would have been opened.
    runtime::ScopedProgramPath open("open", fake_program("open"));
    std::vector<std::string> order;
    // Both threads append to order without a lock. That relies on the hand-off keeping them apart:
    // the overlay entry precedes the request to the core, and the record is cleared after the core
    // has ended.
    shutdown::quit_ports().evict_overlay = [&] { order.push_back("overlay"); };
    shutdown::quit_ports().clear_armed_session_record = [&] { order.push_back("record cleared"); };

    struct Case {
        std::optional<std::string> companion;  // bundle identifier of a running companion
        std::string opened;
    };
    const std::string dev = std::string(shutdown::kCompanionBundleId) + "-dev";
    // Applications added in one case stay for the next, so the third case has pid 100 (the -dev
    // identifier) and pid 101 running, and still expects a single quit URL.
    const Case cases[] = {{std::nullopt, ""},
                          {dev, "quilmet://quit\n"},
                          {std::string(shutdown::kCompanionBundleId), "quilmet://quit\n"}};
    std::int32_t pid = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.companion.value_or("none"));
        // The fake program's log is removed so that the comparison below sees this case's output
        // alone.
        std::filesystem::remove(dir.path() / "open.log");
        order.clear();
        if (c.companion) applications->add_app({pid++, c.companion, std::nullopt, std::nullopt});
        auto [core, requests] = lifecycle::make_stop_request_channel();
        // handle_tray_quit takes no argument and finds the core through this shared slot, so it
        // must be filled before the call.
        shutdown::core_handle() = std::move(core);
        std::thread core_thread([&order, requests = std::move(requests)]() mutable {
            auto request = requests.recv();
            ASSERT_TRUE(request && std::holds_alternative<lifecycle::TrayQuit>(*request));
            // The request is still held here and is dropped when the function returns, so this
            // entry is written before the main thread can notice that the core has ended.
            order.push_back("core got TrayQuit");
        });
        int status = -1;
        try {
            shutdown::handle_tray_quit();
        } catch (const ProcessExitCalled& exit) {
            status = exit.status;
        }
        // Joined before order is compared, and in any case needed before the thread object goes
        // out of scope, since destroying a joinable thread terminates the process.
        core_thread.join();
        EXPECT_EQ(status, 0);
        // Without a companion the expected text is empty: open must not be started at all.
        EXPECT_EQ(program_log("open"), c.opened);
        EXPECT_EQ(order, (std::vector<std::string>{"overlay", "core got TrayQuit", "record cleared"}));
        applications->calls().clear();
    }
    EXPECT_EQ(logs.count("menu-bar Quit — requesting graceful agent shutdown", "quilmet_agent::tray"), 3u);
}

TEST_F(TrayQuit, WithoutACoreTheMainThreadClearsTheRecordAndExits) {
    quilmet::testing::ScopedExitTrap exit_trap;
    bool cleared = false;
    shutdown::quit_ports().clear_armed_session_record = [&] { cleared = true; };
    int status = -1;
    try {
        // The second argument comes back as the exit status, which is how the loop refused off the
        // main thread can report 1 while an ordinary quit reports 0.
        shutdown::request_tray_quit(std::nullopt, 1);
    } catch (const ProcessExitCalled& exit) {
        status = exit.status;
    }
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(cleared);
    EXPECT_EQ(
        logs.count("no live agent core to accept tray Quit — exiting directly", "quilmet_agent::shutdown"),
        1u);
}

}  // namespace
}  // namespace quilmet::agent

namespace quilmet::agent {
namespace {

// XDG_CONFIG_HOME for one scope.
struct ScopedConfigHome {
    // Empty means that the variable was not set, which differs from being set to an empty text;
    // the destructor unsets it in the first case and restores it in the second.
    std::optional<std::string> previous;
    explicit ScopedConfigHome(const std::string& dir) {
        // The value is copied because the setenv below may invalidate the pointer that getenv
        // returned.
        if (const char* v = std::getenv("XDG_CONFIG_HOME")) previous = v;
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    ~ScopedConfigHome() {
        if (previous) {
            ::setenv("XDG_CONFIG_HOME", previous->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
};

TEST(TrayQuitOverlay, AHeldRoleIsAskedToLeaveAndAFreeOneSilentlySkipped) {
    quilmet::testing::TempDir dir("quilmet-quit-overlay");
    ScopedConfigHome home(dir.path().string());
    quilmet::testing::LogCapture logs;
    // Resolved after the scope above has redirected the configuration home, so the role files land
    // in the temporary directory and not in the user's own.
    auto config = current_config_dir();
    ASSERT_TRUE(config);
    std::filesystem::create_directories(*config);
    auto role = overlay_role_paths(*config);

    shutdown::ask_overlay_to_leave();  // no role files: free
    EXPECT_FALSE(logs.contains("asked the overlay to leave before exiting"));

    // A tenant whose process has already gone, holding the lock.
    auto gone = runtime::spawn_child({"/bin/sh", {"-c", "exit 0"}});
    ASSERT_TRUE(gone);
    // Read before the wait. Once the child has been reaped, this pid names a process that no
    // longer exists, which is what the claim file below needs.
    const int pid = gone->pid();
    ASSERT_TRUE(gone->wait());
    // The temporary stream closes at the end of the statement, so the claim is on disk before the
    // eviction reads it.
    std::ofstream(role.claim) << "run=1\ncompat=1\npid=" << pid << "\n";
    // Creates an empty lock file, because the open below does not pass O_CREAT.
    std::ofstream(role.lock) << "";
    const int fd = ::open(role.lock.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // A flock lock belongs to the open file description and not to the process, so another open of
    // the same file in this process still finds the role held.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    shutdown::ask_overlay_to_leave();
    ::close(fd);
    auto lines = logs.find("asked the overlay to leave before exiting", "quilmet_agent::overlay");
    ASSERT_EQ(lines.size(), 1u);
    // The lock says that the role is taken, but the claimed pid is dead, so there is nobody left
    // to ask or to kill.
    EXPECT_EQ(*lines[0].field("outcome"), "AlreadyGone");

    const auto policy = shutdown::tray_quit_eviction_policy();
    EXPECT_EQ(policy.limit, std::chrono::milliseconds(750));
    EXPECT_EQ(policy.poll, std::chrono::milliseconds(100));
    EXPECT_EQ(policy.kill_grace, std::chrono::milliseconds(150));
    EXPECT_FALSE(policy.evict_unconfirmed);
}

}  // namespace
}  // namespace quilmet::agent

#include "quilmet/platform/sim/power.hpp"

namespace quilmet::agent {
namespace {

TEST(PowerSubscriptionRelease, ReleasesTheConnectionThenWaitsForTheQueueAndLogsAFailure) {
    auto power = std::make_shared<platform::sim::SimPower>();
    platform::ScopedInstall<platform::Power> install(power);
    quilmet::testing::LogCapture logs;
    auto gate = runtime::make_device_io_gate();
    auto dispatch = std::make_shared<platform::sim::SimDispatch>();

    // The second round makes the release fail, to show that the queue is still drained and the
    // state still let go after an error.
    for (bool failing : {false, true}) {
        if (failing) power->calls().fail("IOPMConnectionRelease", -536870212);
        activity_macos::PowerSubscription subscription;
        subscription.state = std::make_shared<activity_macos::HostActivity>(gate.first);
        // Does not keep the state alive, so expiry after the call proves that the last owning
        // reference was dropped.
        std::weak_ptr<activity_macos::HostActivity> state = subscription.state;
        subscription.queue = dispatch->create_serial_queue("org.quilmet.agent.power");
        ASSERT_EQ(power->connection_create("quilmet-agent", 0x1f, subscription.connection), 0);
        // Shared with the queued block, so the counter lives as long as the block does.
        auto ran = std::make_shared<std::atomic<int>>(0);
        subscription.queue->async([ran] { ++*ran; });  // a callback already queued
        tray::release_power_subscription(std::move(subscription));
        // Reads 1 straight after the call returns, so the release must have waited for the block
        // that was already queued.
        EXPECT_EQ(*ran, 1);
        EXPECT_TRUE(state.expired());
    }
    EXPECT_EQ(power->calls().count("IOPMConnectionRelease"), 2u);
    auto warnings =
        logs.find("could not release the power management subscription", "quilmet_agent::activity_macos");
    // Two rounds give two release calls but one warning, which comes from the failing round.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("status"), "-536870212");

    // Without a state nothing is released.
    tray::release_power_subscription({});
    EXPECT_EQ(power->calls().count("IOPMConnectionRelease"), 2u);
}

}  // namespace
}  // namespace quilmet::agent
