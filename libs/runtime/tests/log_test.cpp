/*
 * Tests the logging core: filters parsed from a text such as "info,a=debug", spans that attach
 * context to records, and the rendering of a record as a line with or without colour. A record
 * carries a snapshot of its enabled spans, outermost first, and the filter can look at those spans
 * as well as at level and target. The span and capture tests install a LogCapture with a filter
 * text, log through the normal calls and then search what was captured. The filter and format
 * tests build filters and records directly.
 */
#include "quilmet/runtime/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "quilmet/testing/log_capture.hpp"

namespace quilmet::log {
namespace {

// One row of the table: a variable's value, and whether a record of this level and target should
// get through.
struct FilterCase {
    std::optional<std::string> value;  // QUILMET_LOG; none: unset
    Level level;
    const char* target;
    bool passes;
};

TEST(LogFilter, Table) {
    const std::optional<std::string> unset;
    // Targets match by whole "::" segments: "hidpp::channel" covers "hidpp::channel::pending" but
    // not "hidpp::channelx". A value that cannot be parsed counts as "info", while an empty one
    // lets nothing through, which is different from an unset one.
    const FilterCase cases[] = {
        {unset, Level::Info, "quilmet_agent::lifecycle", true},
        {unset, Level::Error, "hidpp::channel", true},
        {unset, Level::Debug, "quilmet_agent::lifecycle", false},
        {"debug", Level::Debug, "a", true},
        {"debug", Level::Trace, "a", false},
        {"info,hidpp::channel=trace", Level::Trace, "hidpp::channel", true},
        {"info,hidpp::channel=trace", Level::Trace, "hidpp::channel::pending", true},
        {"info,hidpp::channel=trace", Level::Trace, "hidpp::channelx", false},
        {"info,hidpp::channel=trace", Level::Debug, "hidpp", false},
        {"info,hidpp::channel=trace", Level::Info, "quilmet_agent::logging", true},
        // Only the named target: not even the fallback warning or a panic record elsewhere.
        {"quilmet_agent::lifecycle=debug", Level::Debug, "quilmet_agent::lifecycle", true},
        {"quilmet_agent::lifecycle=debug", Level::Warn, "quilmet_agent::logging", false},
        {"quilmet_agent::lifecycle=debug", Level::Error, "quilmet_agent::logging", false},
        // One bad piece: the whole value is ignored and "info" applies.
        {"x=notalevel", Level::Info, "x", true},
        {"x=notalevel", Level::Debug, "x", false},
        {"trace,x=notalevel", Level::Debug, "a", false},
        {"x=warning", Level::Info, "x", true},  // not a level name: "info"
        {"x=warning", Level::Trace, "x", false},
        {"=debug", Level::Debug, "a", false},
        {"a[span", Level::Info, "a", true},
        // Empty, or only commas: nothing at all.
        {"", Level::Error, "quilmet_agent::logging", false},
        {",", Level::Error, "quilmet_agent::logging", false},
        {" , ,", Level::Error, "a", false},
        // Not UTF-8: as unset.
        {"debug\xff", Level::Info, "a", true},
        {"debug\xff", Level::Debug, "a", false},
        // Digits run from 0 = off to 5 = trace.
        {"0", Level::Error, "a", false},
        {"1", Level::Error, "a", true},
        {"1", Level::Warn, "a", false},
        {"2", Level::Warn, "a", true},
        {"3", Level::Info, "a", true},
        {"4", Level::Debug, "a", true},
        {"5", Level::Trace, "a", true},
        {"a=4", Level::Debug, "a::b", true},
        {"6", Level::Info, "a", true},  // not a level: "info"
        // The longest target wins over a general level, either way round.
        {"trace,hidpp=warn,hidpp::channel=debug", Level::Debug, "hidpp::channel::x", true},
        {"trace,hidpp=warn,hidpp::channel=debug", Level::Info, "hidpp::device", false},
        {"hidpp=off,info", Level::Error, "hidpp::channel", false},
        {"off", Level::Error, "a", false},
        {"WARN", Level::Warn, "x", true},
        // A target alone lets everything from it through, and nothing else.
        {"quilmet_core", Level::Trace, "quilmet_core::single_instance", true},
        {"quilmet_core", Level::Error, "hidpp", false},
        // Later directives for the same target replace earlier ones.
        {"debug,warn", Level::Info, "a", false},
    };
    // The filter is built anew for each row, and the failure text names the value, level and
    // target, as the row itself has no label.
    for (const auto& c : cases) {
        EXPECT_EQ(Filter::from_variable(c.value).enabled(c.level, c.target), c.passes)
            << (c.value ? *c.value : "<unset>") << " " << level_name(c.level) << " " << c.target;
    }
    // try_parse reports a bad value to the caller, while parse replaces it with "info".
    EXPECT_FALSE(Filter::try_parse("x=notalevel"));
    EXPECT_EQ(Filter::parse("x=notalevel").most_verbose(), Level::Info);
    EXPECT_EQ(Filter::parse("").most_verbose(), Level::Off);
    // The widest level over all directives, here the trace given to "a" although the general level
    // is warn.
    EXPECT_EQ(Filter::parse("warn,a=trace").most_verbose(), Level::Trace);
}

TEST(LogFilter, SpanSelectorsMatchRecordsInsideTheirSpans) {
    // Stands for a record logged inside a single RPC span with one field.
    const std::vector<SpanView> rpc = {SpanView{"RPC", {{"rpc.method", "status"}}}};
    const std::vector<SpanView> other = {SpanView{"other", {}}};
    const struct {
        const char* spec;
        // A reference, so the rows borrow the two vectors above, which live until the end of the
        // test.
        const std::vector<SpanView>& spans;
        Level level;
        bool passes;
    } cases[] = {
        {"info,[RPC]=trace", rpc, Level::Trace, true},
        {"info,[RPC]=trace", other, Level::Trace, false},
        {"info,[RPC]=trace", other, Level::Info, true},
        {"info,quilmet_agent::server[RPC{rpc.method=status}]=debug", rpc, Level::Debug, true},
        {"info,quilmet_agent::server[RPC{rpc.method=identity}]=debug", rpc, Level::Debug, false},
        {"info,[{rpc.method}]=debug", rpc, Level::Debug, true},
        {"info,other[RPC]=debug", rpc, Level::Debug, false},  // the target must match too
        {"debug,[RPC]=warn", rpc, Level::Info, false},        // the span directive is the more specific
    };
    for (const auto& c : cases) {
        auto filter = Filter::try_parse(c.spec);
        ASSERT_TRUE(filter) << c.spec;
        // The target is the same for all rows, so a row that names another target must fail even
        // though its span matches.
        EXPECT_EQ(filter->enabled(c.level, "quilmet_agent::server", c.spans), c.passes) << c.spec;
    }
    // Outside every span a span directive may still let the record's level through.
    auto filter = Filter::parse("info,[RPC]=trace");
    EXPECT_FALSE(filter.enabled(Level::Trace, "a"));
    // may_pass asks whether some set of spans could let the record through, without knowing them.
    // It must not say no here, or records inside an RPC span would be dropped before their spans
    // are looked at.
    EXPECT_TRUE(filter.may_pass(Level::Trace, "a"));
    // Without a span directive nothing can lift the level, so the answer is a plain no.
    EXPECT_FALSE(Filter::parse("info").may_pass(Level::Debug, "a"));
}

TEST(LogSpan, AFilterSpanDirectiveLetsInnerRecordsThrough) {
    // The general level stays at info, so the debug record can only pass because of the span it is
    // logged in.
    testing::LogCapture capture("info,[RPC]=debug");
    Span rpc(Level::Info, "quilmet_agent::server", "RPC");
    debug(rpc, "quilmet_agent::server", "inside");
    debug("quilmet_agent::server", "outside");
    EXPECT_TRUE(capture.contains("inside"));
    EXPECT_FALSE(capture.contains("outside"));
}

TEST(LogLine, GoldenLinesWithAndWithoutColour) {
    using namespace std::chrono;
    // The nanoseconds end in 789 to show that the time is cut to microseconds: the line has
    // .123456, where rounding would give .123457.
    const auto time =
        sys_days(year(2025) / March / 7) + hours(9) + minutes(15) + seconds(2) + nanoseconds(123456789);
    // Covers both kinds of field, one with quotes inside, and two nested spans of which the second
    // has no fields. The value "worker" shows up in neither expected line.
    Record r{Level::Warn,
             "quilmet_agent::server",
             "request failed",
             {{"error", "device not found"}, quoted("name", "MX \"3\""), {"n", 2}},
             "worker",
             {SpanView{"RPC", {{"rpc.trace_id", 7}, quoted("otel.kind", "server")}}, SpanView{"call", {}}},
             time};
    // Spans are joined by colons, and a span without fields gets no braces. The plain "error"
    // value appears as it is, spaces included, while the quoted one has its inner quotes escaped.
    EXPECT_EQ(format_line(r, false),
              "2025-03-07T09:15:02.123456Z  WARN RPC{rpc.trace_id=7 otel.kind=\"server\"}:call: "
              "quilmet_agent::server: request failed error=device not found name=\"MX \\\"3\\\"\" n=2\n");
    // The same text with escape codes: dim for time, target and separators, bold for span names
    // and braces, italic for field names. Each styled piece is reset before the next one starts.
    EXPECT_EQ(format_line(r, true),
              "\x1b[2m2025-03-07T09:15:02.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
              "\x1b[1mRPC{\x1b[0m\x1b[3mrpc.trace_id\x1b[0m\x1b[2m=\x1b[0m7 "
              "\x1b[3motel.kind\x1b[0m\x1b[2m=\x1b[0m\"server\"\x1b[1m}\x1b[0m\x1b[2m:\x1b[0m"
              "\x1b[1mcall\x1b[0m\x1b[2m:\x1b[0m "
              "\x1b[2mquilmet_agent::server:\x1b[0m request failed "
              "\x1b[3merror\x1b[0m\x1b[2m=\x1b[0mdevice not found "
              "\x1b[3mname\x1b[0m\x1b[2m=\x1b[0m\"MX \\\"3\\\"\" "
              "\x1b[3mn\x1b[0m\x1b[2m=\x1b[0m2\n");
    // Each text is the five-byte colour code followed by the level name, padded on the left to
    // five characters.
    const std::pair<Level, const char*> levels[] = {{Level::Error, "\x1b[31mERROR"},
                                                    {Level::Info, "\x1b[32m INFO"},
                                                    {Level::Debug, "\x1b[34mDEBUG"},
                                                    {Level::Trace, "\x1b[35mTRACE"}};
    for (const auto& [level, shown] : levels) {
        Record plain{level, "t", "m", {}, "", {}, time};
        // substr(28) skips the 27-character timestamp and the space after it; substr(5) drops the
        // colour code from the expected text.
        EXPECT_EQ(format_line(plain, false).substr(28), std::string(shown).substr(5) + " t: m\n");
        EXPECT_NE(format_line(plain, true).find(std::string(shown) + "\x1b[0m "), std::string::npos) << shown;
    }
}

TEST(Log, CaptureSeesFieldsAndThreadAndRespectsFilter) {
    // The more specific "quiet=error" overrides info for that target, so the warning below must
    // not be captured.
    testing::LogCapture capture("info,quiet=error");
    info("quilmet_core::single_instance", "single-instance lock acquired",
         {{"path", "/x/agent.lock"}, {"n", 3}});
    warn("quiet", "dropped");
    auto found = capture.find("single-instance lock acquired", "quilmet_core::single_instance");
    // ASSERT rather than EXPECT, because the lines below index into the result.
    ASSERT_EQ(found.size(), 1u);
    ASSERT_NE(found[0].field("path"), nullptr);
    EXPECT_EQ(*found[0].field("path"), "/x/agent.lock");
    // Field values are compared as text: the number 3 was stored as "3".
    EXPECT_EQ(*found[0].field("n"), "3");
    EXPECT_EQ(found[0].field("missing"), nullptr);
    EXPECT_FALSE(capture.contains("dropped"));
    // render() gives the line without its timestamp and without a line feed.
    EXPECT_EQ(render(found[0]),
              " INFO quilmet_core::single_instance: single-instance lock acquired path=/x/agent.lock n=3");
}

TEST(LogRender, FieldsAreDisplayedUnlessQuoted) {
    Record r{Level::Warn, "t", "m", {{"error", "no such file"}, {"n", 7}, {"flag", true}}, "", {}, {}};
    // Unquoted text is not escaped or wrapped, even with spaces in it; numbers and flags are shown
    // the same way.
    EXPECT_EQ(render(r), " WARN t: m error=no such file n=7 flag=true");

    const std::pair<const char*, const char*> cases[] = {
        {"plain", R"("plain")"},
        {"a \"b\" c", R"("a \"b\" c")"},
        {"back\\slash", R"("back\\slash")"},
        {"line\nfeed\r\t", R"("line\nfeed\r\t")"},
        {"bell\x07", R"("bell\u{7}")"},
        {"\xc2\x85next", R"("\u{85}next")"},
        {"café", R"("café")"},
    };
    for (const auto& [text, shown] : cases) {
        Record q{Level::Info, "t", "m", {quoted("name", text)}, "", {}, {}};
        EXPECT_EQ(render(q), fmt::format(" INFO t: m name={}", shown)) << text;
    }
    // A record without a message starts its fields right after the target.
    Record bare{Level::Error, "t", "", {{"a", 1}}, "", {}, {}};
    // Having no message must not leave a second space between target and fields.
    EXPECT_EQ(render(bare), "ERROR t: a=1");
}

TEST(LogSpan, RecordsCarryTheirSpansOutermostFirst) {
    testing::LogCapture capture("info");
    Span rpc(Level::Info, "quilmet_agent::server", "RPC",
             {{"rpc.trace_id", 42}, quoted("otel.kind", "server")});
    Span inner = rpc.child(Level::Info, "quilmet_agent::server", "call");
    // A copy refers to the same span, so what is recorded through it shows up under rpc and its
    // child.
    Span copy = rpc;
    copy.record(quoted("otel.name", "status"));  // seen through every copy, in later records
    copy.record({"rpc.trace_id", 43});           // replaces, in place
    // Logged after the two record() calls, so it carries 43 instead of 42, with the new field
    // added at the end.
    info(inner, "quilmet_agent::server", "BeginRequest", {{"n", 1}});
    info("quilmet_agent::server", "outside");

    auto found = capture.find("BeginRequest");
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(found[0].spans.size(), 2u);
    EXPECT_EQ(found[0].spans[0].name, "RPC");
    EXPECT_EQ(*found[0].spans[0].field("otel.name"), "status");
    ASSERT_NE(found[0].span("RPC"), nullptr);
    EXPECT_EQ(found[0].span("missing"), nullptr);
    // The replaced field kept its first position, and the child span follows its parent after a
    // colon.
    EXPECT_EQ(
        render(found[0]),
        R"( INFO RPC{rpc.trace_id=43 otel.kind="server" otel.name="status"}:call: quilmet_agent::server: )"
        "BeginRequest n=1");
    // Spans are attached through the span handed to the call. Without one the record has none,
    // although rpc and inner are still alive.
    EXPECT_TRUE(capture.find("outside")[0].spans.empty());
}

TEST(LogSpan, FieldsRecordedOnOneThreadShowInRecordsOfAnother) {
    testing::LogCapture capture("info");
    Span span(Level::Info, "a", "RPC", {{"n", 0}});
    // The thread owns its own copy of the span, which still shares the recorded fields with the
    // original.
    std::thread recorder([span]() mutable {
        for (int i = 1; i <= 200; ++i) span.record({"n", i});
    });
    // These records overlap with the writes above, so the value of n they carry depends on timing
    // and only their number is checked.
    for (int i = 0; i < 200; ++i) info(span, "a", "tick");
    // The join puts all 200 writes before the last record, which makes its value certain.
    recorder.join();
    info(span, "a", "last");
    EXPECT_EQ(capture.count("tick"), 200u);
    EXPECT_EQ(*capture.find("last")[0].span("RPC")->field("n"), "200");
}

TEST(LogSpan, DisabledSpansAreLeftOutButTheirRecordsStillLog) {
    testing::LogCapture capture("info");
    // A default span stands for no span at all: it tests false and can still be passed to a log
    // call.
    Span none;
    EXPECT_FALSE(none);
    EXPECT_FALSE(none.is_enabled());
    Span outer(Level::Info, "a", "outer");
    Span quiet = outer.child(Level::Debug, "a", "quiet", {{"x", 1}});
    // The debug span is below the filter's info level, so it is disabled. It still tests true
    // because it exists and keeps its place under outer.
    EXPECT_TRUE(quiet);
    EXPECT_FALSE(quiet.is_enabled());
    // Recording into a disabled span has to be harmless; the field shows up nowhere.
    quiet.record({"y", 2});
    // A child of the disabled span is still linked to the enabled one above it, so the line reads
    // outer:innermost with the middle one skipped.
    Span innermost = quiet.child(Level::Info, "a", "innermost");
    info(innermost, "a", "deep");
    info(none, "a", "plain");
    ASSERT_EQ(capture.count("deep"), 1u);
    EXPECT_EQ(render(capture.find("deep")[0]), " INFO outer:innermost: a: deep");
    EXPECT_EQ(render(capture.find("plain")[0]), " INFO a: plain");
}

}  // namespace
}  // namespace quilmet::log
