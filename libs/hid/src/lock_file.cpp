#include "quilmet/hid/lock_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "quilmet/platform/installed.hpp"
#include "quilmet/platform/system_dirs.hpp"

namespace quilmet::hid {

std::string hid_node_lock_key(std::string_view key_text) { return fmt::format("node-{:016x}", fnv1a_64(key_text)); }

std::filesystem::path hid_lock_dir(const core::config::Environment& env) {
    std::filesystem::path base;
    if (auto tmpdir = env.var("TMPDIR")) {
        base = *tmpdir;
    } else if (auto dirs = platform::Installed<platform::SystemDirs>::get();
               auto user_tmp = dirs ? dirs->user_temporary_directory() : std::nullopt) {
        base = *user_tmp;
    } else {
        base = "/tmp";
    }
    return base / kLockDirName;
}

std::filesystem::path hid_lock_dir() { return hid_lock_dir(core::config::process_environment()); }

Result<LockAttempt, core::config::IoError> lock_node_file(const std::filesystem::path& dir, std::string_view file_name) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return err(core::config::IoError::from_errno(ec.value()));
    auto path = dir / file_name;
    // Close-on-exec so spawned children never inherit a lock. No-follow: the directory may be a
    // shared one, and a planted link must not make us create or lock a file elsewhere.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        int first = errno;
        if (first != EACCES && first != EPERM) return err(core::config::IoError::from_errno(first));
        // A lock file another user made: reading is enough for flock.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return err(core::config::IoError::from_errno(errno));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) return LockAttempt(LockBusy{});
        return err(core::config::IoError::from_errno(e));
    }
    return LockAttempt(LockFile(fd, std::move(path)));
}

Result<LockAttempt, core::config::IoError> lock_node_file(std::string_view file_name) {
    return lock_node_file(hid_lock_dir(), file_name);
}

}  // namespace quilmet::hid
