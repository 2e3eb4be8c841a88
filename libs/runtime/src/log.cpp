#include "quilmet/runtime/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "quilmet/runtime/thread.hpp"

namespace quilmet::log {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool target_matches(std::string_view prefix, std::string_view target) {
    if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace:
            return spdlog::level::trace;
        case Level::Debug:
            return spdlog::level::debug;
        case Level::Info:
            return spdlog::level::info;
        case Level::Warn:
            return spdlog::level::warn;
        case Level::Error:
            return spdlog::level::err;
        case Level::Off:
            break;
    }
    return spdlog::level::off;
}

class SpdlogSink final : public Sink {
  public:
    explicit SpdlogSink(std::shared_ptr<spdlog::sinks::sink> sink) : logger_("quilmet", std::move(sink)) {
        logger_.set_level(spdlog::level::trace);
        logger_.set_pattern("%Y-%m-%dT%H:%M:%S.%e %v");
        logger_.flush_on(spdlog::level::trace);
    }
    void write(const Record& record) override { logger_.log(to_spdlog(record.level), render(record)); }

  private:
    spdlog::logger logger_;
};

struct State {
    std::mutex mutex;
    Filter filter;
    std::map<SinkId, std::shared_ptr<Sink>> sinks;
    SinkId next_id = 1;
    bool stderr_enabled = true;
    std::shared_ptr<Sink> stderr_sink =
        std::make_shared<SpdlogSink>(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    std::atomic<std::uint8_t> most_verbose{static_cast<std::uint8_t>(Level::Info)};
};

State& state() {
    static State* s = [] {
        auto* st = new State();  // never freed: threads may log during process exit
        const char* env = std::getenv("QUILMET_LOG");
        st->filter = Filter::parse(env != nullptr ? env : "info");
        st->most_verbose = static_cast<std::uint8_t>(st->filter.most_verbose());
        return st;
    }();
    return *s;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
        case Level::Off:
            return "OFF";
    }
    return "?";
}

std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn" || lower == "warning") return Level::Warn;
    if (lower == "error") return Level::Error;
    if (lower == "off") return Level::Off;
    return std::nullopt;
}

Field quoted(std::string_view name, std::string_view text) {
    Field f(name, text);
    f.kind = Field::Kind::Text;
    return f;
}

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // U+0080..U+009F (C2 80..C2 9F) are control characters too; 0xC2 always leads a
        // two-byte sequence, so this never splits one.
        if (c == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(next));
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

namespace {

const std::string* find_field(const std::vector<Field>& fields, std::string_view name) {
    for (const auto& f : fields) {
        if (f.name == name) return &f.value;
    }
    return nullptr;
}

void append_value(std::string& out, const Field& field) {
    if (field.kind == Field::Kind::Text) {
        out += quote_text(field.value);
    } else {
        out += field.value;
    }
}

}  // namespace

const std::string* SpanView::field(std::string_view name) const {
    return find_field(fields, name);
}

const std::string* Record::field(std::string_view name) const {
    return find_field(fields, name);
}

const SpanView* Record::span(std::string_view name) const {
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->name == name) return &*it;
    }
    return nullptr;
}

struct Span::State {
    std::shared_ptr<State> parent;
    bool enabled = false;
    std::string name;
    std::mutex mutex;
    std::vector<Field> fields;
};

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields)
    : Span(nullptr, level, target, name, std::move(fields)) {}

Span::Span(std::shared_ptr<State> parent, Level level, std::string_view target, std::string_view name,
           std::vector<Field> fields)
    : state_(std::make_shared<State>()) {
    state_->parent = std::move(parent);
    state_->enabled = log::enabled(level, target);
    if (state_->enabled) {
        state_->name = name;
        state_->fields = std::move(fields);
    }
}

Span Span::child(Level level, std::string_view target, std::string_view name,
                 std::vector<Field> fields) const {
    return Span(state_, level, target, name, std::move(fields));
}

void Span::record(Field field) {
    if (!is_enabled()) return;
    std::lock_guard lock(state_->mutex);
    for (auto& f : state_->fields) {
        if (f.name == field.name) {
            f = std::move(field);
            return;
        }
    }
    state_->fields.push_back(std::move(field));
}

bool Span::is_enabled() const {
    return state_ != nullptr && state_->enabled;
}

