/*
 * Tests the daily log files: pruning of old ones in a directory, and a sink that writes records to
 * a file named after a UTC day. The sink is opened for the clock's current day and afterwards
 * moves according to the time carried by the records it is given. Tests set that time with a
 * manual clock or write it into the record, so midnight is crossed exactly where they want it.
 * Problems met while pruning or replacing a file go to a diagnostics callback, whereas a failure
 * to open is returned as an error text. Expected texts include errno messages, so they depend on
 * the platform's wording.
 */
#include "quilmet/runtime/log_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "quilmet/testing/manual_clock.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lists every entry, directories and symbolic links included, so the tests also notice things that
// should have been left alone.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// Level and target are fixed because the expected lines below spell them out; tests vary just the
// time and the message.
Record record_at(system_clock::time_point time, std::string message) {
    Record r{Level::Info, "quilmet_agent::lifecycle", std::move(message), {}, "", {}, time};
    return r;
}

TEST(LogPrune, NineMatchingFilesLoseTheThreeOldestByCreationTime) {
    testing::TempDir dir;
    // Creation times run against the dates in the names, so the order can only come from them.
    std::map<std::string, int> created;
    // The orders come out as 20 March = 0, 19 March = 2, 18 March = 3 and so on to 13 March = 8.
    // Order 1 is left for agent-old.log, so the newest date in a name is the oldest file by
    // creation.
    for (int i = 0; i < 8; ++i) created[fmt::format("agent.2025-03-{:02}.log", 20 - i)] = i == 0 ? 0 : i + 1;
    created["agent-old.log"] = 1;  // no dot needed: any agent*log name counts
    for (const char* other : {"other.log", "agent.txt", "agent.2025-03-01.log.gz", "notes"}) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // pruning starts.
        std::ofstream(dir.path() / other) << "x";
    }
    for (const auto& [name, order] : created) std::ofstream(dir.path() / name) << "x";
    fs::create_directory(dir.path() / "agent.dir.log");  // not a regular file
    // The link's name matches and its target is a regular file, yet it must be neither counted nor
    // deleted.
    fs::create_symlink(dir.path() / "other.log", dir.path() / "agent.link.log");

    std::vector<std::string> diagnostics;
    DailyFileOptions options;
    options.directory = dir.path();
    options.diagnostics = [&](std::string_view line) { diagnostics.emplace_back(line); };
    // Replaces the file system's creation times, which a test could not set. Names outside the map
    // get no time.
    options.creation_time = [&](const fs::path& p) -> std::optional<system_clock::time_point> {
        auto it = created.find(p.filename().string());
        if (it == created.end()) return std::nullopt;
        return system_clock::time_point{} + hours(it->second);
    };
    prune_log_directory(options);

    // With the day's file to come, 7 remain.
    const auto left = names_in(dir.path());
    // Orders 0, 1 and 2, the three oldest.
    for (const char* gone : {"agent.2025-03-20.log", "agent-old.log", "agent.2025-03-19.log"}) {
        EXPECT_EQ(left.count(gone), 0u) << gone;
    }
    for (const char* kept : {"agent.2025-03-18.log", "agent.2025-03-13.log", "other.log", "agent.txt",
                             "agent.2025-03-01.log.gz", "notes", "agent.dir.log", "agent.link.log"}) {
        EXPECT_EQ(left.count(kept), 1u) << kept;
    }
    // Six log files remain of the nine, plus the six entries that pruning does not handle.
    EXPECT_EQ(left.size(), 6u + 6u);
    EXPECT_TRUE(diagnostics.empty());
}

TEST(LogPrune, TheDateInTheNameStandsInForAMissingCreationTime) {
    testing::TempDir dir;
    // Nine dated files, so the three earliest dates (1 to 3 March) have to go to leave six.
    for (int day = 1; day <= 9; ++day)
        std::ofstream(dir.path() / fmt::format("agent.2025-03-{:02}.log", day)) << "x";
    std::ofstream(dir.path() / "agent.undated.log") << "x";  // neither: never counted, never deleted
    DailyFileOptions options;
    options.directory = dir.path();
    // Gives no creation time for any file, which forces the fallback to the date in the name.
    options.creation_time = [](const fs::path&) { return std::nullopt; };
    prune_log_directory(options);
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"agent.2025-03-04.log", "agent.2025-03-05.log", "agent.2025-03-06.log",
                                     "agent.2025-03-07.log", "agent.2025-03-08.log", "agent.2025-03-09.log",
                                     "agent.undated.log"}));

    // Six files and the one to come make seven: nothing goes.
    prune_log_directory(options);
    // Six dated files and the undated one. Had the undated file been counted, this second call
    // would have deleted another.
    EXPECT_EQ(names_in(dir.path()).size(), 7u);
}

