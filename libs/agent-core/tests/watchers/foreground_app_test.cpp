/*
 * Runs the foreground application watcher on its own thread against simulated applications, a
 * simulated workspace and a manual clock. The tests change the frontmost application with or
 * without a notification and read the resulting reports from a channel. Counts of recorded
 * platform calls show how often the watcher read the state or registered its observer. A watcher
 * ends only once the receiver has been dropped and it then meets a change or a quiet heartbeat, so
 * each test brings that about before the fixture checks that observers and pools were released.
 */
#include "quilmet/agent-core/watchers/foreground_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/sim/scoped_applications.hpp"
#include "quilmet/platform/sim/workspace.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"

namespace quilmet::agent_core::watchers {
namespace {

using namespace std::chrono_literals;
using inject::ForegroundApp;

constexpr std::int32_t kSafariPid = 4242;
constexpr std::int32_t kEditorPid = 77;
const ForegroundApp kSafari{"com.apple.Safari", "Safari"};
const ForegroundApp kEditor{"com.example.Editor", "Editor"};

constexpr const char* kFrontmostQuery = "NSWorkspace.frontmostApplication";
constexpr const char* kDropped = "foreground-app watcher receiver dropped — exiting";

class ForegroundAppWatcher : public ::testing::Test {
protected:
    ForegroundAppWatcher() {
        // The cell is shared by the process, so a value left behind by a test outside this fixture
        // is cleared first.
        inject::FRONTMOST_SAFARI_PID.store(0);
        applications.add_app({kSafariPid, kSafari.id, std::nullopt, kSafari.display_name});
        applications.add_app({kEditorPid, kEditor.id, std::nullopt, kEditor.display_name});
    }
    ~ForegroundAppWatcher() override {
        // Only waits for the thread and does not end it. The join must come before the checks
        // below, because the counts are final only when the watcher has finished.
        if (thread.joinable()) thread.join();
        EXPECT_EQ(applications.observers(), 0u);
        EXPECT_EQ(workspace->open_pools(), 0u);
        // The watcher fills the process-wide cell; later tests meet no Safari target.
        inject::FRONTMOST_SAFARI_PID.store(0);
    }

    void start() {
        // Returns without waiting for the first read; a test waits for that by taking the first
        // report with next.
        auto [tx, rx] = runtime::unbounded_channel<ForegroundAppReport>();
        reports.emplace(std::move(rx));
        thread = std::thread([this, tx = std::move(tx)]() mutable { run_foreground_app_watcher(std::move(tx), clock); });
    }
    // Blocks until a report arrives. There are two levels of empty: no outer value means the
    // channel closed, which fails the expectation, while an empty report means that no application
    // is in front.
    ForegroundAppReport next() {
        auto report = reports->recv();
        EXPECT_TRUE(report.has_value());
        return report.value_or(std::nullopt);
    }
    // Ends the watcher through a change it cannot report.
    void stop_at_change(std::int32_t pid) {
        // The receiver has to go before the activation, or the report would still be accepted. The
        // pid must differ from the application last reported, since otherwise there is no change
        // and the join would not return.
        reports.reset();
        applications.activate(pid);
        thread.join();
    }
    // Holds the watcher inside its next read, started by an activation.
    void hold_next_read(std::int32_t pid) {
        // Holding comes before the activation so that the read cannot slip through, and the wait
        // makes sure that the watcher is really inside it.
        applications.hold_frontmost_queries(true);
        applications.activate(pid);
        applications.wait_for_held_queries(1);
    }

