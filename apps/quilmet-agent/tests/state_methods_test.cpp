// The agent-state methods over the real socket, against a runtime from the real start-up on the
// stand-in platform, with the manual clock under observe and the tray stand-in under reload.

#include "quilmet/agent/state_methods.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "agent_socket_call.hpp"
#include "dropped_request.hpp"
#include "quilmet/agent-core/orchestrator/status.hpp"
#include "quilmet/agent/identity.hpp"
#include "quilmet/agent/server.hpp"
#include "quilmet/core/config/paths.hpp"
#include "quilmet/korvane/manager.hpp"
#include "quilmet/platform/sim/hid.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "tray_support.hpp"

namespace quilmet::agent::server {
namespace {

namespace fs = std::filesystem;
namespace orchestrator = agent_core::orchestrator;
using testing_support::call;

// Runs the server on its own thread while the test body sends requests over the socket and also
// reaches into the same runtime directly. The tray base supplies the temporary directory, the logs
// and the recorded AppKit and accessibility calls. Call start() before any request.
struct StateMethods : testing_support::TrayFixture {
    std::shared_ptr<platform::sim::SimHid> hid = std::make_shared<platform::sim::SimHid>();
    platform::ScopedInstall<platform::Hid> install_hid{hid};
    // HOME lies in the test's temporary directory, so the config written and reloaded here never
    // touches that of the person running the tests.
    core::config::MapEnvironment env{{"HOME", (dir.path() / "home").string()}};
    core::config::FixedUserDatabase users{std::nullopt};
    quilmet::testing::ManualClock clock;
    fs::path socket = dir.path() / "agent.sock";
    std::optional<startup::InputRuntime> runtime;
    // A copy, since start() moves the original handles into the server. The dropped-reload test
    // uses it to build a request without the socket.
    std::optional<ServerHandles> served;  // the handles the server was given
    asio::io_context io;
    std::thread io_thread;

    ~StateMethods() override {
        // The io thread uses the runtime, the clock and the context, so it has to be stopped and
        // joined before the members are destroyed. It is not joinable if start() was never called
        // or ended early.
        io.stop();
        if (io_thread.joinable()) io_thread.join();
    }

    startup::StartupPorts ports() {
        startup::StartupPorts p;
        // Constant answers: neither permission changes between the start-up probes, so only launch
        // at login can raise the generation.
        p.accessibility_granted = [] { return true; };
        p.input_monitoring_granted = [] { return false; };
        p.environment = &env;
        p.users = &users;
        p.profile = core::config::BuildProfile::Production;
        p.write_starters = orchestrator::background_write_starters();
        p.backend = std::make_shared<hid::HidBackend>(
            korvane::HidManager::create(hid, dispatch->create_serial_queue("korvane")),
            runtime::subscribe_device_io_gate());
        return p;
    }

    fs::path config_file() {
        // Built from the same profile, environment and users as the ports, so the file lands where
        // the server's reload looks for it. The dereference relies on HOME being set.
        return *core::config::config_dir(core::config::BuildProfile::Production, env, users) / "config.toml";
    }
    void write_config(std::string_view text) {
        fs::create_directories(config_file().parent_path());
        // Replaces any earlier content. The temporary stream closes at the end of the statement,
        // so the text is in the file before a reload is requested.
        std::ofstream(config_file()) << text;
    }

