/*
 * Replaces a file's whole content so that whoever opens the target finds either the old bytes or
 * the new ones, not a mixture. replace_file_atomically creates a temporary file in the target's
 * own directory, gives it the old mode and owner, writes and flushes it, renames it over the
 * target and then flushes the directory; the order matters at each step. From the write onwards
 * TempFileGuard owns both descriptors. The system calls go through FileOps, and a failing errno
 * value reaches the caller as a config::IoError.
 */
#include "quilmet/core/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>
#include <system_error>
#include <utility>

namespace quilmet::core {

namespace {

constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kRandomChars = 6;
// Caps a single write call, since some systems, macOS among them, refuse a count above INT_MAX;
// write_all loops over the rest.
constexpr std::size_t kMaxWrite = INT_MAX;

config::IoError os_error(int error) { return config::IoError::from_errno(error); }

// Six characters drawn from the top six bits of 32-bit random numbers, 62 and 63 rejected.
void draw_name(std::string& name, std::size_t at, FileOps& ops) {
    for (std::size_t i = 0; i < kRandomChars; ++i) {
        std::uint32_t top = 0;
        // The shift leaves 0 to 63, so 0 gives 'A', 26 gives 'a' and 61 gives '9'. Drawing again
        // keeps the characters equally likely; a modulo would map 62 and 63 back to 'A' and 'B'
        // and favour them.
        do {
            top = ops.random_u32() >> 26;
        } while (top >= kNameAlphabet.size());
        name[at + i] = kNameAlphabet[top];
    }
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The temporary file of one replacement; removed when dropped unless the commit has begun.
class TempFileGuard {
public:
    TempFileGuard(FileOps& ops, int dir, int fd, std::string name) : ops_(ops), dir_(dir), fd_(fd), name_(std::move(name)) {}
    // A copy would close the same two descriptors a second time.
    TempFileGuard(const TempFileGuard&) = delete;
    TempFileGuard& operator=(const TempFileGuard&) = delete;
    ~TempFileGuard() {
        // The unlink goes by name relative to dir_, so it has to come before the closes.
        if (!done_) {
            done_ = true;
            if (ops_.unlink_at(dir_, name_) == 0) (void)ops_.flush_directory(dir_);
        }
        ops_.close(dir_);
        ops_.close(fd_);
    }
    void mark_done() { done_ = true; }
    int fd() const { return fd_; }
    int dir() const { return dir_; }
    const std::string& name() const { return name_; }

private:
    FileOps& ops_;
    int dir_;
    int fd_;
    std::string name_;
    bool done_ = false;
};

Result<void, config::IoError> write_all(FileOps& ops, int fd, std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        std::size_t written = 0;
        const int e = ops.write(fd, bytes.data(), std::min(bytes.size(), kMaxWrite), written);
        // An interrupted call wrote nothing, so the same span is tried again.
        if (e == EINTR) continue;
        if (e != 0) return err(os_error(e));
        // Zero bytes without an error would otherwise keep this loop running forever.
        if (written == 0) return err(config::IoError{std::make_error_code(std::errc::io_error), "failed to write whole buffer"});
        // A short write is normal: if 4 of 10 bytes went out, the next round starts at the fifth.
        bytes = bytes.subspan(written);
    }
    return ok;
}

// The old file's mode (from a regular file only, without its special bits: a link's own mode
// would make the new file world-writable) and its owner.
int carry_over(FileOps& ops, int dir, const std::string& final_name, int fd) {
    struct stat old {};
    const int looked = ops.stat_at(dir, final_name, old);
    // With no old file there is nothing to carry over, and the new one keeps 0666 less the umask.
    if (looked == ENOENT) return 0;
    if (looked != 0) return looked;
    if (S_ISREG(old.st_mode)) {
        // The mask also drops the execute bits, so 0755 becomes 0644. The umask does not apply to
        // fchmod.
        if (const int e = ops.change_mode(fd, old.st_mode & 0666); e != 0) return e;
    }
    const int owned = ops.change_owner(fd, old.st_uid, old.st_gid);
    // An ordinary user may not give files away, so the replacement goes on under the user's own
    // ownership; for root the same error counts as a failure.
    if (owned == EPERM && ops.effective_user() != 0) return 0;
    return owned;
}

}  // namespace

// Like the other wrappers that can fail, returns 0 or the errno value, which saves callers from
// reading errno after a later call has changed it.
int FileOps::open_directory(const std::string& path, int& fd) {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd < 0 ? errno : 0;
}

int FileOps::open_at(int dir, const std::string& name, int flags, mode_t mode, int& fd) {
    fd = ::openat(dir, name.c_str(), flags, mode);
    return fd < 0 ? errno : 0;
}

int FileOps::stat_at(int dir, const std::string& name, struct stat& st) {
    // Looks at a symbolic link itself, matching the rename, which replaces the link and not the
    // file it points to.
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int FileOps::change_mode(int fd, mode_t mode) { return ::fchmod(fd, mode) == 0 ? 0 : errno; }

int FileOps::change_owner(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group) == 0 ? 0 : errno; }

int FileOps::write(int fd, const std::byte* data, std::size_t size, std::size_t& written) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) return errno;
    written = static_cast<std::size_t>(n);
    return 0;
}