    platform::sim::ScopedSimApplications apps{nullptr, nullptr};
    platform::sim::SimApplications& applications = *apps.applications;
    std::shared_ptr<platform::sim::SimWorkspace> workspace = std::make_shared<platform::sim::SimWorkspace>();
    platform::ScopedInstall<platform::Workspace> install_workspace{workspace};
    testing::LogCapture logs;
    testing::ManualClock clock;
    std::optional<runtime::Receiver<ForegroundAppReport>> reports;
    std::thread thread;
};

TEST_F(ForegroundAppWatcher, ReportsTheFirstReadAndEveryChange) {
    applications.set_frontmost(std::nullopt);
    start();
    EXPECT_EQ(next(), std::nullopt);  // "no application" is a first read too
    applications.activate(kEditorPid);
    EXPECT_EQ(next(), kEditor);
    applications.activate(kEditorPid);  // the same application: nothing
    applications.add_app({kEditorPid, kEditor.id, std::nullopt, "Editor Pro"});
    applications.activate(kEditorPid);  // its display name alone changed
    EXPECT_EQ(next(), (ForegroundApp{kEditor.id, "Editor Pro"}));

    // Three records for four activations or first reads: the repeated activation of the unchanged
    // editor left none.
    const auto changes = logs.find("foreground application changed", kForegroundAppTarget);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(*changes[0].field("value"), "None");
    EXPECT_EQ(*changes[1].field("value"), R"(Some(ForegroundApp { id: "com.example.Editor", display_name: "Editor" }))");

    stop_at_change(kSafariPid);  // a dropped receiver is noticed at the next change
    EXPECT_EQ(logs.count(kDropped, kForegroundAppTarget), 1u);
}

TEST_F(ForegroundAppWatcher, ABurstOfActivationsMakesOneRead) {
    applications.set_frontmost(kEditorPid);
    start();
    EXPECT_EQ(next(), kEditor);
    hold_next_read(kSafariPid);
    for (int i = 0; i < 5; ++i) applications.activate(i % 2 == 0 ? kEditorPid : kSafariPid);
    // The last of the five activations, i = 4, leaves the editor in front. This puts Safari back
    // without a notification, so the read after the burst finds what was already reported.
    applications.set_frontmost(kSafariPid);
    applications.hold_frontmost_queries(false);
    EXPECT_EQ(next(), kSafari);
    clock.wait_for_sleepers(1);  // idle again
    // The first read, the held one, and one for the whole burst (which found nothing new).
    EXPECT_EQ(applications.calls().count(kFrontmostQuery), 3u);
    stop_at_change(kEditorPid);
}

TEST_F(ForegroundAppWatcher, HeartbeatReadsAChangeWithoutNoticeAndNoticesADroppedReceiver) {
    applications.set_frontmost(kEditorPid);
    start();
    EXPECT_EQ(next(), kEditor);
    clock.wait_for_sleepers(1);
    applications.set_frontmost(kSafariPid);  // no notification
    // The heartbeat interval. No activation was sent, so this tick alone leads to the read that
    // finds Safari.
    clock.advance(30s);
    EXPECT_EQ(next(), kSafari);

    // Ticks without a change do not look at the receiver; 30 s without one do.
    reports.reset();
    // Safari is already reported, so this read finds no change. Holding it proves that it has
    // begun; otherwise the wait below could be met by the sleep from before the activation.
    hold_next_read(kSafariPid);
    applications.hold_frontmost_queries(false);
    clock.wait_for_sleepers(1);
    EXPECT_EQ(logs.count(kDropped), 0u);
    clock.advance(30s);
    thread.join();
    EXPECT_EQ(logs.count(kDropped, kForegroundAppTarget), 1u);
    // The three are the first read, the first heartbeat and the held activation.
    EXPECT_EQ(applications.calls().count(kFrontmostQuery), 3u);  // the 30 s heartbeat that ended it read nothing
}

TEST_F(ForegroundAppWatcher, RegistersAgainAfterTheObserverIsDisconnected) {
    applications.set_frontmost(kEditorPid);
    start();
    EXPECT_EQ(next(), kEditor);
    applications.release_observer_blocks();
    while (applications.calls().count("NSNotificationCenter.removeObserver") == 0) std::this_thread::sleep_for(1ms);
    // The removal of the old observer was awaited first, so this sleeper is the pause and not the
    // earlier heartbeat wait.
    clock.wait_for_sleepers(1);  // the 2 s pause
    EXPECT_EQ(logs.count("native foreground-app observer disconnected; restarting", kForegroundAppTarget), 1u);
    EXPECT_EQ(applications.calls().count("NSNotificationCenter.addObserverForName"), 1u);
    // One millisecond short of the pause, so there must be no second registration yet.
    clock.advance(1999ms);
    EXPECT_EQ(applications.calls().count("NSNotificationCenter.addObserverForName"), 1u);
    clock.advance(1ms);

    // The application reported before the restart is not reported again.
    applications.activate(kSafariPid);
    // Getting Safari here, and not the editor once more, shows that the last report is remembered
    // across the restart.
    EXPECT_EQ(next(), kSafari);
    EXPECT_EQ(applications.calls().count("NSNotificationCenter.addObserverForName"), 2u);
    EXPECT_EQ(logs.count("native foreground-app observer disconnected; restarting"), 1u);
    stop_at_change(kEditorPid);
    // One removal for the disconnected observer and one when the watcher ended.
    EXPECT_EQ(applications.calls().count("NSNotificationCenter.removeObserver"), 2u);
}

}  // namespace
}  // namespace quilmet::agent_core::watchers
