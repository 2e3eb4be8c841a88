/*
 * Checks how logging is prepared from an environment, a user database, a build profile and a
 * clock, and what is logged when the file is unavailable or a thread panics. prepare() passes
 * in-memory inputs to prepare_logging, so the files it makes land in a temporary directory under a
 * fixed date. A setup that works has an open file and no failure text; one that fails has the text
 * and no file. The later tests capture log records and install the panic hook for the length of
 * one test.
 */
#include "quilmet/agent/logging.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "quilmet/runtime/thread.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::agent {
namespace {

namespace fs = std::filesystem;
using core::config::BuildProfile;
using core::config::FixedUserDatabase;
using core::config::MapEnvironment;

struct Prepared {
    LoggingSetup setup;
    std::vector<std::string> diagnostics;
};

// Runs prepare_logging once with its own manual clock. The profile defaults to Production, which
// the failure cases below rely on for the directory name.
Prepared prepare(const MapEnvironment& env, const FixedUserDatabase& users,
                 BuildProfile profile = BuildProfile::Production) {
    testing::ManualClock clock;
    Prepared out;
    // The callback writes into the local result by reference, so it is meant for use during this
    // call only.
    out.setup = prepare_logging(LoggingInputs{
        env, users, profile, clock, [&](std::string_view line) { out.diagnostics.emplace_back(line); }});
    return out;
}

const std::string kToday = "agent.2026-01-01.log";  // the manual clock's date

TEST(LogDirectory, Rules) {
    testing::TempDir tmp;
    const auto home = tmp.path() / "home";
    const auto state = tmp.path() / "state";
    // The database's home differs from HOME, so a row that falls back to the database can be told
    // from one that uses the environment.
    const FixedUserDatabase db((tmp.path() / "db").string());
    struct Case {
        MapEnvironment env;
        BuildProfile profile;
        fs::path expected;
    };
    // XDG_STATE_HOME replaces HOME's .local/state only when it is absolute: "relative/state" is
    // ignored and the path under HOME is used, while the absolute state directory gives
    // state/quilmet. The Dev profile changes just the last component, to quilmet-dev.
    const std::vector<Case> cases = {
        {{{"HOME", home.string()}}, BuildProfile::Production, home / ".local/state/quilmet"},
        {{{"HOME", home.string()}, {"XDG_STATE_HOME", "relative/state"}},
         BuildProfile::Production,
         home / ".local/state/quilmet"},
        {{{"HOME", home.string()}, {"XDG_STATE_HOME", ""}},
         BuildProfile::Production,
         home / ".local/state/quilmet"},
        {{{"HOME", home.string()}, {"XDG_STATE_HOME", state.string()}},
         BuildProfile::Production,
         state / "quilmet"},
        {{{"HOME", home.string()}, {"XDG_STATE_HOME", state.string()}},
         BuildProfile::Dev,
         state / "quilmet-dev"},
        {{{"HOME", ""}}, BuildProfile::Dev, tmp.path() / "db/.local/state/quilmet-dev"},
    };
    for (const auto& c : cases) {
        // The first three rows expect the same directory, so the second and third also cover a
        // directory and a day's file that already exist.
        EXPECT_EQ(log_directory(c.profile, c.env, db), c.expected) << c.expected;
        // The directory and its missing parents are made, and the day's file opened in it.
        auto prepared = prepare(c.env, db, c.profile);
        EXPECT_EQ(prepared.setup.failure, std::nullopt);
        // Has to stop the test on a null file, since the next line dereferences it.
        ASSERT_NE(prepared.setup.file, nullptr);
        EXPECT_EQ(prepared.setup.file->current_path(), c.expected / kToday);
        EXPECT_TRUE(fs::is_regular_file(c.expected / kToday));
    }
}

TEST(LogDirectory, FailuresLeaveStandardErrorOnly) {
    testing::TempDir tmp;
    // A regular file where a directory is needed. The temporary stream closes at once, so the file
    // is on disk before the cases run.
    std::ofstream(tmp.path() / "in-the-way") << "x";
    fs::create_directories(tmp.path() / "home/.local/state");
    // Named like the Production log directory itself, so its parents are fine and only the last
    // component is blocked.
    std::ofstream(tmp.path() / "home/.local/state/quilmet") << "x";
    struct Case {
        MapEnvironment env;
        FixedUserDatabase users;
        std::string failure;
    };
    // The blocked component decides the error. A file used as a parent, as in in-the-way/quilmet,
    // gives error 20; a file standing exactly where the log directory belongs gives error 17. The
    // database has no entry, so a row without HOME has no home at all.
    const std::vector<Case> cases = {
        // Without a home, XDG_STATE_HOME is not even consulted.
        {{{"XDG_STATE_HOME", tmp.path().string()}},
         FixedUserDatabase(std::nullopt),
         "could not resolve a home directory for the current user"},
        {{{"HOME", tmp.path().string()}, {"XDG_STATE_HOME", (tmp.path() / "in-the-way").string()}},
         FixedUserDatabase(std::nullopt),
         "Not a directory (os error 20)"},
        {{{"HOME", (tmp.path() / "home").string()}},
         FixedUserDatabase(std::nullopt),
         "File exists (os error 17)"},
        {{{"HOME", tmp.path().string()}, {"XDG_STATE_HOME", (tmp.path() / "in-the-way/below").string()}},
         FixedUserDatabase(std::nullopt),
         "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        auto prepared = prepare(c.env, c.users);
        // A failure is reported through the returned setup: no file, and the text that explains
        // why. The texts are compared in full, including the operating system's number.
        EXPECT_EQ(prepared.setup.file, nullptr) << c.failure;
        EXPECT_EQ(prepared.setup.failure, c.failure);
    }
}

TEST(LoggingSetup, FilterAndColourComeFromTheEnvironment) {
    testing::TempDir tmp;
    // None of the rows sets HOME, so the log directory comes from this database entry.
    const FixedUserDatabase db(tmp.path().string());
    struct Case {
        MapEnvironment env;
        bool colour;
        bool debug_passes;
        bool info_passes;
    };
    // With nothing set, colour is on and the level is info. NO_COLOR=1 turns colour off and
    // QUILMET_LOG=debug lets debug through. A value with an unknown level, or one that is not
    // UTF-8 such as \xff, leaves info passing and debug blocked, as if it were unset.
    const std::vector<Case> cases = {
        {{}, true, false, true},
        {{{"NO_COLOR", "1"}, {"QUILMET_LOG", "debug"}}, false, true, true},
        {{{"NO_COLOR", ""}, {"QUILMET_LOG", "x=notalevel"}}, true, false, true},
        {{{"QUILMET_LOG", ""}}, true, false, false},
        {{{"QUILMET_LOG", "\xff"}}, true, false, true},
    };
    for (const auto& c : cases) {
        auto prepared = prepare(c.env, db);
        EXPECT_EQ(prepared.setup.colour, c.colour);
        // No row has a directive for the target "a", so the general level is what is being asked
        // about.
        EXPECT_EQ(prepared.setup.filter.enabled(log::Level::Debug, "a"), c.debug_passes);
        EXPECT_EQ(prepared.setup.filter.enabled(log::Level::Info, "a"), c.info_passes);
        // Even when nothing is to be logged, the directory and the day's file are there.
        EXPECT_NE(prepared.setup.file, nullptr);
    }
}

TEST(LoggingSetup, TheFallbackWarningCarriesTheFailure) {
    testing::LogCapture capture("info");
    warn_log_file_unavailable("could not resolve a home directory for the current user");
    auto found =
        capture.find("agent log file unavailable — logging to stderr only", "quilmet_agent::logging");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, log::Level::Warn);
    // Pins the whole rendered line: level, target, message, then the failure as an error field
    // after the message and not inside it.
    EXPECT_EQ(log::render(found[0]),
              " WARN quilmet_agent::logging: agent log file unavailable — logging to stderr only "
              "error=could not resolve a home directory for the current user");
}

TEST(PanicHook, RecordsThePanicThenRunsThePreviousHook) {
    testing::LogCapture capture("info");
    // Declared before the hook and so destroyed after it, because the hook's callback writes into
    // it by reference.
    std::vector<std::string> previous;
    runtime::ScopedPanicHook hook(agent_panic_hook(
        [&](const runtime::PanicInfo& info) { previous.push_back(runtime::panic_text(info)); }));

    // Called directly, without a panic, to show that writing the record and running the previous
    // hook are separate steps.
    log_agent_panic(runtime::PanicInfo{runtime::PanicLocation{"src/lifecycle.cpp", 10, 5}, "boom"});
    auto found =
        capture.find("agent panicked: panicked at src/lifecycle.cpp:10:5:\nboom", "quilmet_agent::logging");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].level, log::Level::Error);
    // Location and text are part of the message itself, so the record carries no fields.
    EXPECT_TRUE(found[0].fields.empty());
    EXPECT_TRUE(previous.empty()) << "the record alone does not run the previous hook";

    // A thread that panics: one record, then the previous hook, and the thread ends.
    runtime::spawn_thread("quilmet-test-panic", [] { runtime::panic("worker gave up"); }).join();
    // The vector was filled on the other thread; join has returned by now, so it can be read here
    // without a lock.
    ASSERT_EQ(previous.size(), 1u);
    // The place of the panic is not fixed by this test, so only the start and the end of the text
    // are compared.
    EXPECT_TRUE(previous[0].starts_with("panicked at ")) << previous[0];
    EXPECT_TRUE(previous[0].ends_with(":\nworker gave up")) << previous[0];
    // Built from what the previous hook was given, which shows that the record and the hook
    // describe the panic in the same words.
    EXPECT_EQ(capture.count("agent panicked: " + previous[0], "quilmet_agent::logging"), 1u);
}

TEST(PanicHook, NoRecordWhenErrorsAreFilteredOut) {
    // Only the lifecycle target is let through, so an error from the logging target is dropped.
    testing::LogCapture capture("quilmet_agent::lifecycle=debug");
    int previous = 0;
    runtime::ScopedPanicHook hook(agent_panic_hook([&](const runtime::PanicInfo&) { ++previous; }));
    // Runs the installed hook without a panicking thread. The panic has no location here, and the
    // previous hook must still be called once although nothing was logged.
    runtime::run_panic_hook(runtime::PanicInfo{std::nullopt, "boom"});
    EXPECT_TRUE(capture.records().empty());
    EXPECT_EQ(previous, 1);
}

}  // namespace
}  // namespace quilmet::agent
