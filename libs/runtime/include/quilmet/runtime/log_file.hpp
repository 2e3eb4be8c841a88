#pragma once
// The log's own writers: standard error (one write per line, coloured on request) and the daily
// file "PREFIX.YYYY-MM-DD.SUFFIX" named by the UTC date, replaced by the first record at or after
// 00:00 UTC and pruned to a number of files kept.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::runtime {
class Clock;
}

namespace quilmet::log {

// The system error's text as messages show it: "Permission denied (os error 13)".
std::string os_error_text(int error_number);

// mkdir for `path` and every missing parent (mode 0777 before the umask); an existing directory
// is fine. The error number of the step that failed.
std::optional<int> create_directory_tree(const std::filesystem::path& path);

// Writes every record to a file descriptor (standard error by default) as one line with one write.
class FdSink final : public Sink {
  public:
    explicit FdSink(bool colour, int fd = 2) : colour_(colour), fd_(fd) {}
    void write(const Record& record) override;

  private:
    bool colour_;
    int fd_;
    std::mutex mutex_;  // one line at a time, whatever the descriptor is
};

// Where pruning and replacement report their own failures (standard error by default).
using DiagnosticWriter = std::function<void(std::string_view line)>;
// A file's creation time; none when it cannot be read.
using CreationTimeReader =
    std::function<std::optional<std::chrono::system_clock::time_point>(const std::filesystem::path&)>;

// Birth time from statx.
std::optional<std::chrono::system_clock::time_point> file_creation_time(const std::filesystem::path& path);

struct DailyFileOptions {
    std::filesystem::path directory;
    std::string prefix = "agent";
    std::string suffix = "log";
    std::size_t max_files = 7;
    DiagnosticWriter diagnostics;      // empty: standard error
    CreationTimeReader creation_time;  // empty: file_creation_time
};

// Deletes the oldest files of the directory that the options' names select (regular files whose
// UTF-8 names begin with the prefix and end with the suffix) so that, with the one about to be
// opened, at most `max_files` remain. Ordered by creation time, else by the date in the name.
void prune_log_directory(const DailyFileOptions& options);

class DailyFileSink final : public Sink {
  public:
    // Prunes, then opens the file of the clock's UTC date for appending; the failure's text.
    static Result<std::shared_ptr<DailyFileSink>, std::string> open(DailyFileOptions options,
                                                                    const runtime::Clock& clock);
    ~DailyFileSink() override;
    DailyFileSink(const DailyFileSink&) = delete;
    DailyFileSink& operator=(const DailyFileSink&) = delete;

    // A record at or after the next 00:00 UTC first moves to the file of its own date.
    void write(const Record& record) override;

    std::filesystem::path current_path() const;

  private:
    DailyFileSink(DailyFileOptions options, int fd, std::filesystem::path path,
                  std::chrono::system_clock::time_point next_replacement);
    void replace(std::chrono::system_clock::time_point time);
    void report(std::string_view line) const;

    DailyFileOptions options_;
    mutable std::shared_mutex file_mutex_;
    int fd_;
    std::filesystem::path path_;
    std::atomic<std::int64_t> next_replacement_ns_;
};

// "PREFIX.YYYY-MM-DD.SUFFIX" for the UTC date of `time`.
std::string daily_file_name(std::string_view prefix, std::string_view suffix,
                            std::chrono::system_clock::time_point time);

// Opens `directory`/name of `time` for appending (0666 before the umask), creating the directory
// once more when the first try fails; the failure texts "failed to create log directory: ..." and
// "failed to create log file: ...".
Result<int, std::string> open_daily_file(const std::filesystem::path& directory, const std::string& name);

}  // namespace quilmet::log
