/*
 * Keeps the probe cache snapshot in a single file under the user's data directory. Loading reads
 * the whole file and parses it, and turns either failure into an empty snapshot, so the caller
 * gets no error to handle. Storing serialises the snapshot, creates the parent directory and swaps
 * the file in atomically, and it does report failures, as text that starts with the path. The open
 * functions work out that path and give null when there is no home directory to build it on.
 */
#include "quilmet/hid/probe_cache/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "quilmet/core/atomic_file.hpp"
#include "quilmet/core/config/paths.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::hid {

namespace {

ProbeCacheSnapshot empty_snapshot() { return ProbeCacheSnapshot{PROBE_CACHE_VERSION, {}}; }

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    const std::string& text = path.native();
    // c_str() ends at the first NUL for the system call, so a path with one inside would open a
    // shorter, different name.
    if (text.find('\0') != std::string::npos) return std::nullopt;
    const int fd = ::open(text.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    struct stat st {};
    // The size only saves reallocations. The loop below reads until end of file, so a wrong or
    // zero size does no harm.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal arrived before any data did, so the same read is tried again.
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace

ProbeCacheSnapshot FileProbeCacheStore::load_probe_cache() const {
    auto bytes = read_whole_file(path_);
    // A file that cannot be opened, as before the first store, gives the empty snapshot without a
    // log line; only a failed parse warns.
    if (!bytes) return empty_snapshot();
    auto snapshot = read_probe_cache_document(*bytes);
    if (!snapshot) {
        log::warn(kProbeCacheTarget, "probe cache unreadable — starting cold",
                  {log::quoted("path", path_.string())});
        return empty_snapshot();
    }
    // The version is passed on as it was read, not compared with PROBE_CACHE_VERSION.
    return std::move(snapshot).value();
}

Result<void, std::string> FileProbeCacheStore::store_probe_cache(const ProbeCacheSnapshot& snapshot) const {
    const std::string document = write_probe_cache_document(snapshot);
    const auto failure = [&](const std::string& error) { return fmt::format("{}: {}", path_.string(), error); };
    // A bare file name has an empty parent path and so no directory to create.
    if (path_.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path_.parent_path(), ec);
        if (ec) return err(failure(core::config::IoError::from_errno(ec.value()).message));
    }
    auto replaced = core::replace_file_atomically(path_, std::as_bytes(std::span(document.data(), document.size())));
    if (!replaced) return err(failure(replaced.error().message));
    return ok;
}

std::shared_ptr<const ProbeCacheStore> open_probe_cache_store(core::config::BuildProfile profile,
                                                              const core::config::Environment& env,
                                                              const core::config::UserDatabase& users) {
    auto home = core::config::home_dir(env, users);
    if (!home) {
        log::warn(kProbeCacheTarget, "no data dir — probe cache is memory-only",
                  {{"error", "could not resolve a home directory for the current user"}});
        // Callers must be ready for null, which stands for a cache without a file.
        return nullptr;
    }
    auto path = core::config::data_home_dir(*home, env) / core::config::folder_name(profile) / kProbeCacheFileName;
    return std::make_shared<FileProbeCacheStore>(std::move(path));
}

std::shared_ptr<const ProbeCacheStore> open_probe_cache_store() {
    return open_probe_cache_store(core::config::build_profile(), core::config::process_environment(),
                                  core::config::system_user_database());
}

}  // namespace quilmet::hid
