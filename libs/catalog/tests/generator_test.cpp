// The build step refuses data it cannot embed faithfully, naming the file and line.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// The status is the generator's exit code, or -1 if it could not be started or did not exit
// normally.
struct GeneratorRun {
    int status;
    std::string output;
};

// Gives each test a directory named after it, so tests do not see each other's files. It is
// emptied before the test as well as after, since an aborted run may have left files behind. The
// key list written here gives app.bind the placeholder "name".
class Generator : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ =
            fs::path(::testing::TempDir()) /
            ("catalog-gen-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        write("keys.txt", "_version\napp.quit_quilmet\napp.bind name\n");
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The stream is a temporary that closes at the end of the statement, so the content is in the
    // file before the generator starts. Writing a name again replaces its content.
    void write(const std::string& name, const std::string& content) { std::ofstream(dir_ / name) << content; }

    // Passes the key list, the directory of locale files, the output path and the codes. The codes
    // are not quoted, so "de en" arrives as two arguments. Error output is folded in because popen
    // reads only standard output.
    GeneratorRun run(const std::string& codes) {
        const auto command = std::string(QUILMET_CATALOG_GENERATOR) + " " + (dir_ / "keys.txt").string() +
                             " " + dir_.string() + " " + (dir_ / "out.cpp").string() + " " + codes + " 2>&1";
        GeneratorRun result{-1, {}};
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) return result;
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) result.output += buffer;
        const int status = pclose(pipe);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    }

    fs::path dir_;
};

constexpr const char* kEnglish =
    "\"_version\" = \"1\"\n\"app.quit_quilmet\" = \"Quit\"\n\"app.bind\" = \"Bind %{name}\"\n";

TEST_F(Generator, EmbedsTextsFillingGapsWithEnglish) {
    write("en.toml", kEnglish);
    // Leaves out "_version" and "app.bind", the gaps that English has to fill.
    write("de.toml", "\"app.quit_quilmet\" = \"Beenden \\\"jetzt\\\" \\\\ \\u00e4\"\n");
    auto result = run("de en");
    ASSERT_EQ(result.status, 0) << result.output;
    std::ifstream in(dir_ / "out.cpp");
    const std::string generated((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The length counts bytes after unescaping: 18 up to the last space and two for "ä", whose
    // UTF-8 bytes appear as octal escapes, make 20.
    EXPECT_NE(generated.find(R"(std::string_view("Beenden \"jetzt\" \\ \303\244", 20))"), std::string::npos);
    EXPECT_NE(generated.find(R"(std::string_view("Bind %{name}", 12))"), std::string::npos);
}

TEST_F(Generator, RefusesBadData) {
    struct Case {
        std::string de;
        std::string message;
    };
    const Case cases[] = {
        {"\"app.quit\" = \"Beenden\"\n", "de.toml:1: \"app.quit\" is not a catalog key"},
        {"\n\napp.quit_quilmet = \"Beenden\"\n", "de.toml:3: \"app\" must be a quoted key holding a text"},
        {"\"_version\" = 1\n", "de.toml:1: \"_version\" must be a quoted key holding a text"},
        {"\"_version\" = \"1\n", "de.toml:1: "},
    };
    write("en.toml", kEnglish);
    for (const auto& c : cases) {
        write("de.toml", c.de);
        auto result = run("de en");
        EXPECT_EQ(result.status, 1) << c.de;
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        // Holds for each case because none of them may write the output, not even in part.
        EXPECT_FALSE(fs::exists(dir_ / "out.cpp"));
    }
}

TEST_F(Generator, RequiresEveryKeyInEnglish) {
    write("en.toml", "\"_version\" = \"1\"\n");
    auto result = run("en");
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.output.find("en.toml: no text for \"app.quit_quilmet\""), std::string::npos)
        << result.output;
    // Replaces the list with one that repeats a key. The message must name the line of the first
    // occurrence.
    write("keys.txt", "_version\n_version\n");
    EXPECT_NE(run("en").output.find("key _version already listed on line 1"), std::string::npos);
}

}  // namespace