TEST(LogPrune, AnUnreadableDirectoryIsReportedAndNothingIsDeleted) {
    testing::TempDir dir;
    std::vector<std::string> diagnostics;
    DailyFileOptions options;
    options.directory = dir.path() / "missing";
    options.diagnostics = [&](std::string_view line) { diagnostics.emplace_back(line); };
    prune_log_directory(options);
    // Comparing the whole list also checks that the problem is reported once.
    EXPECT_EQ(diagnostics, std::vector<std::string>{"Error reading the log directory/files: No such file or "
                                                    "directory (os error 2)"});
}

TEST(DailyFile, RecordsMoveToTheNextUtcDayFromTheFirstOneAtMidnight) {
    testing::TempDir dir;
    const auto day = sys_days(year(2025) / March / 7);
    // The wall clock starts one second before midnight UTC; the first argument is the separate
    // monotonic time.
    testing::ManualClock clock(runtime::Instant{} + hours(1000), day + hours(23) + minutes(59) + seconds(59));
    DailyFileOptions options;
    options.directory = dir.path() / "state" / "quilmet";
    // The result is an error value, so false means the nested directories were made.
    ASSERT_FALSE(create_directory_tree(options.directory));
    auto sink = DailyFileSink::open(options, clock);
    ASSERT_TRUE(sink) << sink.error();
    EXPECT_EQ((*sink)->current_path(), options.directory / "agent.2025-03-07.log");

    (*sink)->write(record_at(clock.wall_now(), "before"));
    // Now 23:59:59.999, the last millisecond that still belongs to 7 March.
    clock.advance(milliseconds(999));
    (*sink)->write(record_at(clock.wall_now(), "still before"));
    // Exactly 00:00:00.000 on 8 March; this instant already belongs to the new day.
    clock.advance(milliseconds(1));
    (*sink)->write(record_at(clock.wall_now(), "midnight"));
    (*sink)->write(record_at(clock.wall_now(), "after"));
    // Days without a record: the file is named by the record that moves it.
    clock.advance(hours(24 * 3 + 5));
    (*sink)->write(record_at(clock.wall_now(), "later"));

    EXPECT_EQ(read_file(options.directory / "agent.2025-03-07.log"),
              "2025-03-07T23:59:59.000000Z  INFO quilmet_agent::lifecycle: before\n"
              "2025-03-07T23:59:59.999000Z  INFO quilmet_agent::lifecycle: still before\n");
    EXPECT_EQ(read_file(options.directory / "agent.2025-03-08.log"),
              "2025-03-08T00:00:00.000000Z  INFO quilmet_agent::lifecycle: midnight\n"
              "2025-03-08T00:00:00.000000Z  INFO quilmet_agent::lifecycle: after\n");
    // 8 March 00:00 plus 77 hours is 11 March 05:00.
    EXPECT_EQ(read_file(options.directory / "agent.2025-03-11.log"),
              "2025-03-11T05:00:00.000000Z  INFO quilmet_agent::lifecycle: later\n");
    // No empty files were made for 9 and 10 March, the days without a record.
    EXPECT_EQ(names_in(options.directory).size(), 3u);
}

TEST(DailyFile, ConcurrentWritersAcrossMidnightReplaceOnceAndLoseNoLine) {
    testing::TempDir dir;
    const auto midnight = sys_days(year(2025) / March / 8);
    // This clock stays one second before midnight for the whole test, so the move to the next file
    // can only follow from the records' own times.
    testing::ManualClock clock(runtime::Instant{} + hours(1000), midnight - seconds(1));
    std::atomic<int> diagnostics{0};
    DailyFileOptions options;
    options.directory = dir.path();
    // The callback could run on any writer thread, hence the atomic counter.
    options.diagnostics = [&](std::string_view) { ++diagnostics; };
    auto sink = DailyFileSink::open(options, clock);
    ASSERT_TRUE(sink);
    constexpr int kThreads = 4;
    constexpr int kRecords = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            // The offset is i - 100 + 10t milliseconds: thread 0 reaches midnight at i = 100,
            // thread 3 at i = 70. Some threads therefore still write records of the old day while
            // others have moved on.
            for (int i = 0; i < kRecords; ++i) {
                // Each thread crosses midnight at its own point.
                const auto time = midnight + milliseconds(i - kRecords / 2 + t * 10);
                (*sink)->write(record_at(time, fmt::format("thread {} record {}", t, i)));
            }
        });
    }
    for (auto& w : writers) w.join();
    EXPECT_EQ(diagnostics, 0);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"agent.2025-03-07.log", "agent.2025-03-08.log"}));
    std::size_t lines = 0;
    for (const char* name : {"agent.2025-03-07.log", "agent.2025-03-08.log"}) {
        std::istringstream text(read_file(dir.path() / name));
        for (std::string line; std::getline(text, line); ++lines) {
            // The timestamp takes 27 characters and a space follows, so the padded level starts at
            // 28. Two lines mixed together would break this. The prefix fits both days and does
            // not tie a line's date to the file it is in.
            EXPECT_TRUE(line.starts_with("2025-03-0") &&
                        line.find(" INFO quilmet_agent::lifecycle: thread ") == 28)
                << line;
        }
    }
    // 4 threads times 200 records: 800 lines across both files, wherever each one landed.
    EXPECT_EQ(lines, std::size_t{kThreads * kRecords});
    EXPECT_EQ((*sink)->current_path(), dir.path() / "agent.2025-03-08.log");
}

