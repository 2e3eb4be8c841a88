/*
 * Builds log records, filters them and hands them to sinks. A write passes a cheap check on one
 * atomic level, then copies the span chain, asks the filter for a verdict and calls the sinks with
 * the lock released. The filter, the sinks and the stderr settings live in one process-wide state
 * behind a mutex; the atomic mirrors the filter's lowest level and changes with it. Filters are
 * parsed from comma-separated directives and sorted so that the first match decides. Spans link to
 * their parents and settle at creation whether they are recorded.
 */
#include "quilmet/runtime/log.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "quilmet/runtime/log_file.hpp"
#include "quilmet/runtime/thread.hpp"
#include "quilmet/runtime/utc_time.hpp"
#include "quilmet/runtime/utf8.hpp"

namespace quilmet::log {
namespace {

struct State {
    std::mutex mutex;
    Filter filter;
    std::map<SinkId, std::shared_ptr<Sink>> sinks;
    // Ids count up and are not reused, so a stale id cannot remove a later sink.
    SinkId next_id = 1;
    bool stderr_enabled = true;
    std::shared_ptr<Sink> stderr_sink = std::make_shared<FdSink>(false);
    // Lowest level that some directive lets through, a bound for dropping records without the
    // lock.
    std::atomic<std::uint8_t> most_verbose{static_cast<std::uint8_t>(Level::Info)};
};

// The static initializer runs once even when threads race to log first, and reads the filter from
// the environment, so logging works without an explicit set-up call.
State& state() {
    static State* s = [] {
        auto* st = new State();  // never freed: threads may log during process exit
        const char* env = std::getenv("QUILMET_LOG");
        st->filter = Filter::from_variable(env != nullptr ? std::optional<std::string>(env) : std::nullopt);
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

// Marks the value as text, which makes the renderer quote and escape it; other fields are appended
// as they stand.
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

// ANSI escapes: the level in its colour, span names bold, the target and punctuation dimmed,
// field names italic.
struct Style {
    // When off, each method returns an empty view, so the same rendering code gives plain text.
    bool on;
    std::string_view dim() const { return on ? "\x1b[2m" : ""; }
    std::string_view bold() const { return on ? "\x1b[1m" : ""; }
    std::string_view italic() const { return on ? "\x1b[3m" : ""; }
    std::string_view reset() const { return on ? "\x1b[0m" : ""; }
    std::string_view level(Level level) const {
        if (!on) return "";
        switch (level) {
            case Level::Error:
                return "\x1b[31m";
            case Level::Warn:
                return "\x1b[33m";
            case Level::Info:
                return "\x1b[32m";
            case Level::Debug:
                return "\x1b[34m";
            case Level::Trace:
                return "\x1b[35m";
            case Level::Off:
                break;
        }
        return "";
    }
};

void append_fields(std::string& out, const std::vector<Field>& fields, Style style, bool space_first) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0 || space_first) out += ' ';
        out += style.italic();
        out += fields[i].name;
        out += style.reset();
        out += style.dim();
        out += '=';
        out += style.reset();
        append_value(out, fields[i]);
    }
}

// Plain output looks like " INFO outer{a=1}:inner: net::tcp: connected port=80": the level is
// padded to five columns, spans run from outermost to innermost, and the record's own fields
// follow the message.
void render_into(std::string& out, const Record& record, Style style) {
    out += style.level(record.level);
    fmt::format_to(std::back_inserter(out), "{:>5}", level_name(record.level));
    out += style.reset();
    out += ' ';
    for (const auto& span : record.spans) {
        out += style.bold();
        out += span.name;
        if (!span.fields.empty()) {
            out += '{';
            out += style.reset();
            append_fields(out, span.fields, style, false);
            out += style.bold();
            out += '}';
        }
        out += style.reset();
        out += style.dim();
        out += ':';
        out += style.reset();
    }
    if (!record.spans.empty()) out += ' ';
    out += style.dim();
    out += record.target;
    out += ':';
    out += style.reset();
    out += ' ';
    out += record.message;
    append_fields(out, record.fields, style, !record.message.empty());
}

}  // namespace

const std::string* SpanView::field(std::string_view name) const {
    return find_field(fields, name);
}

const std::string* Record::field(std::string_view name) const {
    return find_field(fields, name);
}

