#pragma once
// Captures log records for assertions. While alive it widens the filter (trace by default) and
// records panics as the agent's hook does (without the default report); it restores the previous
// filter and hook when it goes.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/panic.hpp"

namespace quilmet::testing {

class LogCapture {
public:
    explicit LogCapture(std::string_view filter = "trace");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<log::Record> records() const;
    // Records whose message equals `message` (and whose target equals `target` when given).
    std::vector<log::Record> find(std::string_view message, std::optional<std::string_view> target = {}) const;
    std::size_t count(std::string_view message, std::optional<std::string_view> target = {}) const;
    bool contains(std::string_view message, std::optional<std::string_view> target = {}) const {
        return count(message, target) > 0;
    }
    void clear();

private:
    class CaptureSink;
    std::shared_ptr<CaptureSink> sink_;
    log::SinkId id_;
    log::Filter previous_;
    runtime::ScopedPanicHook panic_hook_{[](const runtime::PanicInfo& info) { log::panicked(info); }};
};

}  // namespace quilmet::testing