TEST(DailyFile, ASecondOpenOnTheSameDayAppends) {
    testing::TempDir dir;
    testing::ManualClock clock;
    DailyFileOptions options;
    options.directory = dir.path();
    // Each pass opens its own sink and destroys it at the end. The clock does not move, so both
    // passes use the same file name.
    for (const char* message : {"first", "second"}) {
        auto sink = DailyFileSink::open(options, clock);
        ASSERT_TRUE(sink);
        (*sink)->write(record_at(clock.wall_now(), message));
    }
    const auto text = read_file(dir.path() / daily_file_name("agent", "log", clock.wall_now()));
    // Would fail if the second open truncated the file.
    EXPECT_NE(text.find("first\n"), std::string::npos);
    EXPECT_NE(text.find("second\n"), std::string::npos);
}

TEST(DailyFile, AFailedReplacementKeepsTheOldFile) {
    testing::TempDir dir;
    const auto day = sys_days(year(2025) / March / 7);
    testing::ManualClock clock(runtime::Instant{} + hours(1000), day + hours(23));
    std::vector<std::string> diagnostics;
    DailyFileOptions options;
    options.directory = dir.path();
    options.diagnostics = [&](std::string_view line) { diagnostics.emplace_back(line); };
    auto sink = DailyFileSink::open(options, clock);
    ASSERT_TRUE(sink);
    // A directory under that name makes opening the file for writing fail with "Is a directory".
    fs::create_directory(dir.path() / "agent.2025-03-08.log");  // the next day's name is taken

    // 23:00 plus two hours is 01:00 on 8 March, so the next write tries to replace the file.
    clock.advance(hours(2));
    (*sink)->write(record_at(clock.wall_now(), "kept"));
    EXPECT_EQ(diagnostics,
              std::vector<std::string>{"Couldn't create writer for logs: failed to create log file: "
                                       "Is a directory (os error 21)"});
    EXPECT_EQ((*sink)->current_path(), dir.path() / "agent.2025-03-07.log");
    // The record that triggered the failed replacement is not lost but goes to the old file.
    EXPECT_NE(read_file(dir.path() / "agent.2025-03-07.log").find("kept"), std::string::npos);
    // The replacement waits for the next day; this one's records stay in the old file.
    (*sink)->write(record_at(clock.wall_now(), "kept too"));
    // Still one line: the second write on the same day neither tries nor reports again.
    EXPECT_EQ(diagnostics.size(), 1u);
}

TEST(DailyFile, OpeningFailuresCarryTheirTexts) {
    testing::TempDir dir;
    testing::ManualClock clock;
    std::ofstream(dir.path() / "file") << "x";
    DailyFileOptions blocked;
    // The parent is a regular file, so no directory can be made below it.
    blocked.directory = dir.path() / "file" / "logs";
    blocked.diagnostics = [](std::string_view) {};
    // open() creates the log directory itself, which is why this failure comes back as its error.
    auto sink = DailyFileSink::open(blocked, clock);
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error(), "failed to create log directory: Not a directory (os error 20)");

    DailyFileOptions taken;
    taken.directory = dir.path();
    // Here the directory is fine, but today's file name is taken by a directory.
    fs::create_directory(dir.path() / daily_file_name("agent", "log", clock.wall_now()));
    sink = DailyFileSink::open(taken, clock);
    ASSERT_FALSE(sink);
    EXPECT_EQ(sink.error(), "failed to create log file: Is a directory (os error 21)");
}

TEST(DailyFile, FilesAreMadeWithTheUsualModesUnderTheUmask) {
    testing::TempDir dir;
    testing::ManualClock clock;
    // The umask belongs to the whole process. It is put back before the first ASSERT, since a
    // failing one returns from the test and would leave it changed for later tests.
    const mode_t old = ::umask(022);
    DailyFileOptions options;
    options.directory = dir.path() / "a" / "b";
    const bool created = !create_directory_tree(options.directory);
    auto sink = DailyFileSink::open(options, clock);
    ::umask(old);
    ASSERT_TRUE(created);
    ASSERT_TRUE(sink);
    struct stat st {};
    ASSERT_EQ(::stat(options.directory.c_str(), &st), 0);
    // 0777 without the umask's 022 is 0755; for the file below, 0666 becomes 0644.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((*sink)->current_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace quilmet::log
