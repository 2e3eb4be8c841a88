/*
 * Runs start_input_runtime on a simulated HID platform and checks the runtime it returns, or that
 * it returns none. Each test builds a fixture, takes its ports, swaps the probe, environment or
 * write table under test, and then starts synchronously. Failures of worker threads are injected
 * by thread name before the start, and captured logs show which branch was taken. The ports hold
 * raw pointers into the fixture and the recording tasks write to it, so the fixture is declared
 * first and outlives the runtime.
 */
#include "quilmet/agent/startup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "quilmet/korvane/manager.hpp"
#include "quilmet/platform/sim/hid_environment.hpp"
#include "quilmet/runtime/thread.hpp"
#include "quilmet/testing/live_threads.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/run_awaitable.hpp"

namespace quilmet::agent::startup {
namespace {

using core::config::BuildProfile;
using core::config::FixedUserDatabase;
using core::config::MapEnvironment;

// Answers from a list, one per call; the last one repeats.
std::function<bool()> answers(std::vector<bool> list) {
    // The list sits behind a shared_ptr because std::function copies its target: copies of one
    // probe then use up one common list. The list must hold at least one answer, since front() on
    // an empty deque is undefined.
    auto left = std::make_shared<std::deque<bool>>(list.begin(), list.end());
    return [left] {
        bool answer = left->front();
        // Popping stops at one element, so {false, true} answers false, true, true and so on,
        // while {false} answers false on each call.
        if (left->size() > 1) left->pop_front();
        return answer;
    };
}

// Takes the place of the background writes: it accepts each request and drops it, so start-up can
// be checked without write work running behind the test.
struct NoWrites final : agent_core::orchestrator::DeviceWriteStarters {
    void start_volatile_reapply(const agent_core::hardware::HardwareContext&, const core::hid::DeviceRoute&,
                                agent_core::orchestrator::VolatileSettings) override {}
    void start_wheel_mode_write(const agent_core::hardware::HardwareContext&, const core::hid::DeviceRoute&,
                                device::write::WheelModeChange) override {}
    void write_fn_lock(const agent_core::hardware::HardwareContext&, const core::hid::DeviceRoute&,
                       bool) override {}
    Result<void, core::CoreError> start_keyboard_lighting(const agent_core::hardware::HardwareContext&,
                                                          const core::hid::DeviceRoute&,
                                                          const core::config::Lighting&) override {
        return {};
    }
    void submit_light_write(const agent_core::hardware::HardwareContext&, const core::hid::DeviceRoute&,
                            core::config::LightSettings, core::config::LightCapabilities) override {}
};

// What the ports lend out lives here: environment and users go out as raw pointers, and the
// simulated HID feeds the backend. Keep an instance alive for as long as a runtime started from
// it.
struct Fixture {
    platform::sim::SimHidEnvironment hid;
    MapEnvironment env{{"HOME", "/home/ada"}};
    // The user database knows no home directory, so HOME in the environment is the only source of
    // one. Clearing env is then enough to reach the case without a home.
    FixedUserDatabase users{std::nullopt};
    std::vector<std::string> started;  // the task seams, in the order they ran

