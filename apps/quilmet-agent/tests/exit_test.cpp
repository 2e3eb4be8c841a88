// The armed agent's one exit routine.

#include <gtest/gtest.h>

#include "quilmet/agent/shutdown.hpp"
#include "quilmet/testing/exit_trap.hpp"
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::agent::shutdown {
namespace {

TEST(ReleaseHookAndExit, LogsTheReasonAndExitsWithZero) {
    quilmet::testing::ScopedExitTrap trap;
    quilmet::testing::LogCapture logs;
    for (std::string_view reason : {"SIGTERM", "binary update"}) {
        startup::InputRuntime runtime;  // no workers, no hook
        int status = -1;
        try {
            if (reason == "binary update") {
                exit_for_binary_update(std::nullopt, runtime);
            } else {
                release_hook_and_exit(std::nullopt, runtime, reason);
            }
        } catch (const quilmet::testing::ProcessExitCalled& exit) {
            status = exit.status;
        }
        EXPECT_EQ(status, 0);
    }
    auto lines = logs.find("releasing the input hook and exiting", "quilmet_agent::shutdown");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(*lines[0].field("reason"), "SIGTERM");
    EXPECT_EQ(*lines[1].field("reason"), "binary update");
}

}  // namespace
}  // namespace quilmet::agent::shutdown