    // Start-up as the agent runs it (without its detached tasks), then the server on its own thread.
    void start(core::config::Config config = {}) {
        // The server seam takes the handles as the agent's does, while the declaration sender exists.
        std::optional<ServerHandles> handles;
        // Three seams stay empty; only the server seam is filled, and it merely hands the handles
        // out. The server itself is started further down.
        startup::StartupTasks tasks{{}, {}, {}, {}};
        tasks.rpc_server = [&](const asio::any_io_executor&, startup::InputRuntime& assembled,
                               const startup::StartupPorts& p) { handles = server_handles(assembled, p); };
        runtime =
            quilmet::testing::run_awaitable(startup::start_input_runtime(std::move(config), ports(), tasks));
        ASSERT_TRUE(runtime && handles);
        // The input workers stay on the real clock, which their shutdown needs; observe is on the
        // manual one.
        handles->clock = &clock;
        // Has to come after the clock is set and before the move on the next line, so that the
        // copy works with the manual clock too.
        served = *handles;
        auto server = std::make_shared<AgentServer>(std::move(*handles));
        ServerSetup setup;
        setup.socket_path = [path = socket] { return std::optional<fs::path>(path); };
        setup.serve.clock = &clock;
        asio::co_spawn(io, run_ipc_server(std::move(server), std::move(setup)), asio::detached);
        io_thread = std::thread([this] {
            // Keeps run() from returning when nothing is pending; stop() in the destructor ends it
            // all the same.
            auto work = asio::make_work_guard(io);
            io.run();
        });
        // Polls in real time, for at least ten seconds before giving up. Without this wait the
        // first request could come before the socket is listening.
        for (int i = 0; i < 10'000 && !logs.contains("IPC server listening"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(logs.contains("IPC server listening"));
    }

    // Sends one request over the socket and unwraps the reply type the caller names. Any failure
    // is recorded and a default value returned, so the test goes on; gtest's ASSERT macros cannot
    // be used in a function that returns a value.
    template <class Response>
    Response ask(ipc::AgentRequest request) {
        auto reply = call(socket, {std::move(request)}, std::chrono::seconds(60));
        EXPECT_TRUE(reply && reply->result);
        if (!reply || !reply->result) return Response{};
        const auto* response = reply->result->get_if<Response>();
        EXPECT_TRUE(response) << "another method's reply";
        // The pointer refers into the local reply, so the response is copied out.
        return response ? *response : Response{};
    }
    std::future<rs::Observe> observe_async(std::uint64_t since) {
        // The async policy is needed: a deferred call would not send the request until get(), and
        // a test waiting for its timers first would never see them.
        return std::async(std::launch::async, [this, since] { return ask<rs::Observe>(rq::Observe{since}); });
    }
    orchestrator::RuntimeStatusSender& status() { return *runtime->status; }
    std::uint64_t generation() { return status().borrow()->generation; }
    // Once the main queue is idle: no icon or menu job was queued.
    void expect_no_icon_or_menu_job() {
        // Runs whatever is queued, so that a stray job would show up among the calls. Callers
        // clear the recorded calls beforehand, because installing the status item sets an icon and
        // a menu too.
        appkit->run_until_idle();
        EXPECT_EQ(
            appkit->calls().count("NSStatusBarButton.setImage") + appkit->calls().count("NSStatusItem.setMenu"),
            0u)
            << "no icon or menu job";
    }
};

TEST_F(StateMethods, StatusInventoryAndSnapshotViewThePublishedValue) {
    start();
    EXPECT_EQ(ask<rs::ProtocolVersion>(rq::ProtocolVersion{}).version, 35u);
    ipc::AgentStatus expected;
    expected.accessibility_granted = true;
    expected.scroll_flag = true;  // launch at login, on by default
    expected.agent_version = "0.8.13";
    EXPECT_EQ(ask<rs::Status>(rq::Status{}).status, expected);
    // Start-up publishes generation 1 and launch at login, on by default, makes it 2. Both
    // permission probes repeat their answers and add nothing.
    EXPECT_EQ(generation(), 2u);

    core::hid::ReceiverInfo receiver;
    receiver.receiver_uid = "bolt-1";
    receiver.devices.push_back(core::hid::PairedDevice{});
    core::hid::StandaloneDevice mouse;
    mouse.name = "Mouse";
    mouse.kind = core::config::DeviceKind::Mouse;
    core::hid::StandaloneDevice light;
    light.name = "Light";
    light.light_capabilities = core::config::LightCapabilities{};
    // Published straight through the runtime's sender, without probing a device; the requests
    // below must see it because the server reads the same value. The closing true comes back as
    // inventory_flag.
    orchestrator::publish_device_list_if_changed(status(), ipc::InventoryState::Probed, {receiver},
                                                 {mouse, light}, true);

    EXPECT_EQ(ask<rs::Inventory>(rq::Inventory{}).receivers, std::vector<ipc::ReceiverInfo>{receiver});
    auto snapshot = ask<rs::Snapshot>(rq::Snapshot{}).snapshot;
    // The whole snapshot is compared first; the checks after it pin single fields, among them
    // those that a device list must leave empty.
    EXPECT_EQ(snapshot, status().borrow()->snapshot);
    EXPECT_EQ(snapshot.standalone, (std::vector<ipc::StandaloneDevice>{mouse, light}));
    EXPECT_EQ(snapshot.status.inventory_state, ipc::InventoryState::Probed);
    EXPECT_TRUE(snapshot.status.inventory_flag);
    EXPECT_FALSE(snapshot.session_flag);
    EXPECT_FALSE(snapshot.pairing);
    EXPECT_FALSE(snapshot.context_entry);
    EXPECT_TRUE(snapshot.context_list.empty());
}

TEST_F(StateMethods, ObserveAnswersAChangeAtOnceAndOtherwiseAfterTwentySeconds) {
    start();
    const auto current = generation();
    // Counts the timers the server already holds between requests, so the checks below look only
    // at what an observe adds.
    const auto idle = clock.sleeper_count();

    // A stale generation: at once, without a timer.
    auto stale = ask<rs::Observe>(rq::Observe{0});
    EXPECT_EQ(stale.generation, current);
    EXPECT_EQ(stale.snapshot, status().borrow()->snapshot);

    // The current one and no change: the same value once the clock has moved 20 s, not before.
    // Each waiting observe holds two timers: its own limit and the request's deadline.
    auto waiting = observe_async(current);
    // Both timers must be registered before the clock moves. If it advanced earlier, the observe
    // would start its 20 seconds from the later time and the test would wait for an advance that
    // never comes.
    clock.wait_for_sleepers(idle + 2);
    orchestrator::publish_accessibility_status(status(), true, false);  // equal: wakes nobody
    // 19 s leave both timers pending; one more second makes the 20 s at which the observe answers
    // with an unchanged generation.
    clock.advance(std::chrono::seconds(19));
    EXPECT_EQ(clock.sleeper_count(), idle + 2) << "still waiting after 19 s";
    clock.advance(std::chrono::seconds(1));
    auto timed_out = waiting.get();
    EXPECT_EQ(timed_out.generation, current);
    EXPECT_EQ(timed_out.snapshot, status().borrow()->snapshot);

    // A change while waiting: the new generation.
    clock.wait_for_sleepers(idle);
    auto changed = observe_async(current);
    // Makes sure the observe is really waiting. Publishing before that would turn it into the
    // stale case, which is answered at once.
    clock.wait_for_sleepers(idle + 2);
    orchestrator::publish_input_monitoring_status(status(), true);
    auto woken = changed.get();
    // One publish raises the generation by exactly one, and no clock advance is needed to wake the
    // observe.
    EXPECT_EQ(woken.generation, current + 1);
    EXPECT_TRUE(woken.snapshot.status.input_monitoring_granted);
}

TEST_F(StateMethods, ReloadWithAFileThatDoesNotParseKeepsEverything) {
    start();
    // Installing queues icon and menu work of its own. It is run and its calls are cleared, so the
    // check at the end counts only what the reload causes.
    tray::install_status_item(core::config::AppIcon::Quilmet);
    appkit->run_until_idle();
    appkit->calls().clear();
    write_config("this is = = not toml");
    // A copy of the value rather than a borrow, to compare with after the reload.
    const auto before = *status().borrow();

    auto reply = ask<rs::ReloadConfig>(rq::ReloadConfig{});
    ASSERT_TRUE(reply.result.is_err());
    const auto warned = logs.find("reload_config: parse failed; keeping current config", kServerTarget);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    // The client gets the same text that is logged, and it has to mention the file.
    EXPECT_EQ(*warned[0].field("error"), reply.result.error());
    EXPECT_NE(reply.result.error().find("config.toml"), std::string::npos) << reply.result.error();
    EXPECT_EQ(*status().borrow(), before);
    EXPECT_EQ(runtime->buttons->handle.generation->load(), 0u) << "presses are left alone";
    expect_no_icon_or_menu_job();
}

TEST_F(StateMethods, ReloadAppliesTheFileThenTheIconAndTheMenuInTheNewLanguage) {
    core::config::Config quiet;
    // Off at the start, so that falling back to the default, which is on, is a visible change.
    quiet.app_settings.launch_at_login = false;
    start(quiet);
    auto installed = tray::install_status_item(core::config::AppIcon::Quilmet);
    appkit->run_until_idle();
    appkit->calls().clear();
    ASSERT_FALSE(status().borrow()->snapshot.status.scroll_flag);

    // No file: the defaults, launch at login among them.
    auto missing = ask<rs::ReloadConfig>(rq::ReloadConfig{});
    // A missing file is a success that applies the defaults, unlike a file that does not parse,
    // which is an error and changes nothing.
    EXPECT_TRUE(missing.result.is_ok());
    EXPECT_TRUE(status().borrow()->snapshot.status.scroll_flag);
    EXPECT_EQ(runtime->buttons->handle.generation->load(), 1u) << "presses under the old bindings end";

    write_config("schema_version = 7\n[app_settings]\nlanguage = \"de\"\napp_icon = \"prism\"\n");
    auto german = ask<rs::ReloadConfig>(rq::ReloadConfig{});
    EXPECT_TRUE(german.result.is_ok()) << german.result.error();
    // The main queue has not been run since before the first reload, so the jobs of both reloads
    // are still waiting and survive this clear. That is why two pairs are expected below, one for
    // each reload, with the icon before the menu in each.
    appkit->calls().clear();
    appkit->run_until_idle();
    std::vector<std::string> order;
    for (const auto& c : appkit->calls().calls()) {
        if (c.name == "NSStatusBarButton.setImage" || c.name == "NSStatusItem.setMenu")
            order.push_back(c.name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"NSStatusBarButton.setImage", "NSStatusItem.setMenu",
                                               "NSStatusBarButton.setImage", "NSStatusItem.setMenu"}));
    // Looked up through the status item again, because the reload has set a new menu on it.
    auto menu = appkit->menu(appkit->status_item(installed.item)->menu);
    EXPECT_EQ(appkit->item(menu->items[2])->title, "Einstellungen…");
}

// A request given up while it queues for the context mutex must leave the config, the status, the
// presses and the tray as they were, and must not block the requests after it.
TEST_F(StateMethods, AReloadDroppedWhileWaitingForTheMutexChangesNothingAndIsNotAnswered) {
    core::config::Config quiet;
    quiet.app_settings.launch_at_login = false;
    start(quiet);
    tray::install_status_item(core::config::AppIcon::Quilmet);
    appkit->run_until_idle();
    appkit->calls().clear();
    const auto before = *status().borrow();
    const auto& mutex = served->context->mutex;

    // No file: applied, it would turn launch at login back on.
    asio::io_context requests;
    // Built directly rather than sent over the socket, so the test itself holds the pending
    // operation and can drop it at the point of waiting.
    auto reload = state_method(*served, rq::ReloadConfig{});
    ASSERT_TRUE(reload);
    EXPECT_EQ(testing_support::drop_while_waiting_for(requests, mutex, std::move(*reload)), false);
    EXPECT_FALSE(served->context->state.config.app_settings.launch_at_login);
    EXPECT_EQ(*status().borrow(), before);
    EXPECT_EQ(runtime->buttons->handle.generation->load(), 0u) << "presses are left alone";
    expect_no_icon_or_menu_job();
    EXPECT_TRUE(mutex.try_lock()) << "its place in the line is given up";

    // The next reload takes the mutex as usual.
    EXPECT_TRUE(ask<rs::ReloadConfig>(rq::ReloadConfig{}).result.is_ok());
    EXPECT_TRUE(served->context->state.config.app_settings.launch_at_login);
}

TEST_F(StateMethods, EventMonitorIdentityPromptAndDeclarations) {
    start();
    EXPECT_TRUE(ask<rs::PollEventMonitor>(rq::PollEventMonitor{}).events.empty());
    const std::vector<ipc::MonitorEvent> recorded{{ipc::MonitorEvent::Text{"a", true}},
                                                  {ipc::MonitorEvent::Empty{}}};
    // Recorded straight into the runtime's buffer, since the event monitor seam is empty in this
    // fixture. Two different kinds of event show that the poll keeps their order.
    for (const auto& e : recorded) agent_core::record_monitor_event(*runtime->event_monitor, e);
    EXPECT_EQ(ask<rs::PollEventMonitor>(rq::PollEventMonitor{}).events, recorded);
    EXPECT_TRUE(ask<rs::PollEventMonitor>(rq::PollEventMonitor{}).events.empty()) << "drained by the first";

    const auto identity = ask<rs::Identity>(rq::Identity{}).identity;
    // The server runs in this process, so agent_run_id() here gives the id it must report. The
    // second request shows that the id stays the same within a run.
    EXPECT_EQ(identity, (ipc::AgentIdentity{agent_run_id(), 35}));
    EXPECT_EQ(ask<rs::Identity>(rq::Identity{}).identity, identity);

    // Drops the calls made during start-up, so that exactly one prompt can be expected.
    accessibility->calls().clear();
    ask<rs::RequestAccessibilityPrompt>(rq::RequestAccessibilityPrompt{});
    const auto prompts = accessibility->calls().calls("AXIsProcessTrustedWithOptions");
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].args, "prompt=true");

