/*
 * Checks how wall-clock time points become UTC text: RFC 3339 with a chosen number of fraction
 * digits or with nanoseconds only where needed, the bare date, and the next midnight. Fractions
 * are cut, not rounded, and stay positive before 1970.
 */
#include "quilmet/runtime/utc_time.hpp"

#include <gtest/gtest.h>

namespace quilmet::runtime {
namespace {

using namespace std::chrono;

// 2025-03-07T09:15:02.123456789Z
const system_clock::time_point kStamp =
    sys_days(year(2025) / March / 7) + hours(9) + minutes(15) + seconds(2) + nanoseconds(123456789);

TEST(UtcTime, Rfc3339CutsTheFractionToTheDigitsAsked) {
    // Digit counts outside 0 to 9 are clamped: 12 gives nine digits and -1 gives none.
    const std::pair<int, const char*> cases[] = {
        {6, "2025-03-07T09:15:02.123456Z"},     {0, "2025-03-07T09:15:02Z"},
        {3, "2025-03-07T09:15:02.123Z"},        {9, "2025-03-07T09:15:02.123456789Z"},
        {12, "2025-03-07T09:15:02.123456789Z"}, {-1, "2025-03-07T09:15:02Z"},
    };
    for (const auto& [digits, text] : cases) EXPECT_EQ(rfc3339_utc(kStamp, digits), text) << digits;
    EXPECT_EQ(rfc3339_utc(sys_days(year(2025) / March / 7) + microseconds(5), 6),
              "2025-03-07T00:00:00.000005Z");
    // Before the epoch the date and the fraction still count forward within the day.
    EXPECT_EQ(rfc3339_utc(system_clock::time_point{} - microseconds(1), 6), "1969-12-31T23:59:59.999999Z");
}

TEST(UtcTime, Rfc3339NanosOnlyWhenTheFractionIsNotZero) {
    const auto second = sys_days(year(2026) / January / 1) + hours(0);
    EXPECT_EQ(rfc3339_utc(second, nanos_unless_whole), "2026-01-01T00:00:00Z");
    // Once there is a fraction, all nine digits are written, trailing zeros too.
    EXPECT_EQ(rfc3339_utc(second + milliseconds(50), nanos_unless_whole), "2026-01-01T00:00:00.050000000Z");
    EXPECT_EQ(rfc3339_utc(second - nanoseconds(1), nanos_unless_whole), "2025-12-31T23:59:59.999999999Z");
    // The ends of the nanosecond wall clock.
    EXPECT_EQ(rfc3339_utc(system_clock::time_point::max(), nanos_unless_whole),
              "2262-04-11T23:47:16.854775807Z");
    // The minimum is -9223372036.854775808 s. Rounding down to the second -9223372037 leaves the
    // fraction .145224192; rounding towards zero would leave a negative one.
    EXPECT_EQ(rfc3339_utc(system_clock::time_point::min(), nanos_unless_whole),
              "1677-09-21T00:12:43.145224192Z");
}

TEST(UtcTime, DateAndNextMidnight) {
    EXPECT_EQ(utc_date(kStamp), "2025-03-07");
    EXPECT_EQ(next_utc_midnight(kStamp), sys_days(year(2025) / March / 8));
    const auto midnight = sys_days(year(2024) / December / 31) + days(1);
    EXPECT_EQ(utc_date(midnight), "2025-01-01");
    // The next midnight is strictly later, so a time exactly at midnight gets the following day's.
    EXPECT_EQ(next_utc_midnight(midnight), midnight + days(1));
    EXPECT_EQ(utc_date(midnight - nanoseconds(1)), "2024-12-31");
}

}  // namespace
}  // namespace quilmet::runtime
