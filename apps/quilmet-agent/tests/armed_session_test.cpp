// The armed-session record: its bytes and how they are written, which contents name this login,
// and every failure on the way, each logged and absorbed.

#include "quilmet/agent/lifecycle/armed_session.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "quilmet/core/config.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/sim/session.hpp"
#include "quilmet/testing/log_capture.hpp"
#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::agent::lifecycle::armed_session {
namespace {

// Tests the armed-session record through injected ports: a runtime directory under a temporary
// folder, file operations that can be made to fail, and a simulated session that supplies the boot
// UUID and the audit session id. Writing joins these two values into one line, puts it in a
// temporary file and renames that over the record; matching compares the stored line with the
// identity read afresh; clearing deletes the record. Failures surface in the log and not as
// exceptions, so the tests check the log together with the disk. Tests that loop over cases reset
// files, faults and log between them, as leftovers would change the next result.
constexpr std::string_view kUuid = "5D3C1E0A-7B2F-4C9E-A1D4-0F6B8E2C9A71";
constexpr std::uint32_t kAuditId = 100007;
constexpr std::string_view kWriteFailed =
    "could not record the armed session — a crash respawn will stay dormant";
constexpr std::string_view kReadFailed = "could not read the armed-session record";

// Adds the terminating zero that a string value from sysctl counts in its size, unless the caller
// turns it off.
std::vector<std::uint8_t> bytes_of(std::string_view text, bool nul = true) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    if (nul) bytes.push_back(0);
    return bytes;
}

// A file that cannot be opened gives an empty string and no error, so a missing record shows up as
// a failed comparison.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// One file-operation fault at a time, on top of the system's calls.
class FaultyFiles final : public core::FileOps {
  public:
    // The number of coming writes to interrupt. It counts down, so with 2 the third attempt goes
    // through.
    int eintr_writes = 0;
    bool zero_write = false;
    int rename_error = 0;
    int open_error = 0;

    int open_at(int dir, const std::string& name, int flags, mode_t mode, int& fd) override {
        if (open_error != 0) return open_error;
        return FileOps::open_at(dir, name, flags, mode, fd);
    }
    int write(int fd, const std::byte* data, std::size_t size, std::size_t& written) override {
        // Returns before touching written, as an interrupted call has stored nothing; the caller
        // has to repeat it with the same bytes.
        if (eintr_writes > 0) {
            --eintr_writes;
            return EINTR;
        }
        if (zero_write) {
            // Reports success without progress. A writer that simply loops until all bytes are
            // stored would never finish, so it has to treat zero as an error.
            written = 0;
            return 0;
        }
        // One byte at a time: the whole content still arrives.
        return FileOps::write(fd, data, std::min<std::size_t>(size, 1), written);
    }
    int rename_at(int dir, const std::string& from, const std::string& to) override {
        if (rename_error != 0) return rename_error;
        return FileOps::rename_at(dir, from, to);
    }
};

class ArmedSessionRecord : public ::testing::Test {
  public:
    ArmedSessionRecord() {
        session->set_sysctl("kern.bootsessionuuid", bytes_of(kUuid));
        session->set_audit_session_id(kAuditId);
        ports.runtime_dir = [this] { return runtime_dir; };
        // The ports hold the address of the member, so a test may assign a new FaultyFiles to it
        // and the ports see the change.
        ports.files = &files;
    }

    std::filesystem::path record() const { return runtime_dir / "armed-session"; }
    // Lies in the same directory as the record, which keeps the rename within one file system,
    // where it replaces the old record in one step.
    std::filesystem::path temp() const { return runtime_dir / "armed-session.tmp"; }
    std::string line() const { return std::string(kUuid) + " " + std::to_string(kAuditId) + "\n"; }

    testing::TempDir dir;
    std::filesystem::path runtime_dir = dir.path() / "run" / "quilmet";  // not there yet
    std::shared_ptr<platform::sim::SimSession> session = std::make_shared<platform::sim::SimSession>();
    platform::ScopedInstall<platform::Session> installed{session};
    FaultyFiles files;
    RecordPorts ports;
    testing::LogCapture logs;
};

TEST_F(ArmedSessionRecord, WritesOneLineThroughTheTemporaryFile) {
    write_armed_session_record(ports);
    EXPECT_EQ(read_file(record()), std::string(kUuid) + " 100007\n");
    EXPECT_FALSE(std::filesystem::exists(temp()));
    // The mask can only be read by setting it, so the next line puts it straight back. With a mask
    // of 022 the expected mode is 0666 & ~022 = 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(record().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    EXPECT_TRUE(armed_session_record_matches(ports));

    // An older record is replaced, and a longer leftover temporary file is truncated first.
    write_file(record(), "old 1\n");
    // The new line is 40 bytes long (36 for the UUID, 4 for the space, 42 and the newline), so
    // without truncation 160 of these characters would follow it into the record.
    write_file(temp(), std::string(200, 'x'));
    session->set_audit_session_id(42);
    // The first two writes are interrupted and the rest store one byte each, so the exact content
    // below proves both the retry and the loop over partial writes.
    files.eintr_writes = 2;
    write_armed_session_record(ports);
    EXPECT_EQ(read_file(record()), std::string(kUuid) + " 42\n");
    EXPECT_FALSE(std::filesystem::exists(temp()));
    // The first record is rendered only if the check fails, when there is at least one to index.
    EXPECT_TRUE(logs.records().empty()) << log::render(logs.records()[0]);
}

