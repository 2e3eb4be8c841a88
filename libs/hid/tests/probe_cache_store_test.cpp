/*
 * Runs the file-backed probe cache store against real files below a temporary home folder. The
 * fixture supplies the environment and the path expected from it; the tests open a store through
 * open_probe_cache_store, write snapshots, and compare both the raw bytes and the value loaded
 * back. Captured logs tell a quiet first start, with no file yet, from a warned one, where the
 * document cannot be read.
 */
#include "quilmet/hid/probe_cache/store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::hid {
namespace {

namespace fs = std::filesystem;
using core::config::BuildProfile;
using core::config::FixedUserDatabase;
using core::config::MapEnvironment;
using quilmet::testing::LogCapture;

// A file that cannot be opened gives an empty string, so a comparison with the expected text still
// fails.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ProbeCacheSnapshot one_entry() {
    PersistedEntry e;
    e.key.bolt.unit_id = {9, 8, 7, 6};
    e.probe.kind = core::config::DeviceKind::Keyboard;
    e.battery = BatteryFeatureKind{BatteryFeatureKind::Kind::Legacy, 3};
    return ProbeCacheSnapshot{PROBE_CACHE_VERSION, {e}};
}

class ProbeCacheStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<const ProbeCacheStore> open(BuildProfile profile = BuildProfile::Production) {
        return open_probe_cache_store(profile, env, FixedUserDatabase(std::nullopt));
    }
    // home comes first because the initializers of env and file read its path.
    quilmet::testing::TempDir home{"probe-cache-home"};
    MapEnvironment env{{"HOME", home.path().string()}};
    fs::path file = home.path() / ".local/share/quilmet/probe-cache.json";
};

TEST_F(ProbeCacheStoreTest, FirstStartThenStoreAndLoadBack) {
    // Capturing begins before the store is opened, so a warning from opening would also break the
    // empty-log check.
    LogCapture logs;
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(dynamic_cast<const FileProbeCacheStore&>(*store).path(), file);
    EXPECT_FALSE(fs::exists(file.parent_path()));  // opening touches nothing

    // A missing file is a normal first start: an empty snapshot and no log line.
    EXPECT_EQ(store->load_probe_cache(), (ProbeCacheSnapshot{4, {}}));
    EXPECT_TRUE(logs.records().empty());

    const auto snapshot = one_entry();
    ASSERT_TRUE(store->store_probe_cache(snapshot));
    EXPECT_EQ(slurp(file), write_probe_cache_document(snapshot));
    EXPECT_NE(slurp(file).back(), '\n');
    // Listing the whole folder shows that a store leaves no temporary file beside the document.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"probe-cache.json"});
    EXPECT_EQ(store->load_probe_cache(), snapshot);

    // The shorter document must replace the longer one fully; leftover bytes would show in the
    // comparison.
    ASSERT_TRUE(store->store_probe_cache(ProbeCacheSnapshot{4, {}}));
    EXPECT_EQ(slurp(file), R"({"version":4,"entries":[]})");
}

TEST_F(ProbeCacheStoreTest, WhereTheFileLives) {
    EXPECT_EQ(dynamic_cast<const FileProbeCacheStore&>(*open(BuildProfile::Dev)).path(),
              home.path() / ".local/share/quilmet-dev/probe-cache.json");
    // XDG_DATA_HOME wins over HOME and is used without the ".local/share" part.
    env.set("XDG_DATA_HOME", "/data/me");
    EXPECT_EQ(dynamic_cast<const FileProbeCacheStore&>(*open()).path(), fs::path("/data/me/quilmet/probe-cache.json"));
    // With no variables set, the home folder comes from the user database.
    auto by_user = open_probe_cache_store(BuildProfile::Production, MapEnvironment{},
                                          FixedUserDatabase(home.path().string()));
    ASSERT_TRUE(by_user);
    EXPECT_EQ(dynamic_cast<const FileProbeCacheStore&>(*by_user).path(), file);

    LogCapture logs;
    // An empty HOME counts as unset. With no other source the result is null, not a store that
    // fails later.
    EXPECT_EQ(open_probe_cache_store(BuildProfile::Production, MapEnvironment{{"HOME", ""}},
                                     FixedUserDatabase(std::nullopt)),
              nullptr);
    auto warned = logs.find("no data dir — probe cache is memory-only", kProbeCacheTarget);
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(*warned[0].field("error"), "could not resolve a home directory for the current user");
}

TEST_F(ProbeCacheStoreTest, UnreadableDocumentsStartCold) {
    auto store = open();
    fs::create_directories(file.parent_path());
    // In turn: no bytes, only white space, a valid document with text after it, and one cut off
    // before its closing brace.
    for (const std::string doc : {"", "  \n", R"({"version":4,"entries":[]} trailing)", "{\"version\":4"}) {
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // the load.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << doc;
        LogCapture logs;
        EXPECT_EQ(store->load_probe_cache(), (ProbeCacheSnapshot{4, {}})) << doc;
        auto warned = logs.find("probe cache unreadable — starting cold", kProbeCacheTarget);
        ASSERT_EQ(warned.size(), 1U) << doc;
        EXPECT_EQ(*warned[0].field("path"), file.string());
        EXPECT_TRUE(log::render(warned[0]).ends_with(" path=\"" + file.string() + "\""))
            << "the path is quoted";
    }
    // Another schema that still fits the rules comes back as it is.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << R"({"version":3,"entries":[]})";
    EXPECT_EQ(store->load_probe_cache(), (ProbeCacheSnapshot{3, {}}));
}

TEST_F(ProbeCacheStoreTest, ModesAndFailureTexts) {
    // The umask belongs to the whole process. Setting 022 makes the expected 0644 independent of
    // the caller's shell, and the old value is put back below.
    const auto previous = ::umask(022);
    auto store = open();
    ASSERT_TRUE(store->store_probe_cache(one_entry()));
    struct stat st {};
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644U);
    // A mode narrowed by hand must survive the next store: 0600 stays and does not return to 0644.
    fs::permissions(file, static_cast<fs::perms>(0600));
    ASSERT_TRUE(store->store_probe_cache(ProbeCacheSnapshot{4, {}}));
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    ::umask(previous);

    // The folder cannot be made: a plain file is where it should go.
    std::ofstream(home.path() / "blocked") << "x";
    FileProbeCacheStore blocked(home.path() / "blocked" / "quilmet" / "probe-cache.json");
    auto failed = blocked.store_probe_cache(one_entry());
    ASSERT_FALSE(failed);
    // rfind with position 0 matches only at the start, so this tests for the path as a prefix.
    EXPECT_EQ(failed.error().rfind(blocked.path().string() + ": ", 0), 0U) << failed.error();
    EXPECT_NE(failed.error().find("(os error"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace quilmet::hid