// Spans are stored outermost first, so the backward search returns the innermost of several with
// the same name.
const SpanView* Record::span(std::string_view name) const {
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->name == name) return &*it;
    }
    return nullptr;
}

// The parent pointer keeps enclosing spans alive as long as a child exists. Only the fields change
// after construction, and the mutex guards them.
struct Span::State {
    std::shared_ptr<State> parent;
    bool enabled = false;
    std::string name;
    mutable std::mutex mutex;
    std::vector<Field> fields;
};

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields)
    : Span(nullptr, level, target, name, std::move(fields)) {}

// A disabled span drops its name and fields but still gets a state with its parent, so children
// created from it keep the enabled spans further out. The decision is made here once: a later
// filter change does not affect an existing span.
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

// Replaces the field of the same name in place, so names stay in first-recorded order; a new name
// goes to the end.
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

// Copies the chain from this span outwards, leaving out disabled spans, then reverses it to put
// the outermost first. One span's mutex is held at a time.
std::vector<SpanView> Span::views() const {
    std::vector<SpanView> out;
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
        if (!s->enabled) continue;
        std::lock_guard lock(s->mutex);
        out.push_back(SpanView{s->name, s->fields});
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::string render(const Record& record) {
    std::string out;
    render_into(out, record, Style{false});
    return out;
}

std::string format_line(const Record& record, bool colour) {
    const Style style{colour};
    std::string out;
    out.reserve(128);
    out += style.dim();
    out += runtime::rfc3339_utc(record.time, 6);
    out += style.reset();
    out += ' ';
    render_into(out, record, style);
    out += '\n';
    return out;
}

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Matches whole path segments: the prefix net accepts net and net::tcp but not network.
bool target_matches(std::string_view prefix, std::string_view target) {
    if (prefix.empty()) return true;
    if (target.size() < prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// Targets, span and field names: module-path characters, not starting with a digit (so that a
// number past 5 is a bad level, not a target).
bool is_name(std::string_view text) {
    if (text.empty() || (text.front() >= '0' && text.front() <= '9')) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
    });
}

}  // namespace

// Accepts one digit or a level name in either case; anything else, such as 9 or an empty text,
// gives nothing and leaves the caller to decide.
std::optional<Level> parse_level(std::string_view text) {
    // The digits count up in verbosity: 0 is off, 5 is trace.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
        constexpr Level by_digit[] = {Level::Off,  Level::Error, Level::Warn,
                                      Level::Info, Level::Debug, Level::Trace};
        return by_digit[text[0] - '0'];
    }
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn") return Level::Warn;
    if (lower == "error") return Level::Error;
    if (lower == "off") return Level::Off;
    return std::nullopt;
}

Filter::Filter() : directives_{Directive{"", std::nullopt, Level::Info}} {}

