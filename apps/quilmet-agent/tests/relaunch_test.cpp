// The relaunch command by executable path, and a real path-form relaunch that waits for its parent.

#include "quilmet/agent/relaunch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "quilmet/runtime/process.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::agent::shutdown {
namespace {

// Checks how the agent builds the command that starts it again, and then runs that command for
// real. relaunch_arguments picks a bundle form or a path form from the executable's third ancestor
// and returns the arguments for a shell; capture_agent_arguments supplies the arguments that a
// path relaunch passes on. The last test gives the path form to a real shell and shows that it
// waits for the parent's pid to disappear before it starts the image.
TEST(Relaunch, BundleOrPathFormByExecutable) {
    struct Case {
        std::string executable;
        // Empty means that the path form is expected.
        std::optional<std::string> bundle;
    };
    // The third ancestor decides: for /Applications/Name.app/Contents/MacOS/agent it goes MacOS,
    // Contents, Name.app. Its extension has to be exactly .app, in lower case.
    const Case cases[] = {
        {"/Applications/Name.app/Contents/MacOS/agent", "/Applications/Name.app"},
        {"Name.app/Contents/MacOS/agent", "Name.app"},
        {"/usr/local/bin/agent", std::nullopt},     // third ancestor /usr
        {"/agent", std::nullopt},                   // no third ancestor
        {"/x/Contents/MacOS/agent", std::nullopt},  // third ancestor without extension
        {"/Name.app.d/Contents/MacOS/agent", std::nullopt},
        {"/Apps/.app/Contents/MacOS/agent", std::nullopt},  // a hidden name, not an extension
        {"/Apps/Name.APP/Contents/MacOS/agent", std::nullopt},
        {"/Apps/../Contents/MacOS/agent", std::nullopt},
        {"/Name.app/Contents/MacOS/agent", "/Name.app"},
    };
    const std::vector<std::string> own = {"--flag", "two words"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        auto args = relaunch_arguments(c.executable, 4242, own);
        ASSERT_GE(args.size(), 5u);
        EXPECT_EQ(args[0], "-c");
        // With -c, the shell takes the argument after the script as $0, so the pid becomes $1 and
        // the path $2.
        EXPECT_EQ(args[2], "quilmet-relaunch");
        EXPECT_EQ(args[3], "4242");
        if (c.bundle) {
            EXPECT_EQ(args[1], kBundleRelaunchScript);
            EXPECT_EQ(args[4], *c.bundle);
            // The bundle form ends after the bundle path: the agent's own arguments are not passed
            // on.
            EXPECT_EQ(args.size(), 5u);
        } else {
            EXPECT_EQ(args[1], kPathRelaunchScript);
            EXPECT_EQ(args[4], c.executable);
            // The path form appends them unchanged, with "two words" still a single argument.
            EXPECT_EQ(std::vector<std::string>(args.begin() + 5, args.end()), own);
        }
    }
}

TEST(Relaunch, ArgumentsAfterTheProgramNameAreCaptured) {
    const char* argv[] = {"/opt/agent", "a", "b c"};
    capture_agent_arguments(3, argv);
    EXPECT_EQ(agent_arguments(), (std::vector<std::string>{"a", "b c"}));
    // The count decides and not the array, which still holds three entries. A new capture replaces
    // the earlier one.
    capture_agent_arguments(1, argv);
    EXPECT_TRUE(agent_arguments().empty());
}

TEST(Relaunch, PathFormStartsTheImageWithItsArgumentsOnceTheParentIsGone) {
    quilmet::testing::TempDir dir("quilmet-relaunch");
    const auto record = dir.path() / "ran";
    // The space in the name shows that the script passes the path on as one word.
    const auto image = dir.path() / "agent copy";
    // The image is a script that writes its arguments in brackets, one to a line, so the record
    // shows where each argument begins and ends.
    std::ofstream(image) << "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > '" << record.string()
                         << "'\n";
    std::filesystem::permissions(image, std::filesystem::perms::owner_all);

    // The "parent": a child that ends at once but stays a zombie, so its pid exists until reaped.
    auto parent = runtime::spawn_child({"/bin/sh", {"-c", "exit 0"}});
    ASSERT_TRUE(parent);
    runtime::SpawnSpec relaunch{std::string(kRelaunchShell),
                                relaunch_arguments(image, parent->pid(), {"-v", "x y"})};
    auto shell = runtime::spawn_child(relaunch);
    ASSERT_TRUE(shell);
    EXPECT_FALSE(std::filesystem::exists(record));  // still waiting for the parent
    // Waiting reaps the zombie. Its pid is then gone, which lets the relaunch shell go on.
    ASSERT_TRUE(parent->wait());
    auto status = shell->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    std::ifstream in(record);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[-v]\n[x y]\n");
}

}  // namespace
}  // namespace quilmet::agent::shutdown