std::vector<SpanView> Span::views() const {
    std::vector<SpanView> out;
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
        if (!s->enabled) continue;
        std::lock_guard lock(const_cast<State*>(s)->mutex);
        out.push_back(SpanView{s->name, s->fields});
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::string render(const Record& record) {
    std::string out = fmt::format("{:>5} ", level_name(record.level));
    for (const auto& span : record.spans) {
        out += span.name;
        if (!span.fields.empty()) {
            out += '{';
            for (std::size_t i = 0; i < span.fields.size(); ++i) {
                if (i > 0) out += ' ';
                out += span.fields[i].name;
                out += '=';
                append_value(out, span.fields[i]);
            }
            out += '}';
        }
        out += ':';
    }
    if (!record.spans.empty()) out += ' ';
    out += record.target;
    out += ": ";
    out += record.message;
    bool first = record.message.empty();
    for (const auto& f : record.fields) {
        if (!first) out += ' ';
        first = false;
        out += f.name;
        out += '=';
        append_value(out, f);
    }
    return out;
}

Filter Filter::parse(std::string_view spec) {
    Filter f;
    f.default_level_ = Level::Info;
    while (!spec.empty()) {
        auto comma = spec.find(',');
        std::string_view part = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(part)) {
                f.default_level_ = *level;
            } else {
                // A bare target enables everything for it.
                f.directives_.push_back({std::string(part), Level::Trace});
            }
            continue;
        }
        auto target = trim(part.substr(0, eq));
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!target.empty() && level) f.directives_.push_back({std::string(target), *level});
    }
    // Longest prefix first, so the first match is the most specific.
    std::stable_sort(f.directives_.begin(), f.directives_.end(), [](const Directive& a, const Directive& b) {
        return a.target.size() > b.target.size();
    });
    return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
    if (level == Level::Off) return false;
    for (const auto& d : directives_) {
        if (target_matches(d.target, target)) return level >= d.level;
    }
    return level >= default_level_;
}

Level Filter::most_verbose() const {
    Level most = default_level_;
    for (const auto& d : directives_) most = std::min(most, d.level);
    return most;
}

void set_filter(Filter filter) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.most_verbose = static_cast<std::uint8_t>(filter.most_verbose());
    s.filter = std::move(filter);
}

void set_filter(std::string_view spec) {
    set_filter(Filter::parse(spec));
}

Filter current_filter() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.filter;
}

void init_from_environment() {
    const char* env = std::getenv("QUILMET_LOG");
    set_filter(env != nullptr ? std::string_view(env) : std::string_view("info"));
}

SinkId add_sink(std::shared_ptr<Sink> sink) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    SinkId id = s.next_id++;
    s.sinks.emplace(id, std::move(sink));
    return id;
}

void remove_sink(SinkId id) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.sinks.erase(id);
}

SinkId add_spdlog_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    return add_sink(std::make_shared<SpdlogSink>(std::move(sink)));
}

void set_stderr_enabled(bool enabled) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.stderr_enabled = enabled;
}

bool enabled(Level level, std::string_view target) {
    auto& s = state();
    if (static_cast<std::uint8_t>(level) < s.most_verbose.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(s.mutex);
    return s.filter.enabled(level, target);
}

namespace {

void write_record(const Span* span, Level level, std::string_view target, std::string_view message,
                  std::vector<Field>& fields) {
    auto& s = state();
    // Records the filter drops are not built: most trace calls end here.
    if (static_cast<std::uint8_t>(level) < s.most_verbose.load(std::memory_order_relaxed)) return;
    std::vector<std::shared_ptr<Sink>> sinks;
    {
        std::lock_guard lock(s.mutex);
        if (!s.filter.enabled(level, target)) return;
        sinks.reserve(s.sinks.size() + 1);
        if (s.stderr_enabled) sinks.push_back(s.stderr_sink);
        for (auto& [id, sink] : s.sinks) sinks.push_back(sink);
    }
    Record record{level,
                  std::string(target),
                  std::string(message),
                  std::move(fields),
                  std::string(runtime::current_thread_name()),
                  span != nullptr ? span->views() : std::vector<SpanView>{},
                  std::chrono::system_clock::now()};
    // Sinks run outside the lock so that a sink may log or block without stalling other threads.
    for (auto& sink : sinks) {
        try {
            sink->write(record);
        } catch (...) {
        }
    }
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
    write_record(nullptr, level, target, message, fields);
}

void write(const Span& span, Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields) {
    write_record(&span, level, target, message, fields);
}

void panicked(std::string_view what) {
    write(Level::Error, "quilmet_agent::panic", fmt::format("agent panicked: {}", what));
}

}  // namespace quilmet::log
