#pragma once
// UTC renderings of wall-clock times: RFC 3339 stamps for log lines and wire deadlines, the date
// that names a daily file, and the next midnight that replaces it.

#include <chrono>
#include <string>

namespace quilmet::runtime {

// "2025-03-07T09:15:02.123456Z" for 6 digits; 0 digits leaves out the dot. The fraction is cut,
// never rounded, so a stamp never names a later instant. Digits past 9 are clamped to 9.
std::string rfc3339_utc(std::chrono::system_clock::time_point time, int fractional_digits);

// The digit count of wire deadlines: nine fractional digits, or none for a whole second.
struct NanosUnlessWhole {};
inline constexpr NanosUnlessWhole nanos_unless_whole{};

// "2025-03-07T09:15:02.120000000Z", or "2025-03-07T09:15:02Z" when the fraction is zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point time, NanosUnlessWhole);

// "2025-03-07": the UTC date of `time`.
std::string utc_date(std::chrono::system_clock::time_point time);

// The first 00:00 UTC after `time` (a time at midnight gives the next one).
std::chrono::system_clock::time_point next_utc_midnight(std::chrono::system_clock::time_point time);

}  // namespace quilmet::runtime
