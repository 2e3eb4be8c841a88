/*
 * Writes log records as text lines, either to a given descriptor or to a file named after the UTC
 * date. DailyFileSink::open prunes old files, opens the current day's file and notes the next UTC
 * midnight; the first record at or past that moment triggers the same prune-and-open steps again.
 * Writers share file_mutex_ while they use the descriptor, and a replacement holds it exclusively
 * to swap descriptor and path together. Trouble while pruning or replacing goes to the diagnostics
 * callback, or to stderr when none is set, and logging carries on.
 */
#include "quilmet/runtime/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/utc_time.hpp"
#include "quilmet/runtime/utf8.hpp"

namespace quilmet::log {
namespace {

using std::chrono::system_clock;

// Nanoseconds since the epoch as a plain integer, so the replacement deadline fits in an atomic
// and compares directly with a record's time.
std::int64_t to_ns(system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One write per line; a short write (a full disk, a signal) finishes the rest.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // An error drops the rest of the line silently. Zero is treated the same way, since
        // retrying a write that makes no progress could loop forever.
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_stderr_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    write_all(2, line);
}

// The date between the prefix's dot and the dot before the suffix: "agent.2025-03-07.log".
std::optional<system_clock::time_point> date_in_name(std::string_view name, std::string_view prefix,
                                                     std::string_view suffix) {
    // The name must be at least as long as prefix and suffix together; prune_log_directory checks
    // this before calling. With "agent" and "log", the example above shrinks to ".2025-03-07.",
    // and then to the ten characters of the date.
    name.remove_prefix(prefix.size());
    name.remove_suffix(suffix.size());
    if (!name.starts_with('.') || !name.ends_with('.')) return std::nullopt;
    name = name.substr(1, name.size() - 2);
    int y = 0;
    unsigned m = 0;
    unsigned d = 0;
    if (name.size() != 10 || name[4] != '-' || name[7] != '-') return std::nullopt;
    // Checking each digit first means std::stoi below can't throw or accept a sign or a space.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
    }
    y = std::stoi(std::string(name.substr(0, 4)));
    m = static_cast<unsigned>(std::stoi(std::string(name.substr(5, 2))));
    d = static_cast<unsigned>(std::stoi(std::string(name.substr(8, 2))));
    const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
    // Rejects dates that have the right shape but don't exist, such as 2025-02-30.
    if (!ymd.ok()) return std::nullopt;
    return std::chrono::sys_days(ymd);
}

}  // namespace

// Pairs the message with its number, for instance "No such file or directory (os error 2)".
std::string os_error_text(int error_number) {
    return fmt::format("{} (os error {})", std::generic_category().message(error_number), error_number);
}

// Returns an error number, or nullopt on success; an empty path counts as success. Missing parents
// are made by recursion, and the first parent that fails supplies the error.
std::optional<int> create_directory_tree(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
    int e = errno;
    // Parents only when the first try says they are missing, so other failures keep their own error.
    if (e == ENOENT) {
        const auto parent = path.parent_path();
        // Stops the recursion at a relative path's first component or at the root, which is its
        // own parent.
        if (parent.empty() || parent == path) return e;
        if (auto parent_error = create_directory_tree(parent)) return parent_error;
        if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
        e = errno;
    }
    // A failed mkdir is still success if a directory is there now, whether it existed before or
    // another process just made it. stat follows links, so a symlink to a directory counts too.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return e;
}

// Formatting happens before the lock is taken; the lock then keeps a line whole among this sink's
// writers even when write_all needs several writes.
void FdSink::write(const Record& record) {
    const std::string line = format_line(record, colour_);
    std::lock_guard lock(mutex_);
    write_all(fd_, line);
}

std::optional<system_clock::time_point> file_creation_time(const std::filesystem::path& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0) return std::nullopt;
    // statx can succeed on a filesystem that records no creation time, so the returned mask
    // decides whether the field holds a value.
    if ((stx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(stx.stx_btime.tv_sec) + std::chrono::nanoseconds(stx.stx_btime.tv_nsec)));
}

