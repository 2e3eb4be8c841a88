/*
 * Lets one process at a time hold an exclusive flock on agent.lock in the configuration directory.
 * Acquiring finds and creates the directory, opens the file and tries the lock without waiting;
 * the steps report failure through different LockError alternatives. On success the LockHandle
 * owns the descriptor, and closing it gives the lock up, so the handle must live as long as the
 * exclusion is needed.
 */
#include "quilmet/core/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "quilmet/core/config/paths.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::core {

namespace {
constexpr std::string_view log_target = "quilmet_core::single_instance";
}

std::optional<std::error_code> LockError::cause() const {
    if (const auto* e = get_if<Open>()) return e->error;
    if (const auto* e = get_if<Attempt>()) return e->error;
    // The remaining alternatives carry no system error code.
    return std::nullopt;
}

std::string fmt_lock_error(const LockError& error) {
    using config::display_path;
    if (error.is<LockError::ResolvePath>()) return "could not resolve lock path";
    if (const auto* e = error.get_if<LockError::Open>())
        return fmt::format("could not open lock file at {}", display_path(e->path));
    if (const auto* e = error.get_if<LockError::HeldByOther>())
        return fmt::format("another instance already holds the lock at {}", display_path(e->path));
    // The three alternatives above have returned, so Attempt is expected here; std::get throws if
    // the variant holds anything else.
    const auto& e = std::get<LockError::Attempt>(error.value);
    return fmt::format("lock attempt at {} failed", display_path(e.path));
}

LockHandle& LockHandle::operator=(LockHandle&& o) noexcept {
    if (this != &o) {
        // Closing the old descriptor releases the lock this handle held before it takes over the
        // other one.
        if (fd_ >= 0) ::close(fd_);
        // The source is left with -1, so its destructor does not close the descriptor that now
        // belongs here.
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
    }
    return *this;
}

LockHandle::~LockHandle() {
    if (fd_ >= 0) ::close(fd_);
}

Result<LockHandle, LockError> acquire_single_instance_lock(config::BuildProfile profile,
                                                           const config::Environment& env,
                                                           const config::UserDatabase& users) {
    auto dir = config::config_dir(profile, env, users);
    if (!dir) return err(LockError::ResolvePath{});
    auto path = config::join_path(*dir, "agent.lock");
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return err(LockError::Open{ec, path});
    }
    // O_CLOEXEC stops a program started by exec from inheriting the descriptor and keeping the
    // lock after this process ends. An existing file is no obstacle, because the flock decides and
    // not the file's presence.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return err(LockError::Open{std::error_code(errno, std::generic_category()), path});
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        int e = errno;
        ::close(fd);
        // With LOCK_NB a lock held elsewhere shows up as EWOULDBLOCK at once; other errors mean
        // that the attempt itself failed.
        if (e == EWOULDBLOCK) return err(LockError::HeldByOther{path});
        return err(LockError::Attempt{std::error_code(e, std::generic_category()), path});
    }
    log::debug(log_target, "single-instance lock acquired",
               {log::quoted("path", config::display_path(path))});
    return LockHandle(fd, path);
}

Result<LockHandle, LockError> acquire_single_instance_lock() {
    return acquire_single_instance_lock(config::build_profile(), config::process_environment(),
                                        config::system_user_database());
}

}  // namespace quilmet::core
