/*
 * Exercises replace_file_atomically in a real temporary directory and checks content, mode and
 * leftover names after success and after forced failures. FaultyOps sits between the tested
 * function and the real FileOps: it can fail one call, shorten writes, or supply random numbers
 * and a user id, and otherwise forwards to the real operation. The fixture fixes the umask,
 * because the mode expected of a new file depends on it.
 */
#include "quilmet/core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "quilmet/testing/temp_dir.hpp"

namespace quilmet::core {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The span points at the caller's characters without a copy, so they must outlive the replacement
// call.
std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // A directory iterator has no defined order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

// Fails one chosen call (its n-th use) with an errno value; counts calls.
class FaultyOps : public FileOps {
public:
    enum class Op { OpenDirectory, OpenAt, StatAt, ChangeMode, ChangeOwner, Write, FullFlush, RenameAt, FlushDirectory };
    // While this is empty no call fails, but uses are still counted.
    std::optional<Op> fail;
    int error = EIO;
    // Counted from 1, separately for each Op.
    std::size_t fail_on_use = 1;
    // A cap of 0 turns each write into a success that writes nothing.
    std::size_t max_write = SIZE_MAX;  // shorter writes
    std::optional<uid_t> euid;
    std::vector<std::uint32_t> randoms;  // drawn first, then the real generator
    std::map<Op, std::size_t> uses;

    int open_directory(const std::string& path, int& fd) override {
        return hit(Op::OpenDirectory) ? error : FileOps::open_directory(path, fd);
    }
    int open_at(int dir, const std::string& name, int flags, mode_t mode, int& fd) override {
        return hit(Op::OpenAt) ? error : FileOps::open_at(dir, name, flags, mode, fd);
    }
    int stat_at(int dir, const std::string& name, struct stat& st) override {
        return hit(Op::StatAt) ? error : FileOps::stat_at(dir, name, st);
    }
    int change_mode(int fd, mode_t mode) override { return hit(Op::ChangeMode) ? error : FileOps::change_mode(fd, mode); }
    int change_owner(int fd, uid_t owner, gid_t group) override {
        return hit(Op::ChangeOwner) ? error : FileOps::change_owner(fd, owner, group);
    }
    int write(int fd, const std::byte* data, std::size_t size, std::size_t& written) override {
        if (hit(Op::Write)) return error;
        return FileOps::write(fd, data, std::min(size, max_write), written);
    }
    int full_flush(int fd) override { return hit(Op::FullFlush) ? error : FileOps::full_flush(fd); }
    int rename_at(int dir, const std::string& from, const std::string& to) override {
        return hit(Op::RenameAt) ? error : FileOps::rename_at(dir, from, to);
    }
    int flush_directory(int dir) override { return hit(Op::FlushDirectory) ? error : FileOps::flush_directory(dir); }
    std::uint32_t random_u32() override {
        if (!randoms.empty()) {
            auto r = randoms.front();
            randoms.erase(randoms.begin());
            return r;
        }
        return FileOps::random_u32();
    }
    uid_t effective_user() override { return euid.value_or(FileOps::effective_user()); }

private:
    // The count goes up before either comparison, so calls to other operations are counted too.
    // Testing for equality makes just the n-th use fail; a retry of the same call then succeeds,
    // which the EINTR case depends on.
    bool hit(Op op) { return ++uses[op] == fail_on_use && fail == op; }
};

class AtomicFile : public ::testing::Test {
protected:
    // The umask belongs to the whole process, so the old one is kept and put back in TearDown.
    void SetUp() override { old_umask_ = ::umask(022); }
    void TearDown() override { ::umask(old_umask_); }
    void write_old(std::string_view content, mode_t mode = 0644) {
        // The unnamed stream is closed at the end of this statement, before the mode is set.
        // Setting it explicitly bypasses the umask.
        std::ofstream(target, std::ios::binary) << content;
        fs::permissions(target, static_cast<fs::perms>(mode));
    }
    // Uses lstat, so a symlink would report its own mode and not its target's. The mask removes
    // the file type and keeps the permission and special bits.
    mode_t mode_of(const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_mode & 07777;
    }