TEST_F(ArmedSessionRecord, AFailedWriteIsLoggedWithTheRecordPathAndLeavesTheTemporaryFile) {
    struct Case {
        const char* name;
        std::function<void(ArmedSessionRecord&)> arrange;
        // Left empty where the exact text is not compared.
        std::string error;
        // Depends on how far the write got: a failure up to the opening of the temporary file
        // leaves none, while a failed write or rename leaves it behind.
        bool temp_left;
    };
    const Case cases[] = {
        {"a file where the directory goes",
         [](ArmedSessionRecord& t) {
             std::filesystem::create_directories(t.runtime_dir.parent_path());
             write_file(t.runtime_dir, "");
         },
         "", false},
        {"the temporary file cannot be made", [](ArmedSessionRecord& t) { t.files.open_error = EACCES; },
         "Permission denied (os error 13)", false},
        {"a write takes nothing", [](ArmedSessionRecord& t) { t.files.zero_write = true; },
         "failed to write whole buffer", true},
        {"the rename fails", [](ArmedSessionRecord& t) { t.files.rename_error = EXDEV; },
         "Invalid cross-device link (os error 18)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes what the previous case left, such as its temporary file or the plain file in
        // place of the directory, before the next fault is arranged.
        std::filesystem::remove_all(dir.path() / "run");
        files = FaultyFiles{};
        logs.clear();
        c.arrange(*this);
        write_armed_session_record(ports);
        auto warned = logs.find(kWriteFailed, kTarget);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, log::Level::Warn);
        EXPECT_EQ(*warned[0].field("path"), record().string());
        if (!c.error.empty()) {
            EXPECT_EQ(*warned[0].field("error"), c.error);
        }
        EXPECT_FALSE(std::filesystem::is_regular_file(record()));
        EXPECT_EQ(std::filesystem::exists(temp()), c.temp_left);
    }
}

TEST(ArmedSessionRecordContent, NamesThisLoginOnlyInItsOneForm) {
    const LoginSessionIdentity id{std::string(kUuid), 42};
    const std::string u(kUuid);
    // The form is the UUID, exactly one space and a number, with white space allowed at the end
    // but not in front. The number is compared by value, so +42 and 042 match 42, while a second
    // sign, an inner space or further text does not.
    const std::pair<std::string, bool> cases[] = {
        {u + " 42\n", true},
        {u + " 42", true},
        {u + " 42\r\n", true},
        {u + " 42 \t \n\n", true},
        {u + " 42\xE3\x80\x80", true},  // any White_Space at the end
        {u + " +42\n", true},
        {u + " 042\n", true},
        {u + " 43\n", false},
        {"5D3C1E0A-7B2F-4C9E-A1D4-0F6B8E2C9A72 42\n", false},
        {u.substr(0, u.size() - 1) + " 42\n", false},
        {u + "  42\n", false},
        {" " + u + " 42\n", false},
        {u + " 42 extra\n", false},
        {u + " 4 2\n", false},
        {u + " -42\n", false},
        {u + " ++42\n", false},
        {u + " +\n", false},
        {u + " \n", false},
        {u + "\n", false},
        {u + " 4294967338\n", false},  // 42 past the 32-bit range
        {"", false},
    };
    for (const auto& [content, matches] : cases) EXPECT_EQ(record_names(content, id), matches) << content;
    // The largest 32-bit value must still parse, so the range check may reject only what lies
    // above it.
    EXPECT_TRUE(record_names(u + " 4294967295\n", {u, 4294967295u}));
}

TEST_F(ArmedSessionRecord, ReadFailuresCountAsNoMatch) {
    // No record: an ordinary no, without a message.
    EXPECT_FALSE(armed_session_record_matches(ports));
    EXPECT_TRUE(logs.records().empty());

    // A directory in place of the record can be opened for reading, but the read itself fails,
    // which takes the path that logs a warning and not the silent one for a missing record.
    std::filesystem::create_directories(record());
    EXPECT_FALSE(armed_session_record_matches(ports));
    auto warned = logs.find(kReadFailed, kTarget);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("error"), "Is a directory (os error 21)");
    EXPECT_EQ(*warned[0].field("path"), record().string());

    std::filesystem::remove(record());
    // The byte 0xff cannot occur in UTF-8, so the content is refused while being decoded, before
    // the number is looked at.
    write_file(record(), std::string(kUuid) + " 100007\xff\n");
    logs.clear();
    EXPECT_FALSE(armed_session_record_matches(ports));
    warned = logs.find(kReadFailed, kTarget);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("error"), "stream did not contain valid UTF-8");
}