// Reads one piece of the form target[span{field=value}]=level, where parts may be left out. For
// net[conn{id=7}]=debug the target is net, the span conn must have id equal to 7, and the level is
// Debug. Without a level the directive lets everything through from Trace up. Nothing is returned
// for a malformed piece.
std::optional<Filter::Directive> Filter::parse_directive(std::string_view piece) {
    Directive d{"", std::nullopt, Level::Trace};
    std::string_view head = piece;
    std::optional<std::string_view> level_text;
    if (auto open = piece.find('['); open != std::string_view::npos) {
        auto close = piece.find(']', open);
        if (close == std::string_view::npos) return std::nullopt;
        head = piece.substr(0, open);
        std::string_view rest = piece.substr(close + 1);
        if (!rest.empty()) {
            // After the closing bracket only an equals sign and a level may follow.
            if (rest.front() != '=') return std::nullopt;
            level_text = rest.substr(1);
        }
        // name, name{field}, name{field=value}, {field=value}; fields apart by spaces.
        std::string_view selector = piece.substr(open + 1, close - open - 1);
        SpanSelector span;
        auto brace = selector.find('{');
        span.name = std::string(trim(selector.substr(0, brace)));
        if (!span.name.empty() && !is_name(span.name)) return std::nullopt;
        if (brace != std::string_view::npos) {
            if (!selector.ends_with('}')) return std::nullopt;
            // For conn{id=7} the brace is at 4 of 10 characters, so four characters from 5 on give
            // id=7.
            std::string_view fields = selector.substr(brace + 1, selector.size() - brace - 2);
            while (!(fields = trim(fields)).empty()) {
                auto space = fields.find_first_of(" \t");
                std::string_view one = fields.substr(0, space);
                fields = space == std::string_view::npos ? std::string_view{} : fields.substr(space);
                auto eq = one.find('=');
                std::string_view name = one.substr(0, eq);
                if (!is_name(name)) return std::nullopt;
                // Left empty when there is no equals sign: the field must then exist, with any
                // value.
                std::optional<std::string> value;
                if (eq != std::string_view::npos) {
                    std::string_view v = one.substr(eq + 1);
                    // One pair of surrounding quotes is removed, so id="7" and id=7 ask for the
                    // same value.
                    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
                    value = std::string(v);
                }
                span.fields.emplace_back(std::string(name), std::move(value));
            }
        }
        if (span.name.empty() && span.fields.empty()) return std::nullopt;
        d.span = std::move(span);
    } else if (auto eq = piece.find('='); eq != std::string_view::npos) {
        head = piece.substr(0, eq);
        level_text = piece.substr(eq + 1);
    }
    head = trim(head);
    if (level_text) {
        auto level = parse_level(trim(*level_text));
        if (!level) return std::nullopt;
        d.level = *level;
        // A level with an equals sign needs something to apply to: =debug is refused, while
        // [conn]=debug is accepted.
        if (!d.span && head.empty()) return std::nullopt;
    } else if (!d.span) {
        // A level alone applies everywhere; a target alone lets everything from it through.
        if (auto level = parse_level(head)) {
            d.level = *level;
            return d;
        }
    }
    // A text such as 7 fails both as a level and as a name and is refused here.
    if (!head.empty() && !is_name(head)) return std::nullopt;
    d.target = std::string(head);
    return d;
}

// One bad piece fails the whole spec, while empty pieces between commas are skipped. A spec with
// no pieces gives a filter without directives, which lets nothing through.
std::optional<Filter> Filter::try_parse(std::string_view spec) {
    Filter f;
    f.directives_.clear();
    while (!spec.empty()) {
        auto comma = spec.find(',');
        std::string_view piece = trim(spec.substr(0, comma));
        spec = comma == std::string_view::npos ? std::string_view{} : spec.substr(comma + 1);
        if (piece.empty()) continue;
        auto d = parse_directive(piece);
        if (!d) return std::nullopt;
        // A later directive for the same target and span replaces an earlier one.
        auto same = std::find_if(f.directives_.begin(), f.directives_.end(), [&](const Directive& o) {
            return o.target == d->target && o.span == d->span;
        });
        if (same != f.directives_.end()) {
            *same = std::move(*d);
        } else {
            f.directives_.push_back(std::move(*d));
        }
    }
    // The most specific first: a span selector before none, then the longest target.
    std::stable_sort(f.directives_.begin(), f.directives_.end(), [](const Directive& a, const Directive& b) {
        if (a.span.has_value() != b.span.has_value()) return a.span.has_value();
        // For net=warn,net::tcp=debug this puts net::tcp first, so the lookup meets the narrower
        // rule before the wider.
        return a.target.size() > b.target.size();
    });
    return f;
}

// A spec that does not parse is replaced whole by the default, so a typo leaves Info logging on.
Filter Filter::parse(std::string_view spec) {
    return try_parse(spec).value_or(Filter());
}

Filter Filter::from_variable(const std::optional<std::string>& value) {
    if (!value || !runtime::is_valid_utf8(*value)) return Filter();
    return parse(*value);
}

// The name and all the wanted fields must hold on one and the same span; an empty name matches any
// span.
bool Filter::SpanSelector::matches(const std::vector<SpanView>& spans) const {
    return std::any_of(spans.begin(), spans.end(), [&](const SpanView& span) {
        if (!name.empty() && span.name != name) return false;
        return std::all_of(fields.begin(), fields.end(), [&](const auto& wanted) {
            const std::string* value = span.field(wanted.first);
            return value != nullptr && (!wanted.second || *value == *wanted.second);
        });
    });
}

bool Filter::enabled(Level level, std::string_view target) const {
    static const std::vector<SpanView> no_spans;
    return enabled(level, target, no_spans);
}

