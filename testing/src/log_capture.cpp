/*
 * Collects log records in memory while a LogCapture exists, so that tests can query them by
 * message and target. The constructor adds a sink, turns stderr output off and sets the filter;
 * the destructor removes the sink, puts the earlier filter back and turns stderr on. The sink's
 * mutex lets one thread log while another reads.
 */
#include "quilmet/testing/log_capture.hpp"

namespace quilmet::testing {

class LogCapture::CaptureSink final : public log::Sink {
public:
    void write(const log::Record& record) override {
        std::lock_guard lock(mutex);
        records.push_back(record);
    }
    mutable std::mutex mutex;
    std::vector<log::Record> records;
};

// previous_ is read in the initializer list, before set_filter below replaces the filter it has to
// restore.
LogCapture::LogCapture(std::string_view filter)
    : sink_(std::make_shared<CaptureSink>()), previous_(log::current_filter()) {
    id_ = log::add_sink(sink_);
    log::set_stderr_enabled(false);
    log::set_filter(filter);
}

LogCapture::~LogCapture() {
    log::remove_sink(id_);
    log::set_filter(previous_);
    log::set_stderr_enabled(true);
}

std::vector<log::Record> LogCapture::records() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->records;
}

std::vector<log::Record> LogCapture::find(std::string_view message, std::optional<std::string_view> target) const {
    std::vector<log::Record> out;
    std::lock_guard lock(sink_->mutex);
    for (const auto& r : sink_->records) {
        // The message must be equal in full, not just contained; without a target, records of any
        // target match.
        if (r.message == message && (!target || r.target == *target)) out.push_back(r);
    }
    return out;
}

std::size_t LogCapture::count(std::string_view message, std::optional<std::string_view> target) const {
    return find(message, target).size();
}

void LogCapture::clear() {
    std::lock_guard lock(sink_->mutex);
    sink_->records.clear();
}

}  // namespace quilmet::testing