int FileOps::full_flush(int fd) {
    for (;;) {
#ifdef F_FULLFSYNC
        // On macOS fsync may leave data in the drive's cache; this request asks the drive to write
        // it out too.
        const int r = ::fcntl(fd, F_FULLFSYNC);
#else
        const int r = ::fsync(fd);
#endif
        if (r == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

int FileOps::rename_at(int dir, const std::string& from, const std::string& to) {
    // Both names are relative to one directory, which is what lets the rename swap the entry in a
    // single step.
    return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : errno;
}

int FileOps::flush_directory(int dir) { return ::fsync(dir) == 0 ? 0 : errno; }

int FileOps::unlink_at(int dir, const std::string& name) { return ::unlinkat(dir, name.c_str(), 0) == 0 ? 0 : errno; }

void FileOps::close(int fd) {
    if (fd >= 0) ::close(fd);
}

std::uint32_t FileOps::random_u32() {
    // One generator per thread, seeded on first use, so concurrent callers need no lock.
    thread_local std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint32_t>(generator());
}

uid_t FileOps::effective_user() { return ::geteuid(); }

FileOps& system_file_ops() {
    static FileOps ops;
    return ops;
}

Result<void, config::IoError> replace_file_atomically(const std::filesystem::path& target,
                                                      std::span<const std::byte> bytes, const TempFileName& temp,
                                                      FileOps& ops) {
    const auto final_path = target.filename();
    // Refuses targets that name no file, such as "", "conf/" or "..".
    if (target.empty() || !target.has_filename() || final_path == "." || final_path == "..") return err(os_error(EISDIR));
    const std::string final_name = final_path.string();
    std::string dir_path = target.parent_path().string();
    if (dir_path.empty()) dir_path = ".";
    // The system calls take C strings and would stop at an embedded NUL, acting on a shorter name
    // than the one asked for.
    if (has_nul(dir_path) || has_nul(final_name) || (temp.name && has_nul(*temp.name))) return err(os_error(EINVAL));

    int dir = -1;
    if (const int e = ops.open_directory(dir_path, dir); e != 0) return err(os_error(e));

    std::string temp_name;
    int fd = -1;
    if (temp.name) {
        temp_name = *temp.name;
        // A fixed name may be left over from an earlier run, so it is truncated and reused instead
        // of refused.
        if (const int e = ops.open_at(dir, temp_name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, fd); e != 0) {
            ops.close(dir);
            return err(os_error(e));
        }
    } else {
        temp_name = "." + final_name + "." + std::string(kRandomChars, 'X');
        // Skips both dots and the name: "a.toml" gives ".a.toml.XXXXXX", with the first X at 6 + 2
        // = 8.
        const std::size_t at = final_name.size() + 2;
        for (;;) {
            draw_name(temp_name, at, ops);
            // O_EXCL makes creation fail on an existing name, so another writer's file is not
            // opened; EEXIST draws six new characters.
            const int e = ops.open_at(dir, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666, fd);
            if (e == 0) break;
            if (e == EEXIST) continue;
            ops.close(dir);
            return err(os_error(e));
        }
    }

    if (const int e = carry_over(ops, dir, final_name, fd); e != 0) {
        // The temporary file stays behind; it hinders no later replacement.
        ops.close(fd);
        ops.close(dir);
        return err(os_error(e));
    }

    TempFileGuard guard(ops, dir, fd, std::move(temp_name));
    if (auto written = write_all(ops, guard.fd(), bytes); !written) return written;
    guard.mark_done();  // from here on a failure leaves the temporary file in place
    // The content has to reach the disk before the rename, or a crash could leave the target name
    // pointing at incomplete data.
    if (const int e = ops.full_flush(guard.fd()); e != 0) return err(os_error(e));
    if (const int e = ops.rename_at(guard.dir(), guard.name(), final_name); e != 0) return err(os_error(e));
    // Makes the rename itself durable. An error here is reported although the target already holds
    // the new bytes.
    if (const int e = ops.flush_directory(guard.dir()); e != 0) return err(os_error(e));
    return ok;
}

}  // namespace quilmet::core