    StartupPorts ports() {
        StartupPorts p;
        // Both permissions are denied on each probe by default, so neither raises the status
        // generation between the two probes. Tests that need a change replace these answers.
        p.accessibility_granted = answers({false});
        p.input_monitoring_granted = answers({false});
        p.environment = &env;
        p.users = &users;
        p.profile = BuildProfile::Production;
        p.write_starters = std::make_shared<NoWrites>();
        p.backend = std::make_shared<hid::HidBackend>(korvane::HidManager::create(hid.hid, hid.queue),
                                                      runtime::subscribe_device_io_gate());
        return p;
    }
    StartupTasks tasks() {
        // The name is captured by value because the parameter is gone by the time start-up runs
        // the returned task. The fixture is captured by pointer and has to stay where it is.
        auto record = [this](std::string name) {
            return [this, name](const asio::any_io_executor&, InputRuntime&, const StartupPorts&) {
                started.push_back(name);
            };
        };
        // The seams are filled by position, so each label has to match its place in StartupTasks;
        // the order test compares these exact strings.
        return StartupTasks{record("event monitor"), record("pairing session"), record("haptic"),
                            record("rpc server")};
    }
    // Returns once the start-up coroutine has finished. An empty optional means start-up gave up,
    // as it does when the button or the scroll worker cannot be spawned.
    std::optional<InputRuntime> start(core::config::Config config, StartupPorts p) {
        return testing::run_awaitable(start_input_runtime(std::move(config), std::move(p), tasks()));
    }
};

core::config::Config config_with_launch_at_login(bool on) {
    core::config::Config config;
    config.app_settings.launch_at_login = on;
    return config;
}

// The generation is 1 when nothing changes, and accessibility, input monitoring and launch at
// login each add one if they differ from the first published value. A permission that is already
// granted at the first probe adds nothing.
TEST(InputRuntimeStartup, TheStatusGenerationCountsTheSecondProbesAndLaunchAtLogin) {
    struct Case {
        const char* name;
        bool launch_at_login;
        std::vector<bool> accessibility;
        std::vector<bool> input_monitoring;
        std::uint64_t generation;
    };
    // In the last case input monitoring goes from false to true between the probes and launch at
    // login is on: 1 + 1 + 1 = 3. In the second, input monitoring is true from the start, so only
    // launch at login counts: 1 + 1 = 2.
    const std::vector<Case> cases = {
        {"nothing changes", false, {true}, {false}, 1},
        {"launch at login", true, {false}, {true}, 2},
        {"accessibility granted between the probes", false, {false, true}, {false}, 2},
        {"input monitoring granted between the probes, launch at login", true, {false}, {false, true}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto p = f.ports();
        p.accessibility_granted = answers(c.accessibility);
        p.input_monitoring_granted = answers(c.input_monitoring);
        auto runtime = f.start(config_with_launch_at_login(c.launch_at_login), std::move(p));
        ASSERT_TRUE(runtime);
        auto status = runtime->status->borrow();
        EXPECT_EQ(status->generation, c.generation);
        // The published status has to hold the answer of the last probe; back() is that answer for
        // lists of one and of two.
        EXPECT_EQ(status->snapshot.status.accessibility_granted, c.accessibility.back());
        EXPECT_EQ(status->snapshot.status.input_monitoring_granted, c.input_monitoring.back());
        // This flag carries the launch-at-login setting, whatever its name suggests.
        EXPECT_EQ(status->snapshot.status.scroll_flag, c.launch_at_login);
        // The version and protocol are literals, so a bump has to be repeated here and in the
        // state method tests.
        EXPECT_EQ(status->snapshot.status.agent_version, "0.8.13");
        EXPECT_EQ(status->snapshot.status.protocol_version, 35u);
    }
}

// An absolute XDG_DATA_HOME is used as it is; a relative one such as "data" is ignored like a
// missing one, and the path falls back to .local/share under HOME. The Dev profile changes only
// the directory name, which keeps its cache apart from the production one.
TEST(InputRuntimeStartup, TheProbeCacheFollowsTheDataHomeAndTheProfile) {
    struct Case {
        std::optional<std::string> xdg;
        BuildProfile profile;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"/data", BuildProfile::Production, "/data/quilmet/probe-cache.json"},
        {"/data", BuildProfile::Dev, "/data/quilmet-dev/probe-cache.json"},
        {"data", BuildProfile::Production, "/home/ada/.local/share/quilmet/probe-cache.json"},
        {std::nullopt, BuildProfile::Dev, "/home/ada/.local/share/quilmet-dev/probe-cache.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Fixture f;
        // Assigned in place, so the address that ports() hands out refers to the new values.
        if (c.xdg) f.env = MapEnvironment{{"HOME", "/home/ada"}, {"XDG_DATA_HOME", *c.xdg}};
        auto p = f.ports();
        p.profile = c.profile;
        auto runtime = f.start({}, std::move(p));
        ASSERT_TRUE(runtime);
        // The runtime exposes only the store interface, and the path belongs to the file store.
        // The cast gives null for any other store, or for none, and the assertion then stops
        // before path() is called.
        auto store = std::dynamic_pointer_cast<const hid::FileProbeCacheStore>(runtime->probe_cache);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->path(), c.path);
    }
}

TEST(InputRuntimeStartup, WithoutAHomeDirectoryTheCacheStaysInMemory) {
    testing::LogCapture logs;
    Fixture f;
    // With no HOME and no entry in the user database there is nothing left to resolve. That is not
    // fatal: start-up succeeds with a null cache and one warning.
    f.env = MapEnvironment{};
    auto runtime = f.start({}, f.ports());
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->probe_cache, nullptr);
    auto warned = logs.find("no data dir — probe cache is memory-only", hid::kProbeCacheTarget);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("error"), "could not resolve a home directory for the current user");
}

TEST(InputRuntimeStartup, TheTasksStartInOrderEvenWithoutAPairingWatcher) {
    for (bool watcher_fails : {false, true}) {
        SCOPED_TRACE(watcher_fails);
        testing::LogCapture logs;
        Fixture f;
        // Optional, so the failure is armed in the second pass only. It must be in place before
        // start() and lasts until the end of the pass.
        std::optional<runtime::ScopedSpawnFailure> failing;
        if (watcher_fails) failing.emplace(std::string(agent_core::watchers::kPairingWatcherThread));
        auto runtime = f.start({}, f.ports());
        ASSERT_TRUE(runtime);
        // The same four tasks run in both passes: a missing pairing watcher costs a warning, not
        // the start-up.
        EXPECT_EQ(f.started,
                  (std::vector<std::string>{"event monitor", "pairing session", "haptic", "rpc server"}));
        EXPECT_EQ(logs.count("could not start the pairing watcher"), watcher_fails ? 1u : 0u);
        // No server took the declaration sender: a dormant wait ends at once.
        EXPECT_EQ(runtime->client_declarations->try_recv().error(), runtime::TryRecvError::Closed);
        // Without a watcher the pairing service finds its command queue closed.
        EXPECT_EQ(
            runtime->pairing_commands
                ->send(agent_core::watchers::PairingCommand{agent_core::watchers::PairingCommand::Cancel{}})
                .has_value(),
            !watcher_fails);
    }
}

