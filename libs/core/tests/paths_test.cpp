/*
 * Covers how directories, the agent socket path and the build profile are worked out from
 * environment variables, the user database and macOS bundle metadata. The path tests are tables
 * over injected environments and create no files. The profile tests write small Info.plist files
 * in XML and binary form into a temporary directory, then ask for the profile of an executable
 * path inside or outside such a bundle. An accepted profile variable decides first, then the
 * nearest bundle identifier, and Production is the fallback.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <fstream>

#include "quilmet/core/config/build_profile.hpp"
#include "quilmet/core/config/paths.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::core::config {
namespace {

using Path = std::filesystem::path;
using P = BuildProfile;

// In db_home, nullopt means the user has no database entry, while an empty string is an entry with
// an empty home. In config and runtime, nullopt means that no path can be resolved.
struct DirCase {
    std::string what;
    MapEnvironment env;
    std::optional<std::string> db_home;
    BuildProfile profile;
    std::optional<Path> config;
    std::optional<Path> runtime;
};

// XDG variables count only when absolute; an empty or relative value is ignored. Without a usable
// runtime directory, the runtime path falls back to the config path, including one moved by
// XDG_CONFIG_HOME. The profile changes only the last folder name.
TEST(DirectoriesTest, EnvironmentRules) {
    const std::vector<DirCase> cases = {
        {"plain home", {{"HOME", "/h"}}, "/db", P::Production, "/h/.config/quilmet", "/h/.config/quilmet"},
        {"dev profile", {{"HOME", "/h"}}, "/db", P::Dev, "/h/.config/quilmet-dev", "/h/.config/quilmet-dev"},
        {"home with slash", {{"HOME", "/h/"}}, "/db", P::Production, "/h/.config/quilmet", "/h/.config/quilmet"},
        {"relative config home ignored",
         {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "cfg"}}, "/db", P::Production, "/h/.config/quilmet",
         "/h/.config/quilmet"},
        {"empty config home ignored",
         {{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}}, "/db", P::Production, "/h/.config/quilmet", "/h/.config/quilmet"},
        {"absolute config home", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/cfg/"}}, "/db", P::Production, "/cfg/quilmet",
         "/cfg/quilmet"},
        {"absolute config home, dev",
         {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/cfg/"}}, "/db", P::Dev, "/cfg/quilmet-dev", "/cfg/quilmet-dev"},
        {"HOME unset: user database", {}, "/db", P::Production, "/db/.config/quilmet", "/db/.config/quilmet"},
        {"HOME empty: user database", {{"HOME", ""}}, "/db", P::Production, "/db/.config/quilmet",
         "/db/.config/quilmet"},
        // An empty home field is still a home; the join puts its folders at the root.
        {"user database home empty", {}, "", P::Production, "/.config/quilmet", "/.config/quilmet"},
        {"no user entry: nothing",
         {{"XDG_CONFIG_HOME", "/cfg"}, {"XDG_RUNTIME_DIR", "/run/u"}}, std::nullopt, P::Production, std::nullopt,
         std::nullopt},
        {"absolute runtime dir",
         {{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "/run/u"}}, "/db", P::Production, "/h/.config/quilmet",
         "/run/u/quilmet"},
        {"absolute runtime dir, dev, config home too",
         {{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "/run/u/"}, {"XDG_CONFIG_HOME", "/cfg"}}, "/db", P::Dev,
         "/cfg/quilmet-dev", "/run/u/quilmet-dev"},
        {"relative runtime dir ignored",
         {{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "run"}, {"XDG_CONFIG_HOME", "/cfg"}}, "/db", P::Production,
         "/cfg/quilmet", "/cfg/quilmet"},
    };
    for (const auto& c : cases) {
        FixedUserDatabase db(c.db_home);
        EXPECT_EQ(config_dir(c.profile, c.env, db), c.config) << c.what;
        EXPECT_EQ(runtime_dir(c.profile, c.env, db), c.runtime) << c.what;
        std::optional<Path> socket;
        // The socket expectation derives from the runtime one, so /run/u/quilmet gives
        // /run/u/quilmet/agent.sock, and no runtime directory means no socket path.
        if (c.runtime) socket = *c.runtime / "agent.sock";
        EXPECT_EQ(agent_socket_path(c.profile, c.env, db), socket) << c.what;
    }
}

// HOME wins over the database, which is consulted when the variable is unset. With neither, there
// is no home and no guess is made.
TEST(DirectoriesTest, HomeDirectory) {
    FixedUserDatabase db("/db");
    EXPECT_EQ(home_dir(MapEnvironment{{"HOME", "/h"}}, db), Path("/h"));
    EXPECT_EQ(home_dir(MapEnvironment{}, db), Path("/db"));
    EXPECT_EQ(home_dir(MapEnvironment{}, FixedUserDatabase(std::nullopt)), std::nullopt);
}

// An absolute XDG_DATA_HOME is returned as written. The trailing slash matters in these
// comparisons: std::filesystem::path treats "/data" and "/data/" as different, so the default must
// end in a slash. An empty home yields a relative path, not one at the root.
TEST(DataHomeDirTest, Rules) {
    struct Case {
        MapEnvironment env;
        Path home;
        Path expected;
    };
    const std::vector<Case> cases = {
        {{{"XDG_DATA_HOME", "/data"}}, "/h", "/data"},
        {{{"XDG_DATA_HOME", "/data/"}}, "/h", "/data/"},
        {{{"XDG_DATA_HOME", "data"}}, "/h", "/h/.local/share/"},
        {{{"XDG_DATA_HOME", ""}}, "/h", "/h/.local/share/"},
        {{}, "/h/", "/h/.local/share/"},
        {{}, "", ".local/share/"},
    };
    for (const auto& c : cases) EXPECT_EQ(data_home_dir(c.home, c.env), c.expected) << c.home;
}

TEST(StateHomeDirTest, Rules) {
    // The last row shows that the state directory ignores XDG_DATA_HOME: each variable governs its
    // own folder only.
    const std::vector<std::pair<MapEnvironment, Path>> cases = {
        {{{"XDG_STATE_HOME", "/state"}}, "/state"},
        {{{"XDG_STATE_HOME", "state"}}, "/h/.local/state/"},
        {{{"XDG_STATE_HOME", ""}}, "/h/.local/state/"},
        {{{"XDG_DATA_HOME", "/data"}}, "/h/.local/state/"},
    };
    for (const auto& [env, expected] : cases) EXPECT_EQ(state_home_dir("/h", env), expected) << expected;
}

TEST(StripDevSuffixTest, Rules) {
    // The suffix is four bytes, a dot or hyphen followed by "dev" in either letter case, and it is
    // removed only when something remains before it. So ".dev" stays whole, and an underscore does
    // not count as a separator.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.dev", "a"},
        {"-dev", "-dev"},
        {".dev", ".dev"},
        {"com.q.agent-Dev", "com.q.agent"},
        {"com.q.agent.DEV", "com.q.agent"},
        {"com.q.agent_dev", "com.q.agent_dev"},
        {"com.q.agent", "com.q.agent"},
        {"x\xc3\xa9" "dev", "x\xc3\xa9" "dev"},  // four bytes from the end lie inside a character
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        auto r = strip_dev_suffix(in);
        EXPECT_EQ(r, out) << in;
        // Equal data pointers prove that no copy is made. The result therefore stays valid only as
        // long as the input string does.
        EXPECT_EQ(r.data(), in.data()) << "a view of the input";
    }
}

// Without an id the file is still a valid plist, holding only the bundle name. The id goes in
// unescaped, so it must not contain XML markup characters.
void write_xml_plist(const Path& path, std::optional<std::string> id) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict><key>CFBundleName</key><string>Quilmet</string>";
    if (id) out << "<key>CFBundleIdentifier</key><string>" << *id << "</string>";
    out << "</dict></plist>\n";
}

// Takes ownership of root and frees it, so callers must not use the node afterwards.
void write_binary_plist(const Path& path, plist_t root) {
    std::filesystem::create_directories(path.parent_path());
    char* data = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &data, &length);
    plist_free(root);
    // The buffer is binary and may contain zero bytes, so the length is passed explicitly. It is
    // freed only after the temporary stream has written it.
    std::ofstream(path, std::ios::binary).write(data, length);
    free(data);
}

void write_binary_id(const Path& path, const std::string& id) {
    plist_t dict = plist_new_dict();
    // The dictionary takes over the string node, so freeing the dictionary later releases both.
    plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string(id.c_str()));
    write_binary_plist(path, dict);
}

class BuildProfileTest : public ::testing::Test {
protected:
    quilmet::testing::TempDir tmp;
    // The default environment is empty, which leaves the decision to the bundle. Bundle
    // identifiers are read by the real reader, so the plist files are truly parsed.
    BuildProfile detect(const Path& exe, MapEnvironment env = {}) {
        return detect_build_profile(env, exe, read_bundle_identifier);
    }
    // Only the path is built. The tests never create the executable, so detection has to work from
    // the names of its parent folders.
    Path exe_in(const Path& bundle) { return bundle / "Contents" / "MacOS" / "quilmet-agent"; }
    Path plist_of(const Path& bundle) { return bundle / "Contents" / "Info.plist"; }
};

TEST_F(BuildProfileTest, BundleIdentifierDecides) {
    auto xml_dev = tmp.path() / "XmlDev.app";
    write_xml_plist(plist_of(xml_dev), "com.quilmet.agent-dev");
    auto bin_dev = tmp.path() / "BinDev.APP";
    write_binary_id(plist_of(bin_dev), "com.quilmet.agent.DEV");
    auto prod = tmp.path() / "Prod.app";
    write_binary_id(plist_of(prod), "com.quilmet.agent");
    // A folder called just ".app" has no name before the extension and does not count as a bundle,
    // so its development identifier is not used. The .appx folder below is passed over for its
    // different extension.
    auto dot_app = tmp.path() / ".app";
    write_xml_plist(plist_of(dot_app), "com.quilmet.agent-dev");
    auto appx = tmp.path() / "x.appx";
    write_xml_plist(plist_of(appx), "com.quilmet.agent-dev");
    auto not_dict = tmp.path() / "Array.app";
    write_binary_plist(plist_of(not_dict), plist_new_array());
    auto number_id = tmp.path() / "Number.app";
    plist_t d = plist_new_dict();
    // The key is present but holds a number, which is treated like a missing identifier.
    plist_dict_set_item(d, "CFBundleIdentifier", plist_new_uint(7));
    write_binary_plist(plist_of(number_id), d);
    auto garbage = tmp.path() / "Garbage.app";
    // This folder is made by hand because the raw stream below, unlike the plist helpers, does not
    // create parents.
    std::filesystem::create_directories(garbage / "Contents");
    std::ofstream(plist_of(garbage)) << "not a plist";

    EXPECT_EQ(detect(exe_in(xml_dev)), P::Dev);
    EXPECT_EQ(detect(exe_in(bin_dev)), P::Dev);
    EXPECT_EQ(detect(exe_in(prod)), P::Production);
    EXPECT_EQ(detect(exe_in(dot_app)), P::Production);
    EXPECT_EQ(detect(exe_in(appx)), P::Production);
    EXPECT_EQ(detect(exe_in(not_dict)), P::Production);
    EXPECT_EQ(detect(exe_in(number_id)), P::Production);
    EXPECT_EQ(detect(exe_in(garbage)), P::Production);
    EXPECT_EQ(detect(tmp.path() / "bin" / "quilmet-agent"), P::Production);
    // An unknown executable path is accepted and gives Production.
    EXPECT_EQ(detect_build_profile(MapEnvironment{}, std::nullopt, read_bundle_identifier), P::Production);
}

// The search walks outward from the executable. Inner.app has no identifier, so the development
// one of Outer.app applies; Prod.app has one without the suffix, so the walk stops there and the
// outer bundle is not asked.
TEST_F(BuildProfileTest, NestedBundlesNearestFirst) {
    auto outer = tmp.path() / "Outer.app";
    write_xml_plist(plist_of(outer), "com.quilmet.agent-dev");
    auto inner_without_id = outer / "Contents" / "Helpers" / "Inner.app";
    write_xml_plist(plist_of(inner_without_id), std::nullopt);
    auto inner_prod = outer / "Contents" / "Helpers" / "Prod.app";
    write_xml_plist(plist_of(inner_prod), "com.quilmet.helper");
    EXPECT_EQ(detect(exe_in(inner_without_id)), P::Dev);
    EXPECT_EQ(detect(exe_in(inner_prod)), P::Production);
}

TEST_F(BuildProfileTest, EnvironmentComesFirst) {
    auto dev = tmp.path() / "Dev.app";
    write_xml_plist(plist_of(dev), "com.quilmet.agent-dev");
    auto prod = tmp.path() / "Prod.app";
    write_xml_plist(plist_of(prod), "com.quilmet.agent");
    struct Case {
        std::string value;
        Path bundle;
        BuildProfile expected;
    };
    // Words are matched exactly. An accepted value is paired with a bundle of the opposite
    // profile, so the variable must have won. Rejected ones, such as "DEV", " dev" or an empty
    // string, fall through to the bundle's own profile.
    const std::vector<Case> cases = {
        {"dev", prod, P::Dev},          {"prod", dev, P::Production}, {"production", dev, P::Production},
        {"DEV", prod, P::Production},   {" dev", prod, P::Production}, {"", dev, P::Dev},
        {"Prod", dev, P::Dev},          {"dev\xff", prod, P::Production},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detect(exe_in(c.bundle), MapEnvironment{{"QUILMET_PROFILE", c.value}}), c.expected) << c.value;
    }
}

TEST(BuildProfileNamesTest, FolderNames) {
    EXPECT_EQ(folder_name(P::Production), "quilmet");
    EXPECT_EQ(folder_name(P::Dev), "quilmet-dev");
    // The real process environment decides this value, so the test asks only that two calls agree.
    EXPECT_EQ(build_profile(), build_profile());
}

}  // namespace
}  // namespace quilmet::core::config
