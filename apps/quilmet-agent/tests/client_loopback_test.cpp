// The agent's own client against the agent's own server, over a real socket.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "quilmet/agent/server.hpp"
#include "quilmet/ipc/client.hpp"
#include "quilmet/testing/run_awaitable.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::agent::server {
namespace {

using namespace std::chrono_literals;

// Server and client share one io_context on this thread, so neither may block it. The server runs
// with default handles: the version query has to work without any device or state behind it.
TEST(ClientLoopback, TheProbeReadsTheServersProtocolVersion) {
    testing::TempDir dir;
    const std::filesystem::path path = dir.path() / "agent.sock";
    asio::io_context io;
    ServerSetup setup;
    setup.socket_path = [path] { return std::optional<std::filesystem::path>(path); };
    asio::co_spawn(io, run_ipc_server(std::make_shared<AgentServer>(ServerHandles{}), setup), asio::detached);
    // Lets the server reach the point where it listens, since the client would otherwise find no
    // socket.
    testing::settle(io);
    ASSERT_TRUE(std::filesystem::exists(path));

    ipc::ProbeOptions options;
    options.socket = ipc::LocalSocketName{path.string()};
    auto probe = testing::spawn(io, ipc::query_agent_protocol_version(options));
    // Bounds a failing run at about ten seconds, 1000 rounds of up to 10 ms.
    for (int i = 0; i < 1000 && !probe.ready(); ++i) io.run_one_for(10ms);
    ASSERT_TRUE(probe.ready());
    auto version = probe.get();
    ASSERT_TRUE(version) << fmt::format("{}", version.error());
    EXPECT_EQ(version->version, ipc::AGENT_PROTOCOL_VERSION);
    // The literal pins the number itself, so raising the constant has to be a deliberate change
    // here too.
    EXPECT_EQ(version->version, 35u);
}

}  // namespace
}  // namespace quilmet::agent::server
