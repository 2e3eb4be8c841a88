/*
 * Runs the configuration loader against real files under a temporary home directory and checks
 * both what it returns and the text of its errors. The fixture supplies a fake environment and
 * user database, so the real home of whoever runs the tests is not consulted. A test writes a
 * file, loads it, and may overwrite it and load again, since each load starts from what is on
 * disk. A separate table formats every error variant without touching the disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "quilmet/core/config.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::core::config {
namespace {

using Path = std::filesystem::path;

class LoadConfigTest : public ::testing::Test {
protected:
    // Must stay above env, whose initializer calls tmp.path(): members are built in declaration
    // order.
    quilmet::testing::TempDir tmp;
    MapEnvironment env{{"HOME", tmp.path().string()}};
    // With no database entry, HOME is the only source of a home directory in these tests.
    FixedUserDatabase users{std::nullopt};
    Path dir() const { return tmp.path() / ".config" / "quilmet"; }
    Path file() const { return dir() / "config.toml"; }
    // Replaces the whole file. The directory is created first because ofstream does not make
    // parents, and the temporary stream closes at the end of its statement, so the bytes are on
    // disk before a load follows. Binary mode keeps them unchanged.
    void write(std::string_view text) {
        std::filesystem::create_directories(dir());
        std::ofstream(file(), std::ios::binary) << text;
    }
    Result<LoadedConfig, ConfigError> load() { return load_config_detailed(BuildProfile::Production, env, users); }
};

TEST_F(LoadConfigTest, MissingFileInMissingDirectoryGivesDefaults) {
    auto r = load();
    ASSERT_TRUE(r);
    // A missing file is a normal first start, not an error: the result holds defaults, the path
    // where the file would be, and the current version 7 as its source.
    EXPECT_EQ(r->config, Config{});
    EXPECT_EQ(r->config.schema_version, 7u);
    EXPECT_EQ(r->path, file());
    EXPECT_EQ(r->source_version, 7u);
    EXPECT_FALSE(r->text);
    EXPECT_FALSE(std::filesystem::exists(dir())) << "loading creates nothing";
}

TEST_F(LoadConfigTest, ReadFailures) {
    std::filesystem::create_directories(file());  // a directory where the file should be
    auto as_dir = load();
    ASSERT_FALSE(as_dir);
    ASSERT_TRUE(as_dir.error().is<ConfigError::Read>());
    EXPECT_EQ(fmt::format("{}", as_dir.error()),
              fmt::format("could not read config at {}: Is a directory (os error 21)", file().string()));
    // The directory has to go first, or write() could not open a file under the same name.
    std::filesystem::remove(file());

    // The byte 0xff cannot occur in UTF-8, so this fails as a read error before any TOML parsing.
    write("schema_version = 7\nlanguage = \"\xff\"\n");
    auto not_utf8 = load();
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(fmt::format("{}", not_utf8.error()),
              fmt::format("could not read config at {}: stream did not contain valid UTF-8", file().string()));

    if (geteuid() != 0) {  // root reads any file
        write("schema_version = 7\n");
        std::filesystem::permissions(file(), std::filesystem::perms::none);
        auto unreadable = load();
        ASSERT_FALSE(unreadable);
        EXPECT_TRUE(unreadable.error().is<ConfigError::Read>());
    }
}

TEST_F(LoadConfigTest, NoHomeDirectory) {
    // An absolute XDG_CONFIG_HOME does not rescue the lookup: without HOME or a database entry
    // there is no home, and resolution stops there.
    auto r = load_config_detailed(BuildProfile::Production, MapEnvironment{{"XDG_CONFIG_HOME", "/cfg"}}, users);
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt::format("{}", r.error()),
              "could not resolve config path: could not resolve a home directory for the current user");
}

TEST_F(LoadConfigTest, SchemaVersionAndTextOfOlderFiles) {
    // An older file is brought up to 7 in memory while source_version keeps the 3 that was read.
    // Its original text is returned byte for byte, whereas a file already at 7 yields no text.
    write("schema_version = 3\n[app_settings]\nlanguage = \"de\"\n");
    auto old = load();
    ASSERT_TRUE(old) << fmt::format("{}", old.error());
    EXPECT_EQ(old->source_version, 3u);
    EXPECT_EQ(old->config.schema_version, 7u);
    EXPECT_EQ(old->config.app_settings.language, "de");
    EXPECT_EQ(old->text, "schema_version = 3\n[app_settings]\nlanguage = \"de\"\n");

    write("schema_version = 7\n");
    auto current = load();
    ASSERT_TRUE(current);
    EXPECT_FALSE(current->text);

    // One above the supported version is refused rather than read on a best-effort basis.
    write("schema_version = 8\n");
    auto future = load();
    ASSERT_FALSE(future);
    EXPECT_EQ(fmt::format("{}", future.error()),
              fmt::format("config at {} has unsupported schema_version 8", file().string()));

    write("schema_version = 7\nschema_version = 7\n");
    auto twice = load();
    ASSERT_FALSE(twice);
    ASSERT_TRUE(twice.error().is<ConfigError::Parse>());
    EXPECT_EQ(fmt::format("{}", twice.error()).rfind(
                  fmt::format("could not parse config at {}: TOML parse error at line 2, column ", file().string()), 0),
              0u);
}

TEST(ConfigErrorTest, DisplayTexts) {
    const Path p = "/home/u/.config/quilmet/config.toml";
    TomlError toml("missing field `schema_version`");
    // Rows follow the variant order, as the loop compares each index with the row number. Parse
    // and PreserveFormatting end in a newline because they embed a rendered TOML error.
    const std::vector<std::pair<ConfigError, std::string>> cases = {
        {ConfigError::ResolvePath{std::string(NO_HOME_DIRECTORY)},
         "could not resolve config path: could not resolve a home directory for the current user"},
        {ConfigError::Read{p, IoError::from_errno(EACCES)},
         "could not read config at /home/u/.config/quilmet/config.toml: Permission denied (os error 13)"},
        {ConfigError::Parse{p, toml},
         "could not parse config at /home/u/.config/quilmet/config.toml: missing field `schema_version`\n"},
        {ConfigError::ObsoleteField{p, "devices.receiver:abc:slot:1.gesture_owner", 5},
         "config at /home/u/.config/quilmet/config.toml uses obsolete field devices.receiver:abc:slot:1.gesture_owner "
         "with schema_version 5"},
        {ConfigError::ChangedOnDisk{p},
         "config at /home/u/.config/quilmet/config.toml changed on disk; restart Quilmet to reload it"},
        {ConfigError::Write{p, IoError::from_errno(ENOSPC)},
         "could not write config at /home/u/.config/quilmet/config.toml: No space left on device (os error 28)"},
        {ConfigError::Serialize{"unsupported value"}, "could not serialize config: unsupported value"},
        {ConfigError::PreserveFormatting{p, toml},
         "could not preserve config formatting at /home/u/.config/quilmet/config.toml: missing field "
         "`schema_version`\n"},
        {ConfigError::UnsupportedSchemaVersion{p, 4294967295u},
         "config at /home/u/.config/quilmet/config.toml has unsupported schema_version 4294967295"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].first.index(), i);
        // The sink starts with text of its own to prove that the formatter appends: a formatter
        // that cleared or assigned the string would lose the "> ".
        std::string sink = "> ";
        fmt_config_error(cases[i].first, sink);
        EXPECT_EQ(sink, "> " + cases[i].second);
    }
    // Paths are shown as text, ill-formed bytes replaced.
    EXPECT_EQ(fmt::format("{}", ConfigError(ConfigError::ChangedOnDisk{Path("/tmp/\xff.toml")})),
              "config at /tmp/\xef\xbf\xbd.toml changed on disk; restart Quilmet to reload it");
}

}  // namespace
}  // namespace quilmet::core::config
