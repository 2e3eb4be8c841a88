#pragma once
// Levelled, structured logging: a level, a target (the module path, e.g. "hidpp::channel"),
// a message and named fields. Records go through the filter set from QUILMET_LOG, then to every sink.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quilmet/runtime/panic.hpp"

namespace quilmet::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level);
std::optional<Level> parse_level(std::string_view text);

// A named value. Display (the default) prints the value as it is; text quoted with
// `quoted(...)` prints it in double quotes with escapes.
struct Field {
    enum class Kind : std::uint8_t { Display, Text };

    std::string name;
    std::string value;
    Kind kind = Kind::Display;

    Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(v) {}
    template <class T>
    Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

// A field shown as quoted, escaped text: `name="text"`.
Field quoted(std::string_view name, std::string_view text);

// `text` in double quotes, with \" \\ \n \r \t \0 and \u{..} for other control characters.
std::string quote_text(std::string_view text);

// A span as a record saw it when it was written.
struct SpanView {
    std::string name;
    std::vector<Field> fields;

    const std::string* field(std::string_view name) const;
};

struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<Field> fields;
    std::string thread;
    std::vector<SpanView> spans{};  // the enabled spans around the record, outermost first
    std::chrono::system_clock::time_point time{};

    // The value of a field, if the record has it.
    const std::string* field(std::string_view name) const;
    // The innermost enclosing span of that name, if any.
    const SpanView* span(std::string_view name) const;
};

// A named scope with fields, rendered before the target as `name{k=v k2=v2}:`. Cheap to copy;
// copies share one state, so a field recorded later shows in every record written in the span
// afterwards. A default-constructed Span is "no span". A span whose level is not enabled for its
// target when it is made is disabled: records inside still log, without it (its enabled
// ancestors still show). Spans travel with the task, never in a thread-local: a coroutine
// resumes on any worker.
class Span {
  public:
    Span() = default;
    Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});

    // A span inside this one (rendered after it).
    Span child(Level level, std::string_view target, std::string_view name,
               std::vector<Field> fields = {}) const;
    // Adds a field, or replaces the one of the same name. Does nothing on a disabled span.
    void record(Field field);
    bool is_enabled() const;
    explicit operator bool() const { return state_ != nullptr; }

    // The enabled spans from the outermost down to this one.
    std::vector<SpanView> views() const;

  private:
    struct State;
    Span(std::shared_ptr<State> parent, Level level, std::string_view target, std::string_view name,
         std::vector<Field> fields);
    std::shared_ptr<State> state_;
};

// "LEVEL span{k=v}: target: message name=value ..." as a log line shows it after its time stamp.
std::string render(const Record& record);
// The whole line, time stamp (RFC 3339 UTC, 6 digits) to line feed; with ANSI colours on request.
std::string format_line(const Record& record, bool colour);

// The filter: directives "level", "target=level", "target" (everything from it) and span
// selectors "target[span{field=value}]=level", apart by commas. A record passes when the most
// specific directive that matches it allows its level: one with a span selector before one
// without, then the longest target (on "::" boundaries). A record no directive matches is
// rejected. Levels by name or by digit, 0 = off up to 5 = trace.
class Filter {
  public:
    Filter();  // "info"
    // None when any piece does not parse. Empty pieces are skipped, so "" and "," pass nothing.
    static std::optional<Filter> try_parse(std::string_view spec);
    // try_parse, else "info".
    static Filter parse(std::string_view spec);
    // For the variable's value: unset or not UTF-8 gives "info".
    static Filter from_variable(const std::optional<std::string>& value);

    // Outside any span.
    bool enabled(Level level, std::string_view target) const;
    bool enabled(Level level, std::string_view target, const std::vector<SpanView>& spans) const;
    // Whether a record of this level and target passes in some span, or outside every span.
    bool may_pass(Level level, std::string_view target) const;
    Level most_verbose() const;

  private:
    struct SpanSelector {
        std::string name;  // empty: any span with the fields
        std::vector<std::pair<std::string, std::optional<std::string>>> fields;
        bool matches(const std::vector<SpanView>& spans) const;
        friend bool operator==(const SpanSelector&, const SpanSelector&) = default;
    };
    struct Directive {
        std::string target;  // empty: every target
        std::optional<SpanSelector> span;
        Level level;
    };
    static std::optional<Directive> parse_directive(std::string_view piece);
    std::vector<Directive> directives_;
};

class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

// Replaces the process filter (at start from QUILMET_LOG, else "info").
void set_filter(Filter filter);
void set_filter(std::string_view spec);
Filter current_filter();
void init_from_environment();

using SinkId = std::uint64_t;
SinkId add_sink(std::shared_ptr<Sink> sink);
void remove_sink(SinkId id);
// Standard error is a sink from the start, before any added sink (plain lines until replaced);
// these replace it, and take it out or put it back.
void set_stderr_sink(std::shared_ptr<Sink> sink);
void set_stderr_enabled(bool enabled);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {});
// Writes inside `span` (no span: as the plain write).
void write(const Span& span, Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields = {});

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

inline void trace(const Span& span, std::string_view target, std::string_view message,
                  std::vector<Field> fields = {}) {
    if (enabled(Level::Trace, target)) write(span, Level::Trace, target, message, std::move(fields));
}
inline void debug(const Span& span, std::string_view target, std::string_view message,
                  std::vector<Field> fields = {}) {
    if (enabled(Level::Debug, target)) write(span, Level::Debug, target, message, std::move(fields));
}
inline void info(const Span& span, std::string_view target, std::string_view message,
                 std::vector<Field> fields = {}) {
    if (enabled(Level::Info, target)) write(span, Level::Info, target, message, std::move(fields));
}
inline void warn(const Span& span, std::string_view target, std::string_view message,
                 std::vector<Field> fields = {}) {
    if (enabled(Level::Warn, target)) write(span, Level::Warn, target, message, std::move(fields));
}
inline void error(const Span& span, std::string_view target, std::string_view message,
                  std::vector<Field> fields = {}) {
    if (enabled(Level::Error, target)) write(span, Level::Error, target, message, std::move(fields));
}

// The panic record: ERROR quilmet_agent::logging "agent panicked: panicked at FILE:LINE:COL:\nMSG".
void panicked(const runtime::PanicInfo& info);

}  // namespace quilmet::log
