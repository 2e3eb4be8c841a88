#pragma once
// Levelled, structured logging: a level, a target (the module path, e.g. "hidpp::channel"),
// a message and named fields. Records go through the filter set from QUILMET_LOG, then to every sink.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace quilmet::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

struct Field {
    std::string name;
    std::string value;

    Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(v) {}
    template <class T>
    Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    std::string thread;

    // The value of a field, if the record has it.
    const std::string* field(std::string_view name) const;
};

// "LEVEL target: message name=value ..." as written to standard error and the log files.
std::string render(const Record& record);

// The environment filter: a default level and "target=level" directives; the longest
// matching target prefix (on "::" boundaries) wins.
class Filter {
public:
    Filter() = default;
    static Filter parse(std::string_view spec);  // "info", "debug,hidpp::channel=trace", ...
    bool enabled(Level level, std::string_view target) const;
    Level most_verbose() const;

private:
    struct Directive {
        std::string target;
        Level level;
    };
    Level default_level_ = Level::Info;
    std::vector<Directive> directives_;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

// Replaces the process filter (by default from QUILMET_LOG, else "info").
void set_filter(Filter filter);
void set_filter(std::string_view spec);
Filter current_filter();
void init_from_environment();

using SinkId = std::uint64_t;
SinkId add_sink(std::shared_ptr<Sink> sink);
void remove_sink(SinkId id);
// Adds an spdlog sink (daily file, stderr ...) that receives rendered lines.
SinkId add_spdlog_sink(std::shared_ptr<spdlog::sinks::sink> sink);
// Standard error is a sink from the start, beside any added sink; this takes it out or puts it
// back.
void set_stderr_enabled(bool enabled);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    if (enabled(Level::Trace, target)) write(Level::Trace, target, message, std::move(fields));
}
inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    if (enabled(Level::Debug, target)) write(Level::Debug, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    if (enabled(Level::Info, target)) write(Level::Info, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    if (enabled(Level::Warn, target)) write(Level::Warn, target, message, std::move(fields));
}
inline void error(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
    if (enabled(Level::Error, target)) write(Level::Error, target, message, std::move(fields));
}

// Logs "agent panicked: {}" for a body that threw; used by every thread entry and task trampoline.
void panicked(std::string_view what);

}  // namespace quilmet::log