TEST_F(ArmedSessionRecord, TheLoginIdentityComesFromTheBootSessionAndTheAuditSession) {
    // The UUID ends at the first NUL.
    session->set_sysctl("kern.bootsessionuuid", bytes_of(std::string(kUuid) + std::string("\0junk", 5)));
    EXPECT_EQ(read_login_session_identity(), (LoginSessionIdentity{std::string(kUuid), kAuditId}));
    EXPECT_TRUE(logs.records().empty());

    struct Case {
        const char* name;
        std::function<void(platform::sim::SimSession&)> arrange;
        std::string_view message;
        std::string field;  // the one field's value
    };
    // An oversized value and a badly encoded one give the same error text. In the third row 0xc3
    // begins a two-byte sequence that "(" cannot complete.
    const Case cases[] = {
        {"sysctl fails", [](auto& s) { s.calls().fail("sysctlbyname", EPERM); },
         "could not read the boot session", "Operation not permitted (os error 1)"},
        {"longer than the buffer", [](auto& s) { s.set_sysctl_reported_size("kern.bootsessionuuid", 65); },
         "could not read the boot session", "kern.bootsessionuuid is not a UTF-8 string"},
        {"not UTF-8", [](auto& s) { s.set_sysctl("kern.bootsessionuuid", bytes_of("5D3C\xc3(")); },
         "could not read the boot session", "kern.bootsessionuuid is not a UTF-8 string"},
        {"no audit session", [](auto& s) { s.calls().fail("SessionGetInfo", -60008); },
         "could not read the audit session", "-60008"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Needs a working session, which the resets at the end of the previous round restore. The
        // assertion after it shows that the later mismatch comes from the fault and not from a
        // missing record.
        write_armed_session_record(ports);  // a record of this login to match against
        ASSERT_TRUE(armed_session_record_matches(ports));
        c.arrange(*session);
        logs.clear();
        EXPECT_FALSE(armed_session_record_matches(ports));
        auto warned = logs.find(c.message, kTarget);
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, log::Level::Warn);
        // One field in total: the message names what could not be read, and the field carries the
        // reason or status.
        ASSERT_EQ(warned[0].fields.size(), 1u);
        EXPECT_EQ(warned[0].fields[0].value, c.field);
        // The write gives up the same way and leaves the record as it was.
        std::filesystem::remove(record());
        // Arranged again for the write, because the match above has already made the failing call
        // once.
        c.arrange(*session);
        write_armed_session_record(ports);
        EXPECT_FALSE(std::filesystem::exists(record()));
        session->calls().clear_failures();
        // Takes back the false size of 65, which would otherwise make the identity read fail in
        // the following rounds.
        session->set_sysctl_reported_size("kern.bootsessionuuid", std::nullopt);
        session->set_sysctl("kern.bootsessionuuid", bytes_of(kUuid));
    }
}

TEST_F(ArmedSessionRecord, ClearingRemovesTheRecordAndIsSilentWhenItIsAbsent) {
    write_armed_session_record(ports);
    clear_armed_session_record(ports);
    EXPECT_FALSE(std::filesystem::exists(record()));
    auto cleared = logs.find("cleared the armed-session record", kTarget);
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].level, log::Level::Debug);
    EXPECT_EQ(*cleared[0].field("path"), record().string());

    logs.clear();
    clear_armed_session_record(ports);
    EXPECT_TRUE(logs.records().empty());

    // A directory cannot be removed as a file, so clearing fails with a warning and leaves the
    // directory and its content in place.
    std::filesystem::create_directories(record() / "inside");
    clear_armed_session_record(ports);
    auto warned = logs.find("could not clear the armed-session record", kTarget);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(*warned[0].field("error"), "Is a directory (os error 21)");
    EXPECT_EQ(*warned[0].field("path"), record().string());
}

TEST_F(ArmedSessionRecord, WithoutARuntimeDirectoryNothingIsWrittenReadOrCleared) {
    ports.runtime_dir = [] { return std::optional<std::filesystem::path>(); };
    write_armed_session_record(ports);
    EXPECT_FALSE(armed_session_record_matches(ports));
    clear_armed_session_record(ports);
    auto warned = logs.find("no runtime dir for the armed-session record", kTarget);
    // One warning from each of the three calls. The match still answers no, so having no runtime
    // directory looks to its caller like having no record.
    ASSERT_EQ(warned.size(), 3u);
    EXPECT_EQ(*warned[0].field("error"), core::config::NO_HOME_DIRECTORY);
    EXPECT_EQ(logs.records().size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "run"));
}

}  // namespace
}  // namespace quilmet::agent::lifecycle::armed_session