    quilmet::testing::TempDir tmp{"atomic-file"};
    // Must be declared after tmp, since members are initialised in declaration order and this one
    // uses tmp's path.
    fs::path target = tmp.path() / "probe-cache.json";
    mode_t old_umask_ = 0;
};

TEST_F(AtomicFile, ReplacesKeepingTheModeAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(replace_file_atomically(target, bytes_of("first")));
    EXPECT_EQ(slurp(target), "first");
    EXPECT_EQ(mode_of(target), 0644U);  // 0666 less the umask
    fs::permissions(target, static_cast<fs::perms>(0600));
    ASSERT_TRUE(replace_file_atomically(target, bytes_of("second")));
    EXPECT_EQ(slurp(target), "second");
    EXPECT_EQ(mode_of(target), 0600U);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"probe-cache.json"});
}

TEST_F(AtomicFile, OnlyARegularFilesModeIsCarriedOver) {
    const auto elsewhere = tmp.path() / "elsewhere";
    std::ofstream(elsewhere) << "kept";
    fs::permissions(elsewhere, static_cast<fs::perms>(0600));
    fs::create_symlink(elsewhere, target);
    ASSERT_TRUE(replace_file_atomically(target, bytes_of("new")));
    EXPECT_FALSE(fs::is_symlink(target));  // the link itself was replaced
    EXPECT_EQ(mode_of(target), 0644U);     // not the link's 0777
    EXPECT_EQ(slurp(elsewhere), "kept");

    // The target is a regular file again by now. Its mode 04755 is the set-user-ID bit plus 0755,
    // and 0755 without execute bits is 0644.
    write_old("old", 04755);
    ASSERT_TRUE(replace_file_atomically(target, bytes_of("new")));
    EXPECT_EQ(mode_of(target), 0644U);  // special and execute bits dropped
}

TEST_F(AtomicFile, ATakenNameIsDrawnAgain) {
    // The list holds 14 draws: six for the taken name, two that are rejected and six for the free
    // name. 1u << 26 puts 1 in the top six bits, which selects 'B'.
    FaultyOps ops;
    // Top six bits 0, 0, ... name "AAAAAA"; 62 and 63 are rejected; then "BBBBBB".
    ops.randoms = {0, 0, 0, 0, 0, 0, 62u << 26, 63u << 26, 1u << 26, 1u << 26, 1u << 26, 1u << 26, 1u << 26, 1u << 26};
    std::ofstream(tmp.path() / ".probe-cache.json.AAAAAA") << "left by a failed commit";
    ASSERT_TRUE(replace_file_atomically(target, bytes_of("doc"), TempFileName::random(), ops));
    EXPECT_EQ(slurp(target), "doc");
    // The first open meets the existing file and the second creates the new name.
    EXPECT_EQ(ops.uses[FaultyOps::Op::OpenAt], 2U);
    EXPECT_EQ(slurp(tmp.path() / ".probe-cache.json.AAAAAA"), "left by a failed commit");
}

// Repeats one replacement nine times and fails a different operation each time. The target must
// then hold the old or the new content in full, never a mixture.
TEST_F(AtomicFile, AFailureAtAnyStepLeavesTheOldFileOrTheNewOneWhole) {
    using Op = FaultyOps::Op;
    struct Case {
        Op op;
        // Of the failures between opening the temporary file and renaming it, only a failed write
        // is expected to remove it.
        bool temp_left;  // the temporary file stays behind
        // True only for FlushDirectory, which comes after the rename: the call reports an error
        // although the new content is already visible.
        bool replaced;   // the new content is in place
    };
    const Case cases[] = {
        {Op::OpenDirectory, false, false}, {Op::OpenAt, false, false},   {Op::StatAt, true, false},
        {Op::ChangeMode, true, false},     {Op::ChangeOwner, true, false}, {Op::Write, false, false},
        {Op::FullFlush, true, false},      {Op::RenameAt, true, false},  {Op::FlushDirectory, false, true},
    };
    // At 4096 bytes a write this takes 25 writes: 24 full ones make 98304, and the last carries
    // 1696.
    const std::string new_content(100000, 'n');
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.op));
        // Clears what the previous case left, so that the name count below belongs to this case
        // alone.
        for (const auto& e : fs::directory_iterator(tmp.path())) fs::remove(e.path());
        write_old("old content", 0600);
        FaultyOps ops;
        ops.fail = c.op;
        // Neither value is EPERM, which is tolerated for a change of owner when the user is not
        // root.
        ops.error = c.op == Op::ChangeOwner ? EINVAL : ENOSPC;
        ops.max_write = 4096;  // several writes
        auto r = replace_file_atomically(target, bytes_of(new_content), TempFileName::random(), ops);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code.value(), ops.error);
        EXPECT_EQ(slurp(target), c.replaced ? new_content : "old content");
        // The target always counts as one name; a temporary file left behind makes it two.
        EXPECT_EQ(names_in(tmp.path()).size(), c.temp_left ? 2U : 1U);
    }
}

