// Removal of the legacy launch-agent property lists.

#include "quilmet/agent/autostart.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quilmet/agent/shutdown.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::agent::autostart {
namespace {

// Fixture with a throwaway home folder. The members are built in declared order, so home must come
// first: folder and env are both derived from it. The user database answers with no home, which
// leaves HOME as the one source.
struct LegacyLaunchAgents : ::testing::Test {
    quilmet::testing::TempDir home{"quilmet-home"};
    std::filesystem::path folder = home.path() / "Library" / "LaunchAgents";
    core::config::MapEnvironment env{{"HOME", home.path().string()}};
    core::config::FixedUserDatabase users{std::nullopt};
    quilmet::testing::LogCapture logs;

    LegacyLaunchAgents() { std::filesystem::create_directories(folder); }
    std::filesystem::path plist(std::string_view label) const {
        return folder / (std::string(label) + ".plist");
    }
};

TEST_F(LegacyLaunchAgents, BothRemovedCompanionFirstAndNoneLogsNothing) {
    // The folder exists but is empty here, so a missing property list has to pass without any
    // record.
    remove_legacy_launch_agents(env, users);
    EXPECT_TRUE(logs.records().empty());

    std::ofstream(plist(shutdown::kCompanionBundleId)) << "<plist/>";
    std::ofstream(plist(shutdown::kAgentBundleId)) << "<plist/>";
    remove_legacy_launch_agents(env, users);
    EXPECT_FALSE(std::filesystem::exists(plist(shutdown::kCompanionBundleId)));
    EXPECT_FALSE(std::filesystem::exists(plist(shutdown::kAgentBundleId)));
    auto records = logs.records();
    // The exact count and the order of the two records pin that the companion is handled before
    // the agent.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message,
              fmt::format("removed legacy LaunchAgent ({})", shutdown::kCompanionBundleId));
    EXPECT_EQ(records[1].message, fmt::format("removed legacy LaunchAgent ({})", shutdown::kAgentBundleId));
    EXPECT_EQ(records[0].target, "quilmet_agent::autostart::macos");
}

TEST_F(LegacyLaunchAgents, DanglingLinkStaysAndAFailureDoesNotStopTheOtherLabel) {
    // The link's target does not exist. The link must survive, and it must not be logged either,
    // which the total of one record below confirms.
    std::filesystem::create_symlink(home.path() / "gone", plist(shutdown::kCompanionBundleId));
    std::filesystem::create_directories(plist(shutdown::kAgentBundleId) / "inside");  // cannot be removed
    remove_legacy_launch_agents(env, users);
    EXPECT_TRUE(std::filesystem::is_symlink(plist(shutdown::kCompanionBundleId)));
    auto warnings = logs.find("could not remove legacy LaunchAgent");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(*warnings[0].field("label"), shutdown::kAgentBundleId);
    EXPECT_NE(warnings[0].field("error")->find("(os error"), std::string::npos);
    EXPECT_EQ(logs.records().size(), 1u);

    // Without any home nothing is looked at.
    core::config::MapEnvironment no_home;
    // The agent's undeletable folder is still in place, so a second look at it would add another
    // warning and raise the count to 2.
    remove_legacy_launch_agents(no_home, users);
    EXPECT_EQ(logs.records().size(), 1u);
}

}  // namespace
}  // namespace quilmet::agent::autostart