// The first directive that fits the target and spans decides, even when a later one is looser.
// With net::tcp=debug,net=warn a Debug record from net::udp skips the first, meets the second and
// is dropped. With no fitting directive the answer is false.
bool Filter::enabled(Level level, std::string_view target, const std::vector<SpanView>& spans) const {
    if (level == Level::Off) return false;
    for (const auto& d : directives_) {
        if (!target_matches(d.target, target)) continue;
        if (d.span && !d.span->matches(spans)) continue;
        return level >= d.level;
    }
    return false;
}

// Answers without knowing the spans, so a true may still become false when the record is written.
// With [conn]=debug,info a Debug record may pass because conn could be active, while Trace fails
// the first directive and is refused by the second.
bool Filter::may_pass(Level level, std::string_view target) const {
    if (level == Level::Off) return false;
    for (const auto& d : directives_) {
        if (!target_matches(d.target, target)) continue;
        if (level >= d.level) return true;
        if (!d.span) return false;  // the first without a selector decides outside every span
    }
    return false;
}

// Lower levels are more verbose, so the minimum is taken. A filter without directives yields Off,
// which stops records from Trace to Error at the atomic check.
Level Filter::most_verbose() const {
    Level most = Level::Off;
    for (const auto& d : directives_) most = std::min(most, d.level);
    return most;
}

void set_filter(Filter filter) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // Taken before the filter is moved from, and stored under the lock so that concurrent setters
    // cannot leave the level of one beside the filter of another.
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
    set_filter(Filter::from_variable(env != nullptr ? std::optional<std::string>(env) : std::nullopt));
}

SinkId add_sink(std::shared_ptr<Sink> sink) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    SinkId id = s.next_id++;
    s.sinks.emplace(id, std::move(sink));
    return id;
}

// An id that is not present is ignored. A write already under way holds its own reference and may
// still call the sink after this returns.
void remove_sink(SinkId id) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.sinks.erase(id);
}

void set_stderr_sink(std::shared_ptr<Sink> sink) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.stderr_sink = std::move(sink);
}

void set_stderr_enabled(bool enabled) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.stderr_enabled = enabled;
}

bool enabled(Level level, std::string_view target) {
    auto& s = state();
    // The atomic settles refusals below the lowest level without taking the mutex.
    if (static_cast<std::uint8_t>(level) < s.most_verbose.load(std::memory_order_relaxed)) return false;
    std::lock_guard lock(s.mutex);
    return s.filter.may_pass(level, target);
}

namespace {

void write_record(const Span* span, Level level, std::string_view target, std::string_view message,
                  std::vector<Field>& fields) {
    auto& s = state();
    // Records the filter drops are not built: most trace calls end here.
    if (static_cast<std::uint8_t>(level) < s.most_verbose.load(std::memory_order_relaxed)) return;
    // Copied before the logger's mutex is taken, so that lock is not held together with a span's.
    std::vector<SpanView> spans = span != nullptr ? span->views() : std::vector<SpanView>{};
    std::vector<std::shared_ptr<Sink>> sinks;
    {
        std::lock_guard lock(s.mutex);
        if (!s.filter.enabled(level, target, spans)) return;
        sinks.reserve(s.sinks.size() + 1);
        // References are copied so the sinks stay alive once the lock is released.
        if (s.stderr_enabled) sinks.push_back(s.stderr_sink);
        for (auto& [id, sink] : s.sinks) sinks.push_back(sink);
    }
    Record record{level,
                  std::string(target),
                  std::string(message),
                  std::move(fields),
                  std::string(runtime::current_thread_name()),
                  std::move(spans),
                  std::chrono::system_clock::now()};
    // Sinks run outside the lock so that a sink may log or block without stalling other threads.
    for (auto& sink : sinks) {
        // A sink that throws loses this record but does not keep the remaining sinks or the caller
        // from going on.
        try {
            sink->write(record);
        } catch (...) {
        }
    }
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
    // With no spans, directives with a span selector cannot match, so a plain target or level
    // directive must let the record through.
    write_record(nullptr, level, target, message, fields);
}

void write(const Span& span, Level level, std::string_view target, std::string_view message,
           std::vector<Field> fields) {
    write_record(&span, level, target, message, fields);
}

void panicked(const runtime::PanicInfo& info) {
    error("quilmet_agent::logging", fmt::format("agent panicked: {}", runtime::panic_text(info)));
}

}  // namespace quilmet::log
