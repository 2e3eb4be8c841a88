// What clients' large frames leave in the agent once their connections are gone.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.hpp"

namespace quilmet::e2e {
namespace {

using namespace std::chrono_literals;

// The resident set of a process, from the kernel's own accounting.
std::optional<std::size_t> resident_bytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return std::nullopt;
}

// Rounds of clients that each send one whole frame just under the limit (a valid length and a
// body that does not decode) and go. Their buffers were up to 112 MiB at once; once the
// connections are gone that memory goes back to the system, whatever the allocator would keep.
TEST(Memory, LargeFramesFromConnectionsThatCloseLeaveNoMemoryBehind) {
    if (!resident_bytes(::getpid())) GTEST_SKIP() << "no /proc here to read the resident set from";
    testing::AgentProcess agent(agent_options());
    ASSERT_NO_FATAL_FAILURE(start_armed(agent));
    const auto start = resident_bytes(agent.pid());
    ASSERT_TRUE(start);

    constexpr std::uint32_t kLength = 7u << 20;
    std::vector<std::uint8_t> frame(4 + kLength, 0xFF);
    for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(kLength >> (24 - 8 * i));
    constexpr int kRounds = 3;
    constexpr int kClients = 16;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c)
            clients.emplace_back([&] { (void)agent.exchange_raw(frame, 1, 10s); });
        for (auto& client : clients) client.join();
    }
    ASSERT_TRUE(agent.running());
    auto status = agent.call(ipc::request::Status{});
    ASSERT_TRUE(status) << fmt::format("{}", status.error());

    // Far below one round's frames; the agent's own growth meanwhile is a few hundred KiB.
    constexpr std::size_t kBound = 24u << 20;
    std::size_t now = 0;
    poll_until(
        [&] {
            now = resident_bytes(agent.pid()).value_or(0);
            return now <= *start + kBound;
        },
        10s, 250ms);
    EXPECT_LE(now, *start + kBound) << "resident " << now << " bytes, " << *start << " at the start";
    expect_clean_exit(agent);
}

}  // namespace
}  // namespace quilmet::e2e
