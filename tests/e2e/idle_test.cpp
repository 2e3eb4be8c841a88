// The agent as scripts/run starts it, on the built-in device set, left alone: it stays quiet.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace quilmet::e2e {
namespace {

using namespace std::chrono_literals;

// Missing on this machine; its warning is the agent's answer to that, not a fault.
constexpr std::string_view kNoOverlayHelper = "overlay binary not found — overlay disabled";

// The agent's warning and error lines, but the overlay helper's.
std::vector<std::string> warnings_in(const std::string& output) {
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string time, level;
        words >> time >> level;
        if ((level == "WARN" || level == "ERROR") && line.find(kNoOverlayHelper) == std::string::npos)
            found.push_back(line);
    }
    return found;
}

// How long it idles: a node whose probe keeps failing has its channel retired, with a warning,
// at its second failed pass, and a failed pass is retried 2 s after it, so that warning comes
// about 13 s after the start (the first pass has ended when the agent is armed); 20 s more cover
// it with room to spare.
TEST(Idle, TheBuiltInDeviceSetLeftIdleLogsNoWarning) {
    testing::AgentProcess agent(agent_options(""));
    ASSERT_NO_FATAL_FAILURE(start_armed(agent));
    std::vector<std::string> warnings;
    poll_until(
        [&] {
            warnings = warnings_in(agent.output());
            return !warnings.empty();
        },
        20s, 250ms);
    EXPECT_TRUE(warnings.empty()) << "first: " << warnings.front();
    expect_clean_exit(agent);
}

}  // namespace
}  // namespace quilmet::e2e
