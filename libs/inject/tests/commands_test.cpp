/*
 * Checks the commands that start child processes, and the workflow runner, using small shell
 * scripts put in place of the real programs. Scripts leave files in a temporary directory, and the
 * tests read these back to learn which arguments and streams the child got. Opening a target
 * reports failures as an error value, while shell commands and scripts end silently. The workflow
 * test adds simulated input events and a manual clock, so key steps and delays can be observed
 * without real time passing.
 */
#include "quilmet/inject/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "inject_test_support.hpp"
#include "quilmet/inject/keys.hpp"
#include "quilmet/platform/sim/input_platform.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::inject {
namespace {

namespace step = core::binding::step;

class Commands : public ::testing::Test {
protected:
    std::string script(const std::string& name, const std::string& body) {
        return test::write_script(dir.path(), name, body);
    }
    std::string read(const std::string& name) { return test::read_file(dir.path() / name); }

    testing::TempDir dir;
};

// The script for each case decides how the child ends, and the test compares the whole formatted
// error.
TEST_F(Commands, OpenReportsItsFailureTexts) {
    struct Case {
        std::string body;
        std::string display;
    };
    // Error output is trimmed before it is shown. Output that is only white space or is not valid
    // UTF-8, such as the byte 0xFF, leaves just the status line. Death by a signal is reported by
    // number and name.
    const Case cases[] = {
        {"printf '  msg \\n' >&2; exit 1",
         "command 'open' did not execute successfully; exit status: 1\ncommand stderr:\nmsg"},
        {"printf ' \\t\\n' >&2; exit 3", "command 'open' did not execute successfully; exit status: 3"},
        {"exit 2", "command 'open' did not execute successfully; exit status: 2"},
        {"printf '\\377bad' >&2; exit 1", "command 'open' did not execute successfully; exit status: 1"},
        {"kill -9 $$", "command 'open' did not execute successfully; signal: 9 (SIGKILL)"},
    };
    for (const auto& c : cases) {
        // The replacement lasts for this iteration only, so each case starts its own script.
        runtime::ScopedProgramPath open("open", script("open", c.body));
        auto result = open_with_system("x");
        ASSERT_FALSE(result) << c.body;
        EXPECT_EQ(fmt::format("{}", result.error()), c.display);
    }
    // A program that cannot be started gives the Io kind, not an exit status, because no child
    // ever ran.
    runtime::ScopedProgramPath missing("open", (dir.path() / "none").string());
    auto result = open_with_system("x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CommandError::Kind::Io);
    EXPECT_EQ(fmt::format("{}", result.error()), "IO error");
}

TEST_F(Commands, OpenPassesTheTargetAndNullStreams) {
    // Writes the argument count and the first argument to one file, and creates the other file
    // only if a line could be read from standard input.
    runtime::ScopedProgramPath open(
        "open", script("open", "printf '%s|%s' \"$#\" \"$1\" > " + (dir.path() / "args").string() +
                                   "; if read line; then echo got > " + (dir.path() / "stdin").string() + "; fi; echo out"));
    // The space in the path shows that the target travels as one argument and is not split by a
    // shell.
    EXPECT_TRUE(open_with_system("/Applications/Mail app.app"));
    EXPECT_EQ(read("args"), "1|/Applications/Mail app.app");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "stdin"));  // standard input is the null device
}

TEST_F(Commands, ChattyChildrenNeverBlockOnAFullPipe) {
    // Far more than a pipe holds, on both streams.
    const std::string flood = "head -c 1000000 /dev/zero | tr '\\0' x";
    // The child cannot exit before someone drains its output, so waiting for it first and reading
    // afterwards would hang here.
    runtime::ScopedProgramPath open("open", script("open", flood + " >&2; exit 1"));
    auto result = open_with_system("x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().stderr_text.size(), 1000000u);

    // The script writes its file only after both floods have gone through, so the file proves that
    // neither stream blocked it.
    runtime::ScopedProgramPath sh("/bin/sh", script("sh", "[ \"$1\" = -c ] && " + flood + " && " + flood +
                                                               " >&2 && echo \"$2\" > " + (dir.path() / "done").string()));
    run_shell_command("finished");
    EXPECT_EQ(read("done"), "finished\n");
}

TEST_F(Commands, ScriptsRunWithTheirFlagAndEndSilently) {
    runtime::ScopedProgramPath osascript("osascript", script("osascript", "printf '%s|%s' \"$1\" \"$2\" > " +
                                                                                  (dir.path() / "osa").string() + "; exit 1"));
    run_applescript("display dialog \"hi\"");
    EXPECT_EQ(read("osa"), "-e|display dialog \"hi\"");
    run_shell_command("exit 1");
    runtime::ScopedProgramPath missing("osascript", (dir.path() / "none").string());
    run_applescript("x");  // a missing program ends silently too
}

// Text and key steps show up as posted events, shell steps as files, and delays as sleepers on the
// manual clock.
TEST_F(Commands, WorkflowStepsRunInOrderAndDelaysUseTheClock) {
    platform::sim::ScopedSimInput sim;
    testing::ManualClock clock;
    std::vector<core::binding::WorkflowStep> steps = {
        step::TypeText{"a"},
        step::Delay{0},
        step::RunShellCommand{"exit 7"},
        step::Delay{500},
        step::PressKey{{0x01, 6}},
        step::RunShellCommand{"echo after > " + (dir.path() / "after").string()},
    };
    // The run blocks in its delay until this thread advances the clock, so it needs a thread of
    // its own.
    std::thread runner([&] { run_workflow(std::move(steps), clock); });
    clock.wait_for_sleepers(1);  // the Delay 0 did not sleep; the failing step did not stop the run
    EXPECT_EQ(sim.events->posted().size(), 1u);
    // 499 of 500 ms: the runner must still be asleep and the key step not yet posted.
    clock.advance(std::chrono::milliseconds(499));
    EXPECT_EQ(clock.sleeper_count(), 1u);
    EXPECT_EQ(sim.events->posted().size(), 1u);
    clock.advance(std::chrono::milliseconds(1));
    // Joining first makes sure that the last steps are done before events and files are read.
    runner.join();
    const auto posted = sim.events->posted();
    // One event for the text, then a down and an up for the key step.
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[0].event.unicode, std::vector<std::uint16_t>{'a'});
    EXPECT_EQ(test::posted_keys(*sim.events),
              (std::vector<test::PostedKey>{{0, true, 0}, {8, true, FLAG_COMMAND}, {8, false, FLAG_COMMAND}}));
    EXPECT_EQ(read("after"), "after\n");
}

}  // namespace
}  // namespace quilmet::inject