// Deletes the oldest matching files so that, once the caller adds a new one, at most max_files
// remain. Failures are reported, not returned, so they don't stop the caller from opening its log.
void prune_log_directory(const DailyFileOptions& options) {
    const auto report = [&](const std::string& line) {
        if (options.diagnostics) {
            options.diagnostics(line);
        } else {
            write_stderr_line(line);
        }
    };
    const auto& creation_time =
        options.creation_time ? options.creation_time : CreationTimeReader(file_creation_time);

    struct Candidate {
        system_clock::time_point order;
        std::filesystem::path path;
    };
    std::vector<Candidate> candidates;
    std::error_code ec;
    std::filesystem::directory_iterator it(options.directory, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code type_ec;
        // is_regular_file follows links, so the second test is what keeps symlinks out of the
        // candidates.
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        const std::string name = it->path().filename().string();
        // The length test stops prefix and suffix from matching overlapping characters, which
        // date_in_name couldn't strip.
        if (!runtime::is_valid_utf8(name) || !name.starts_with(options.prefix) ||
            !name.ends_with(options.suffix) || name.size() < options.prefix.size() + options.suffix.size()) {
            continue;
        }
        auto order = creation_time(it->path());
        // The date in the name stands in when no creation time is available; a file with neither
        // is left alone.
        if (!order) order = date_in_name(name, options.prefix, options.suffix);
        if (order) candidates.push_back({*order, it->path()});
    }
    // After a failed or partial listing nothing is deleted, because the oldest files can't be told
    // from an incomplete list.
    if (ec) {
        report(fmt::format("Error reading the log directory/files: {}", os_error_text(ec.value())));
        return;
    }
    if (candidates.size() < options.max_files) return;
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        // Equal times fall back to the path, which keeps the deletion order deterministic.
        return a.order != b.order ? a.order < b.order : a.path < b.path;
    });
    // Leaves room for the file about to be opened: 7 candidates with max_files 5 gives 7 - 4 = 3
    // removals. A max_files of 0 removes every candidate.
    const std::size_t remove = candidates.size() - (options.max_files == 0 ? 0 : options.max_files - 1);
    for (std::size_t i = 0; i < remove; ++i) {
        if (::unlink(candidates[i].path.c_str()) != 0) {
            report(fmt::format("Failed to remove old log file {}: {}", candidates[i].path.string(),
                               os_error_text(errno)));
        }
    }
}

std::string daily_file_name(std::string_view prefix, std::string_view suffix, system_clock::time_point time) {
    return fmt::format("{}.{}.{}", prefix, runtime::utc_date(time), suffix);
}

// Returns a descriptor that the caller must close. The directory is created only after a first
// open fails, so the usual case costs a single call.
Result<int, std::string> open_daily_file(const std::filesystem::path& directory, const std::string& name) {
    const auto path = directory / name;
    const auto open_once = [&] {
        // O_APPEND places each write at the current end, so an existing file for the same day is
        // continued, not overwritten.
        return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    };
    int fd = open_once();
    if (fd >= 0) return fd;
    if (auto e = create_directory_tree(directory)) {
        return err(fmt::format("failed to create log directory: {}", os_error_text(*e)));
    }
    fd = open_once();
    if (fd >= 0) return fd;
    return err(fmt::format("failed to create log file: {}", os_error_text(errno)));
}

Result<std::shared_ptr<DailyFileSink>, std::string> DailyFileSink::open(DailyFileOptions options,
                                                                        const runtime::Clock& clock) {
    // One reading of the clock gives both the file name and the next midnight, so the two can't
    // fall on different days.
    const auto now = clock.wall_now();
    prune_log_directory(options);
    auto name = daily_file_name(options.prefix, options.suffix, now);
    auto fd = open_daily_file(options.directory, name);
    if (!fd) return err(std::move(fd).error());
    auto path = options.directory / name;
    return std::shared_ptr<DailyFileSink>(
        new DailyFileSink(std::move(options), *fd, std::move(path), runtime::next_utc_midnight(now)));
}

DailyFileSink::DailyFileSink(DailyFileOptions options, int fd, std::filesystem::path path,
                             system_clock::time_point next_replacement)
    : options_(std::move(options)),
      fd_(fd),
      path_(std::move(path)),
      next_replacement_ns_(to_ns(next_replacement)) {}

DailyFileSink::~DailyFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

void DailyFileSink::report(std::string_view line) const {
    if (options_.diagnostics) {
        options_.diagnostics(line);
    } else {
        write_stderr_line(line);
    }
}

// Opens the new file before touching the old one. If that fails, the old descriptor stays in use,
// and since write() has already moved the deadline, the next attempt comes at the following
// midnight.
void DailyFileSink::replace(system_clock::time_point time) {
    prune_log_directory(options_);
    auto name = daily_file_name(options_.prefix, options_.suffix, time);
    auto fd = open_daily_file(options_.directory, name);
    if (!fd) {
        report(fmt::format("Couldn't create writer for logs: {}", fd.error()));
        return;
    }
    // Waits for writers holding the shared lock, so none of them can write to a descriptor that
    // has been closed or reused.
    std::unique_lock lock(file_mutex_);
    ::close(fd_);
    fd_ = *fd;
    path_ = options_.directory / name;
}

void DailyFileSink::write(const Record& record) {
    std::int64_t next = next_replacement_ns_.load(std::memory_order_acquire);
    const std::int64_t now = to_ns(record.time);
    // One thread wins each day's replacement; the others write to whichever file is current.
    if (now >= next && next_replacement_ns_.compare_exchange_strong(
                           next, to_ns(runtime::next_utc_midnight(record.time)), std::memory_order_acq_rel)) {
        replace(record.time);
    }
    const std::string line = format_line(record, false);
    // Shared, because writers only read fd_ and may run side by side; only replace() needs
    // exclusion.
    std::shared_lock lock(file_mutex_);
    write_all(fd_, line);
}

// Returns a copy made under the lock, since replace() may assign path_ at any moment.
std::filesystem::path DailyFileSink::current_path() const {
    std::shared_lock lock(file_mutex_);
    return path_;
}

}  // namespace quilmet::log