    ask<rs::DeclareClient>(rq::DeclareClient{ipc::ClientKind::Gui});
    // Read without waiting, so the declaration has to be in the queue by the time the reply
    // arrives.
    EXPECT_EQ(runtime->client_declarations->try_recv().value(), ipc::ClientKind::Gui);
}

// Prints this process's run id for the test below; skipped unless that test runs it.
TEST(StateMethodsChild, PrintsTheRunId) {
    if (!std::getenv("QUILMET_PRINT_RUN_ID")) GTEST_SKIP();
    // The parent test finds the number between "run-id=" and the line break, so keep this format
    // in step with it.
    std::printf("run-id=%llu\n", static_cast<unsigned long long>(agent_run_id()));
}

TEST(StateMethodsIdentity, TheRunIdDiffersInAnotherRun) {
    // The path of the running test binary, taken from Linux's /proc; the child runs are started
    // from it.
    const auto self = fs::read_symlink("/proc/self/exe").string();
    auto child_id = [&] {
        // The filter picks just the printing test and the variable keeps it from being skipped.
        // The quotes keep a path with spaces in one piece for the shell.
        std::string command =
            "QUILMET_PRINT_RUN_ID=1 '" + self + "' --gtest_filter=StateMethodsChild.PrintsTheRunId";
        // pclose as the deleter also waits for the child to end; a unique_ptr does not call it
        // when popen returned null.
        std::unique_ptr<FILE, int (*)(FILE*)> out(::popen(command.c_str(), "r"), ::pclose);
        std::string text;
        char buffer[256];
        while (out && std::fgets(buffer, sizeof buffer, out.get())) text += buffer;
        auto at = text.find("run-id=");
        // 7 is the length of "run-id=". With "run-id=42" at position 0 the line break is at 9, so
        // the length is 9 - 0 - 7 = 2 and the result is "42". No marker gives an empty string.
        return at == std::string::npos ? std::string() : text.substr(at + 7, text.find('\n', at) - at - 7);
    };
    const auto first = child_id();
    const auto second = child_id();
    // An empty string means the child printed no id, and it would still differ from a real id in
    // the checks below, so it has to stop the test here.
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second);
    EXPECT_NE(first, std::to_string(agent_run_id()));
}

}  // namespace
}  // namespace quilmet::agent::server
