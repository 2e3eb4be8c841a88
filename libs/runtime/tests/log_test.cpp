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
    info("quilmet_core::single_instance", "single-instance lock acquired", {{"path", "/x/agent.lock"}, {"n", 3}});
    warn("quiet", "dropped");
    auto found = capture.find("single-instance lock acquired", "quilmet_core::single_instance");
    ASSERT_EQ(found.size(), 1u);
    ASSERT_NE(found[0].field("path"), nullptr);
    EXPECT_EQ(*found[0].field("path"), "/x/agent.lock");
    EXPECT_EQ(*found[0].field("n"), "3");
    EXPECT_EQ(found[0].field("missing"), nullptr);
    EXPECT_FALSE(capture.contains("dropped"));
    EXPECT_EQ(render(found[0]), " INFO quilmet_core::single_instance: single-instance lock acquired path=/x/agent.lock n=3");
}

}  // namespace
}  // namespace quilmet::log
