/*
 * Runs the agent's IPC server on real Unix sockets in temporary directories and talks to it as a
 * client would. The server runs either from a hand-made set-up through `start()` or through the
 * startup code with a fake environment, usually with its `io_context` on a second thread while the
 * test thread sends requests. The captured log serves both as the signal that the server is
 * listening and as evidence of how requests and failures were handled. Set-up failures are
 * provoked one by one, the last of them in a child process whose descriptor table is nearly full.
 */
#include "quilmet/agent/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_socket_call.hpp"
#include "quilmet/agent/pairing.hpp"
#include "quilmet/hidpp/channel.hpp"
#include "quilmet/ipc/local_socket.hpp"
#include "quilmet/platform/sim/hidpp/sim_node.hpp"
#include "quilmet/testing/descriptor_table.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/sim_node_transport.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::agent::server {
namespace {

namespace fs = std::filesystem;
// Has to match the server's message word for word. `start()` also waits for it, so after a change
// of wording a failed set-up would hold the test for the full wait.
constexpr std::string_view kBindWarning = "could not bind IPC socket; IPC disabled";

using testing_support::call;

// Stops the loop and joins the thread before any member goes, since destroying a joinable
// `std::thread` ends the process. `io` is declared first and so destroyed last, and with it the
// suspended server task and its listener.
struct Running {
    asio::io_context io;
    testing::Spawned<int> server;
    std::thread thread;
    ~Running() {
        io.stop();
        if (thread.joinable()) thread.join();
    }
};

// Gives the server coroutine a value to return, so it can be held as a `Spawned<int>`.
asio::awaitable<int> serve(std::shared_ptr<AgentServer> server, ServerSetup setup) {
    co_await run_ipc_server(std::move(server), std::move(setup));
    co_return 0;
}

// A set-up whose socket is at SOCKET; an empty path stands for a user with no home directory.
ServerSetup setup_at(fs::path socket) {
    ServerSetup setup;
    setup.socket_path = [socket = std::move(socket)]() -> std::optional<fs::path> {
        if (socket.empty()) return std::nullopt;
        return socket;
    };
    return setup;
}

// Starts the server task on its own thread; returns once it listens or has ended.
std::unique_ptr<Running> start(std::shared_ptr<AgentServer> server, fs::path socket,
                               testing::LogCapture& logs) {
    // On the heap because the thread keeps a pointer to `io`, which must not move when the result
    // is returned.
    auto running = std::make_unique<Running>();
    running->server = testing::spawn(running->io, serve(std::move(server), setup_at(std::move(socket))));
    auto* io = &running->io;
    running->thread = std::thread([io] {
        // Keeps `run()` from returning when the server task has ended or has nothing to do; only
        // `stop()` in the destructor ends the thread.
        auto work = asio::make_work_guard(*io);
        io->run();
    });
    // Polls for at most 10,000 rounds of 1 ms, roughly ten seconds, then returns even if neither
    // message came. The caller therefore checks the log itself.
    for (int i = 0; i < 10'000 && !logs.contains("IPC server listening") && !logs.contains(kBindWarning); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return running;
}

// Neither `run` nor `run/quilmet` exists beforehand, so the server has to create both, and the
// directory that holds the socket must be open to its owner alone.
TEST(AgentServer, ListensInNewDirectoriesAnswersTheProtocolVersionAndRelaysDeclarations) {
    testing::TempDir dir;
    testing::LogCapture logs("debug");
    auto [declared_tx, declared_rx] = runtime::unbounded_channel<ipc::ClientKind>();
    ServerHandles handles;
    handles.client_declarations = declared_tx;
    const fs::path socket = dir.path() / "run" / "quilmet" / "agent.sock";
    {
        // Lives in an inner block so that the server is gone before the last check looks for the
        // socket file.
        auto running = start(std::make_shared<AgentServer>(handles), socket, logs);
        ASSERT_EQ(logs.count("IPC server listening", kServerTarget), 1u);
        EXPECT_EQ(fs::status(socket.parent_path()).permissions(), fs::perms::owner_all);
        auto version = call(socket, {ipc::request::ProtocolVersion{}});
        ASSERT_TRUE(version);
        EXPECT_EQ(version->result->get_if<ipc::response::ProtocolVersion>()->version,
                  ipc::AGENT_PROTOCOL_VERSION);
        auto declared = call(socket, {ipc::request::DeclareClient{ipc::ClientKind::Overlay}});
        ASSERT_TRUE(declared);
        EXPECT_TRUE(declared->result->get_if<ipc::response::DeclareClient>());
        // Read without waiting: the declaration is in the channel by the time the client has its
        // reply.
        EXPECT_EQ(declared_rx.try_recv().value(), ipc::ClientKind::Overlay);
        // No handler yet: no reply, so the first reply is the next request's.
        auto after = call(socket, {ipc::request::ObserveActionRing{}, ipc::request::ProtocolVersion{}});
        ASSERT_TRUE(after);
        // Requests are numbered from 1 in the order they are sent, so 2 is the protocol version
        // request. The connection thus outlives a request that gets no answer.
        EXPECT_EQ(after->request_id, 2u);
        const auto unhandled = logs.find("no handler for Agent.observe_action_ring", kServerTarget);
        ASSERT_EQ(unhandled.size(), 1u);
        // The handler logs inside the request's span, on the agent's target.
        const log::SpanView* span = unhandled[0].span("RPC");
        ASSERT_TRUE(span);
        EXPECT_EQ(*span->field("otel.kind"), "server");
        EXPECT_EQ(*span->field("otel.name"), "Agent.observe_action_ring");
        EXPECT_TRUE(logs.find("BeginRequest", kServerTarget).at(0).span("RPC"));
    }
    EXPECT_FALSE(fs::exists(socket));  // the run time dropped the listener
}

// One way for the set-up to fail, with the exact error text expected in the warning.
struct SetupFailure {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    // A function, because the temporary directory exists only once the test runs.
    std::function<fs::path(const fs::path& dir)> socket;  // empty path: no home directory
    std::string error;
};

class ServerSetupFailure : public ::testing::TestWithParam<SetupFailure> {};

// Runs the loop on the test's own thread with no work guard, so `run()` returns because the server
// task ends. A set-up that succeeded would keep listening and block here.
TEST_P(ServerSetupFailure, WarnsAndEndsWhileTheAgentRunsOn) {
    testing::TempDir dir;
    testing::LogCapture logs("debug");
    // An ordinary file that one of the cases uses as if it were a directory; the others ignore it.
    std::ofstream(dir.path() / "file") << "x";
    const auto& c = GetParam();
    const fs::path socket = c.socket(dir.path());
    asio::io_context io;
    auto ended = testing::spawn(io, serve(std::make_shared<AgentServer>(ServerHandles{}), setup_at(socket)));
    io.run();
    EXPECT_TRUE(ended.ready());
    const auto warnings = logs.find(kBindWarning, kServerTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(*warnings[0].field("error"), c.error);
}

// In the second case the socket's parent is a regular file, which the system reports as error 20.
// In the third, 110 characters exceed `sun_path` by themselves (108 bytes on Linux), yet stay
// below the usual 255-byte limit for a file name, so it is the socket address that is refused and
// not the name.
INSTANTIATE_TEST_SUITE_P(
    AgentServer, ServerSetupFailure,
    ::testing::Values(
        SetupFailure{"NoHome", [](const fs::path&) { return fs::path(); },
                     "could not resolve a home directory for the current user"},
        SetupFailure{"FileInPlaceOfTheDirectory", [](const fs::path& d) { return d / "file" / "agent.sock"; },
                     "Not a directory (os error 20)"},
        SetupFailure{"PathTooLong",
                     [](const fs::path& d) { return fs::path(d.string() + "/" + std::string(110, 's')); },
                     "local socket name length exceeds capacity of sun_path of sockaddr_un"}),
    [](const auto& info) { return std::string(info.param.name); });

// Run in a child process: the descriptor table is filled but for the one the socket takes, so
// only registering the listener fails. 0 when the server took the set-up's failure path.
int serve_with_one_descriptor_left() {
    testing::TempDir dir;
    testing::LogCapture logs("debug");
    const fs::path socket = dir.path() / "agent.sock";
    asio::io_context io;
    // Creating a timer makes asio set up its reactor on this context, which takes descriptors. It
    // has to happen before the table is filled, or the run would fail there and not at the
    // listener.
    asio::steady_timer warm(io);  // the run time's I/O driver is up, as the agent's is
    {
        // A server that listens and one that fails first, with descriptors to spare: a sanitizer
        // checks each type once, and that check needs descriptors of its own.
        asio::io_context first;
        // `poll()` runs what is ready and returns, so the first server stays suspended while
        // listening and the second ends at once for want of a home directory. Leaving the block
        // destroys `first`, which closes that listener and returns its descriptors.
        for (fs::path path : {dir.path() / "first.sock", fs::path()}) {
            auto ended = testing::spawn(first, serve(std::make_shared<AgentServer>(ServerHandles{}), setup_at(path)));
            first.poll();
        }
        (void)ipc::io_error_from_errno(EMFILE);
        // The warm-up logged both a listening line and a warning. Left in place, they would spoil
        // the checks below for exactly one warning and no listening line.
        logs.clear();
    }
    std::vector<int> held = quilmet::testing::fill_descriptor_table();
    // Exit code 2 tells a table that could not be filled from a wrong server result, which gives
    // 1.
    if (held.empty()) return 2;
    ::close(held.back());
    // Forgets the descriptor just closed. The server's socket will reuse that number, and the loop
    // below must not close it a second time.
    held.pop_back();
    // The socket takes the single free descriptor, so the next one needed, for registering the
    // listener, fails with error 24.
    auto ended = testing::spawn(io, serve(std::make_shared<AgentServer>(ServerHandles{}), setup_at(socket)));
    io.run();
    // Given back before the checks and the clean-up of the directory, which may need descriptors
    // of their own.
    for (int fd : held) ::close(fd);
    const auto warnings = logs.find(kBindWarning, kServerTarget);
    const bool failed_as_set_up = ended.ready() && warnings.size() == 1 &&
                                  *warnings[0].field("error") == "Too many open files (os error 24)";
    const bool listening = logs.contains("IPC server listening");
    // The parent process sees only the exit code, so the three results are printed to show which
    // one was wrong.
    std::fprintf(stderr, "set-up failure: %d, listening: %d, socket file: %d\n", failed_as_set_up, listening,
                 fs::exists(socket));
    // Success also requires that no socket file is left behind, although the socket had already
    // been created when the failure came.
    return failed_as_set_up && !listening && !fs::exists(socket) ? 0 : 1;
}

TEST(AgentServerDeathTest, ARegistrationFailureWarnsAsTheSetUpDoesAndNeverListens) {
    // Starts the child by running the test program again rather than by a bare fork, so it does
    // not inherit a process in which other threads may have been running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(serve_with_one_descriptor_left()), ::testing::ExitedWithCode(0), "");
}

TEST(AgentServer, TheStartupSeamServesAtTheUsersRuntimeDirectory) {
    testing::TempDir dir;
    testing::LogCapture logs("debug");
    // The environment and the user database both point into the temporary directory, so the socket
    // lands at `quilmet/agent.sock` below it and not in the real user's directory. `ports` holds
    // only pointers to the two, so they must outlive the server.
    core::config::MapEnvironment env{{"HOME", dir.path().string()}, {"XDG_RUNTIME_DIR", dir.path().string()}};
    core::config::FixedUserDatabase users(dir.path().string());
    startup::StartupPorts ports;
    ports.environment = &env;
    ports.users = &users;
    ports.profile = core::config::BuildProfile::Production;
    startup::InputRuntime runtime;
    auto [tx, rx] = runtime::unbounded_channel<ipc::ClientKind>();
    runtime.client_declaration_sender.emplace(std::move(tx));
    asio::io_context io;
    spawn_rpc_server(io.get_executor(), runtime, ports);
    // The loop has not run yet, so this shows that the server took its own copy of the sender
    // during the call. The declaration sent later still arrives.
    runtime.client_declaration_sender.reset();
    std::thread thread([&] {
        auto work = asio::make_work_guard(io);
        io.run();
    });
    for (int i = 0; i < 10'000 && !logs.contains("IPC server listening"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto declared =
        call(dir.path() / "quilmet" / "agent.sock", {ipc::request::DeclareClient{ipc::ClientKind::Gui}});
    EXPECT_TRUE(declared);
    EXPECT_EQ(rx.try_recv().value(), ipc::ClientKind::Gui);
    io.stop();
    thread.join();
}

// Covers the whole path from socket to simulated device, and from socket to pairing session, with
// the test standing in for the watcher that carries out pairing.
TEST(AgentServer, DeviceAndPairingMethodsAnswerOverTheSocket) {
    namespace sim = platform::sim::hidpp;
    using core::CoreError;
    testing::TempDir dir;
    testing::LogCapture logs("debug");
    // Never advanced in this test, so no time-out measured on it can run out while requests are
    // under way.
    testing::ManualClock clock;
    core::config::MapEnvironment env{{"HOME", dir.path().string()}, {"XDG_RUNTIME_DIR", dir.path().string()}};
    core::config::FixedUserDatabase users(dir.path().string());
    startup::StartupPorts ports;
    ports.environment = &env;
    ports.users = &users;
    ports.profile = core::config::BuildProfile::Production;

    startup::InputRuntime runtime;
    auto gate = runtime::make_device_io_gate();
    runtime.handles.device_io = gate.second;
    runtime.handles.clock = &clock;
    runtime.status = std::make_shared<agent_core::orchestrator::RuntimeStatusSender>(
        agent_core::orchestrator::RuntimeStatus{});
    const core::hid::DeviceRoute mouse = core::hid::DeviceRoute::Direct{0x046D, 0xB034};
    sim::DeviceSpec spec;
    spec.features = {{sim::feature::kHiResWheel, 0, 0}};
    // The `ReadWheel` check below expects this raw value to come back as inverted and diverted,
    // with the flag between them false.
    spec.settings.wheel_mode = 0x05;
    // The shared pointer to the clock is made with an empty owner, so it never deletes the clock
    // on the stack. The clock must therefore outlive the node.
    auto node = std::make_shared<sim::SimNode>(
        std::move(spec), std::shared_ptr<const runtime::Clock>(std::shared_ptr<void>(), &clock));
    auto channel = hidpp::open_hidpp_raw_channel(testing::SimNodeTransport::attach(node), nullptr, &clock);
    ASSERT_TRUE(channel);
    // Files the open channel under the mouse's route, which is how a request naming that route
    // reaches the simulated device.
    runtime.handles.inventory_channels->upsert_channel_routes("node", {mouse}, std::move(channel).value());
    // The test keeps the receiver of commands and the sender of reports, the watcher's side of
    // both channels; the opposite ends go to the runtime.
    auto [commands_tx, commands_rx] = runtime::unbounded_channel<agent_core::watchers::PairingCommand>();
    auto [reports_tx, reports_rx] = runtime::unbounded_channel<agent_core::watchers::PairingReport>();
    runtime.pairing_commands.emplace(std::move(commands_tx));
    runtime.pairing_reports.emplace(std::move(reports_rx));

    asio::io_context io;
    // Comes before the RPC server because it fills in `runtime.pairing`, which the server needs
    // for answering the pairing requests.
    pairing::spawn_pairing_session(io.get_executor(), runtime, ports);
    ASSERT_TRUE(runtime.pairing);
    EXPECT_FALSE(runtime.pairing_reports);  // the session task has them
    spawn_rpc_server(io.get_executor(), runtime, ports);
    std::thread thread([&] {
        auto work = asio::make_work_guard(io);
        io.run();
    });
    for (int i = 0; i < 10'000 && !logs.contains("IPC server listening"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto socket = dir.path() / "quilmet" / "agent.sock";
    // Returns a default response when no reply came, so the comparison at the call fails with a
    // message instead of dereferencing an empty result.
    auto first = [&](ipc::AgentRequest request) {
        auto reply = call(socket, {std::move(request)});
        EXPECT_TRUE(reply && reply->result);
        return reply ? *reply->result : ipc::AgentResponse{};
    };

    const ipc::WheelMode wheel{ipc::WheelInversion::Inverted, false, ipc::WheelTarget::Diverted};
    EXPECT_EQ(first(ipc::request::ReadWheel{mouse}), ipc::AgentResponse{ipc::response::ReadWheel{wheel}});
    // No channel was registered for this route. The failure travels back as an ordinary reply
    // carrying the error, not as a missing reply.
    const core::hid::DeviceRoute empty_slot = core::hid::DeviceRoute::Bolt{"QQQQ", 3};
    EXPECT_EQ(first(ipc::request::ReadDpi{empty_slot}),
              ipc::AgentResponse{ipc::response::ReadDpi{err(CoreError(CoreError::DeviceNotFound{}))}});
    EXPECT_EQ(first(ipc::request::StartPairing{}), ipc::AgentResponse{ipc::response::StartPairing{ok}});
    // The session outlives the request that started it, so a second start is refused while the
    // first is still active.
    EXPECT_EQ(first(ipc::request::StartPairing{}),
              ipc::AgentResponse{ipc::response::StartPairing{err(ipc::PairingError::SessionActive)}});
    // The first start has already put its command in the watcher's queue by the time the client
    // has its reply.
    EXPECT_TRUE(commands_rx.try_recv());
    // Plays the watcher's answer for session 1. The session task must turn it into the event that
    // `NextPairing` returns and into the published status checked last.
    ASSERT_TRUE(reports_tx.send(
        {device::PairingEvent{device::PairingEvent::Started{}}, agent_core::watchers::PairingSessionId{1}}));
    EXPECT_EQ(
        first(ipc::request::NextPairing{}),
        ipc::AgentResponse{ipc::response::NextPairing{ipc::PairingEvent{ipc::PairingEvent::Started{}}}});
    EXPECT_EQ(runtime.status->borrow()->snapshot.pairing,
              (ipc::PairingStatus{ipc::PairingStatus::Started{}}));
    io.stop();
    thread.join();
}

}  // namespace
}  // namespace quilmet::agent::server