TEST_F(AtomicFile, WritesLoopAndAZeroWriteFails) {
    FaultyOps ops;
    // Ten bytes in pieces of at most three go out as 3, 3, 3 and 1, hence the four writes expected
    // below.
    ops.max_write = 3;
    ASSERT_TRUE(replace_file_atomically(target, bytes_of("0123456789"), TempFileName::random(), ops));
    EXPECT_EQ(slurp(target), "0123456789");
    EXPECT_EQ(ops.uses[FaultyOps::Op::Write], 4U);

    FaultyOps interrupted;
    interrupted.fail = FaultyOps::Op::Write;
    // An interrupted write must be retried rather than reported. Only the first use fails, so the
    // retry goes through.
    interrupted.error = EINTR;
    ASSERT_TRUE(replace_file_atomically(target, bytes_of("again"), TempFileName::random(), interrupted));
    EXPECT_EQ(slurp(target), "again");

    FaultyOps zero;
    // A write that succeeds without progress has to end in an error, since repeating it could loop
    // forever. The old content stays and the temporary file is removed.
    zero.max_write = 0;
    auto r = replace_file_atomically(target, bytes_of("lost"), TempFileName::random(), zero);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "failed to write whole buffer");
    EXPECT_EQ(slurp(target), "again");
    EXPECT_EQ(names_in(tmp.path()).size(), 1U);
}

TEST_F(AtomicFile, AnOwnerThatCannotBeCarriedOverOnlyMattersToRoot) {
    write_old("old");
    FaultyOps user;
    user.fail = FaultyOps::Op::ChangeOwner;
    user.error = EPERM;
    // Any non-zero id serves as an ordinary user here; for such a user EPERM from the change of
    // owner is ignored.
    user.euid = 501;
    EXPECT_TRUE(replace_file_atomically(target, bytes_of("user"), TempFileName::random(), user));
    FaultyOps root = user;
    // The copy also takes over the counters. Without this reset the next ChangeOwner would be at
    // least the second use, the fault would not fire and the replacement would succeed.
    root.uses.clear();
    root.euid = 0;
    EXPECT_FALSE(replace_file_atomically(target, bytes_of("root"), TempFileName::random(), root));
    EXPECT_EQ(slurp(target), "user");
}

TEST_F(AtomicFile, AFixedTemporaryNameIsTruncatedAndUsed) {
    // The leftover has 22 characters and the new content 5, so without truncation the old tail
    // would end up in the target.
    std::ofstream(tmp.path() / "record.tmp") << "a much longer leftover";
    ASSERT_TRUE(replace_file_atomically(target, bytes_of("short"), TempFileName::fixed("record.tmp")));
    EXPECT_EQ(slurp(target), "short");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"probe-cache.json"});
}

TEST_F(AtomicFile, PathsThatNameNoFile) {
    // An empty path, the root and ".." have no file name to replace. The explicit length 3 keeps
    // the NUL byte inside the string, which a plain literal would end at.
    const std::pair<fs::path, int> cases[] = {
        {"", EISDIR},
        {"/", EISDIR},
        {tmp.path() / "..", EISDIR},
        {tmp.path() / std::string("a\0b", 3), EINVAL},
        {tmp.path() / "missing" / "file", ENOENT},
    };
    for (const auto& [path, error] : cases) {
        auto r = replace_file_atomically(path, bytes_of("x"));
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().code.value(), error) << path;
    }
}

}  // namespace
}  // namespace quilmet::core