TEST(InputRuntimeStartup, TheFirstPressGetsLifecycleIdOneAndBothGenerationsStartAtZero) {
    Fixture f;
    auto runtime = f.start({}, f.ports());
    ASSERT_TRUE(runtime);
    // A reference into the runtime, valid only while the runtime lives.
    const auto& buttons = runtime->buttons->handle;
    EXPECT_EQ(buttons.generation->load(), 0u);
    EXPECT_TRUE(buttons.alive->load());
    EXPECT_EQ(runtime->scroll->handle.generation->load(), 0u);
    EXPECT_TRUE(runtime->scroll->handle.alive->load());
    auto press = agent_core::input_runtime::submit_button_press(
        buttons, agent_core::input_runtime::InputSource::hook(1), std::nullopt, 0, 0, std::nullopt, {});
    // Stops here if no press was returned, before it is dereferenced for its id.
    ASSERT_TRUE(press);
    EXPECT_EQ(press->id, 1u);
}

// The button worker is required: if its thread cannot be spawned, start-up returns nothing, and
// none of the task seams has run by then.
TEST(InputRuntimeStartup, WithoutAButtonWorkerNothingElseStarts) {
    testing::LogCapture logs;
    Fixture f;
    runtime::ScopedSpawnFailure failing{std::string(agent_core::input_runtime::kButtonWorkerThread)};
    auto runtime = f.start({}, f.ports());
    EXPECT_FALSE(runtime);
    EXPECT_TRUE(f.started.empty());
    auto warned = logs.find("could not start button lifecycle worker — agent exiting", kStartupTarget);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].field("error")->find("failed to spawn thread"), std::string::npos);
    EXPECT_EQ(logs.count("could not start smooth-scroll worker — agent exiting"), 0u);
    EXPECT_EQ(logs.count("could not start the pairing watcher"), 0u);
}

// Here the button worker is already running when the scroll worker fails, so giving up also has to
// let go of a live thread.
TEST(InputRuntimeStartup, WithoutAScrollWorkerTheButtonWorkerEndsByItself) {
    testing::LogCapture logs;
    Fixture f;
    // A worker of an earlier test in this process may still be on its way out.
    const std::size_t before = testing::wait_for_threads_named("quilmet-buttons", 0, std::chrono::seconds(2));
    runtime::ScopedSpawnFailure failing{std::string(agent_core::input_runtime::kScrollWorkerThread)};
    auto runtime = f.start({}, f.ports());
    EXPECT_FALSE(runtime);
    EXPECT_TRUE(f.started.empty());
    EXPECT_EQ(logs.count("could not start smooth-scroll worker — agent exiting", kStartupTarget), 1u);
    EXPECT_EQ(logs.count("button lifecycle worker did not shut down before the deadline"), 0u);
    // The worker names itself only once it runs; a check before that would pass at once and let
    // the worker outlive the fixture it reads. So give it the time to show first (it may also
    // have come and gone already, and then this wait just runs out).
    const auto shown_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // Both this loop and the last check compare with the count taken before the start, not with
    // zero, so a worker left over from an earlier test does not by itself fail the test.
    while (testing::threads_named("quilmet-buttons") == before && std::chrono::steady_clock::now() < shown_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Its queue closed with the handle: the detached thread ends without being asked.
    EXPECT_EQ(testing::wait_for_threads_named("quilmet-buttons", before), before);
}

// Without a starter table the background writes are used; a null table would crash the first
// inventory or reload. The context carries the backend, or light commands find no device.
TEST(InputRuntimeStartup, TheContextGetsTheBackgroundWritesAndTheBackend) {
    Fixture f;
    auto p = f.ports();
    p.write_starters = nullptr;
    // Copied before p is moved into start(), so the pointer is still at hand for the comparisons.
    auto backend = p.backend;
    auto runtime = f.start({}, std::move(p));
    ASSERT_TRUE(runtime);
    EXPECT_NE(runtime->context->state.writes, nullptr);
    // The context, the handles and the button actions must share this one backend object; the
    // checks compare pointers, so an equal second backend would not pass.
    EXPECT_EQ(runtime->context->state.hardware.hid_backend, backend);
    EXPECT_EQ(runtime->handles.hid_backend, backend);
    EXPECT_EQ(runtime->actions->hardware.hid_backend, backend);
}

}  // namespace
}  // namespace quilmet::agent::startup
