#include "quilmet/runtime/log.hpp"

#include <gtest/gtest.h>

#include "quilmet/testing/log_capture.hpp"

namespace quilmet::log {
namespace {

struct FilterCase {
    const char* spec;
    Level level;
    const char* target;
    bool enabled;
};

TEST(LogFilter, Table) {
    const FilterCase cases[] = {
        {"info", Level::Info, "hidpp::channel", true},
        {"info", Level::Debug, "hidpp::channel", false},
        {"", Level::Info, "a", true},  // default is info
        {"debug", Level::Debug, "a", true},
        {"debug", Level::Trace, "a", false},
        {"info,hidpp::channel=trace", Level::Trace, "hidpp::channel", true},
        {"info,hidpp::channel=trace", Level::Trace, "hidpp::channel::pending", true},
        {"info,hidpp::channel=trace", Level::Trace, "hidpp::channelx", false},
        {"info,hidpp::channel=trace", Level::Trace, "hidpp", false},
        {"trace,hidpp=warn,hidpp::channel=debug", Level::Debug, "hidpp::channel::x", true},
        {"trace,hidpp=warn,hidpp::channel=debug", Level::Info, "hidpp::device", false},
        {"off", Level::Error, "a", false},
        {"quilmet_core", Level::Trace, "quilmet_core::single_instance", true},
        {"WARN", Level::Warn, "x", true},
        {"info,bad=loud", Level::Debug, "bad", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Filter::parse(c.spec).enabled(c.level, c.target), c.enabled)
            << c.spec << " " << level_name(c.level) << " " << c.target;
    }
}

TEST(Log, CaptureSeesFieldsAndThreadAndRespectsFilter) {
    testing::LogCapture capture("info,quiet=error");
    info("quilmet_core::single_instance", "single-instance lock acquired",
         {{"path", "/x/agent.lock"}, {"n", 3}});
    warn("quiet", "dropped");
    auto found = capture.find("single-instance lock acquired", "quilmet_core::single_instance");
    ASSERT_EQ(found.size(), 1u);
    ASSERT_NE(found[0].field("path"), nullptr);
    EXPECT_EQ(*found[0].field("path"), "/x/agent.lock");
    EXPECT_EQ(*found[0].field("n"), "3");
    EXPECT_EQ(found[0].field("missing"), nullptr);
    EXPECT_FALSE(capture.contains("dropped"));
    EXPECT_EQ(render(found[0]),
              " INFO quilmet_core::single_instance: single-instance lock acquired path=/x/agent.lock n=3");
}

TEST(LogRender, FieldsAreDisplayedUnlessQuoted) {
    Record r{Level::Warn, "t", "m", {{"error", "no such file"}, {"n", 7}, {"flag", true}}, "", {}, {}};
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
    EXPECT_EQ(render(bare), "ERROR t: a=1");
}

TEST(LogSpan, RecordsCarryTheirSpansOutermostFirst) {
    testing::LogCapture capture("info");
    Span rpc(Level::Info, "quilmet_agent::server", "RPC",
             {{"rpc.trace_id", 42}, quoted("otel.kind", "server")});
    Span inner = rpc.child(Level::Info, "quilmet_agent::server", "call");
    Span copy = rpc;
    copy.record(quoted("otel.name", "status"));  // seen through every copy, in later records
    copy.record({"rpc.trace_id", 43});           // replaces, in place
    info(inner, "quilmet_agent::server", "BeginRequest", {{"n", 1}});
    info("quilmet_agent::server", "outside");

    auto found = capture.find("BeginRequest");
    ASSERT_EQ(found.size(), 1u);
    ASSERT_EQ(found[0].spans.size(), 2u);
    EXPECT_EQ(found[0].spans[0].name, "RPC");
    EXPECT_EQ(*found[0].spans[0].field("otel.name"), "status");
    ASSERT_NE(found[0].span("RPC"), nullptr);
    EXPECT_EQ(found[0].span("missing"), nullptr);
    EXPECT_EQ(
        render(found[0]),
        R"( INFO RPC{rpc.trace_id=43 otel.kind="server" otel.name="status"}:call: quilmet_agent::server: )"
        "BeginRequest n=1");
    EXPECT_TRUE(capture.find("outside")[0].spans.empty());
}

TEST(LogSpan, DisabledSpansAreLeftOutButTheirRecordsStillLog) {
    testing::LogCapture capture("info");
    Span none;
    EXPECT_FALSE(none);
    EXPECT_FALSE(none.is_enabled());
    Span outer(Level::Info, "a", "outer");
    Span quiet = outer.child(Level::Debug, "a", "quiet", {{"x", 1}});
    EXPECT_TRUE(quiet);
    EXPECT_FALSE(quiet.is_enabled());
    quiet.record({"y", 2});
    Span innermost = quiet.child(Level::Info, "a", "innermost");
    info(innermost, "a", "deep");
    info(none, "a", "plain");
    ASSERT_EQ(capture.count("deep"), 1u);
    EXPECT_EQ(render(capture.find("deep")[0]), " INFO outer:innermost: a: deep");
    EXPECT_EQ(render(capture.find("plain")[0]), " INFO a: plain");
}

}  // namespace
}  // namespace quilmet::log
