// The stand-in's call logs are bounded in bytes: an idle agent's memory must level off once its
// busiest areas have filled them, while a test still reads the newest calls in order.

#include "quilmet/platform/sim/call_log.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quilmet::platform::sim {
namespace {

std::size_t bytes_of(const std::vector<Call>& calls) {
    std::size_t bytes = 0;
    for (const auto& c : calls) bytes += record_bytes(c);
    return bytes;
}

TEST(CallLog, KeepsTheNewestCallsInOrderWithinItsBytes) {
    struct Case {
        const char* what;
        std::size_t args;  // bytes of arguments per call
    };
    const Case cases[] = {
        {"small calls", 0}, {"large calls", 1000}, {"calls of a tenth of the bound", kCallLogBytes / 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CallLog log;
        const std::size_t pushed = 4 * kCallLogBytes / (sizeof(Call) + c.args) + 10;
        for (std::size_t n = 0; n < pushed; ++n) {
            log.record(fmt::format("call{}", n), std::string(c.args, 'a'));
            ASSERT_LE(bytes_of(log.calls()), kCallLogBytes) << "after call " << n;
        }
        const auto calls = log.calls();
        ASSERT_FALSE(calls.empty());
        // Full: one more call would not fit.
        EXPECT_GT(bytes_of(calls) + record_bytes(calls.back()), kCallLogBytes);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            ASSERT_EQ(calls[i].name, fmt::format("call{}", pushed - calls.size() + i));
        }
        EXPECT_EQ(log.count(calls.back().name), 1U);
    }
}

TEST(CallLog, ACallLargerThanTheBoundIsKeptAloneUntilTheNext) {
    CallLog log;
    log.record("small");
    log.record("huge", std::string(2 * kCallLogBytes, 'x'));
    ASSERT_EQ(log.calls().size(), 1U);
    EXPECT_EQ(log.calls()[0].name, "huge");
    log.record("after");
    ASSERT_EQ(log.calls().size(), 1U);
    EXPECT_EQ(log.calls()[0].name, "after");
    log.clear();
    EXPECT_TRUE(log.calls().empty());
    log.record("again");
    EXPECT_EQ(log.count("again"), 1U);
}

}  // namespace
}  // namespace quilmet::platform::sim
