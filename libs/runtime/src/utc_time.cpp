/*
 * Formats clock times as UTC text and finds the next UTC midnight. Both rfc3339_utc forms end in
 * the same formatting code; the second only chooses between 0 and 9 fractional digits.
 */
#include "quilmet/runtime/utc_time.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quilmet::runtime {
namespace {

using namespace std::chrono;

std::string date_text(const year_month_day& ymd) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

}  // namespace

std::string rfc3339_utc(system_clock::time_point time, int fractional_digits) {
    // Split into whole seconds and the fraction first: days counted in nanoseconds would overflow
    // near the ends of the clock's range.
    const auto since = time_point_cast<nanoseconds>(time).time_since_epoch();
    auto secs = duration_cast<seconds>(since);
    auto fraction = since - secs;
    // duration_cast truncates towards zero, so times before 1970 need a borrow: -1.5 s splits into
    // -1 s and -0.5 s, then becomes -2 s and +0.5 s, which prints as 23:59:58.5 with one digit.
    if (fraction < nanoseconds::zero()) {
        fraction += seconds(1);
        secs -= seconds(1);
    }
    const sys_seconds stamp(secs);
    const auto day = floor<days>(stamp);
    const hh_mm_ss<seconds> clock_time(stamp - day);
    std::string out =
        fmt::format("{}T{:02}:{:02}:{:02}", date_text(year_month_day(day)), clock_time.hours().count(),
                    clock_time.minutes().count(), clock_time.seconds().count());
    const int digits = std::clamp(fractional_digits, 0, 9);
    if (digits > 0) {
        auto value = fraction.count();
        // Cuts digits off without rounding: 123456789 ns with 3 digits is divided six times and
        // gives 123.
        for (int i = digits; i < 9; ++i) value /= 10;
        fmt::format_to(std::back_inserter(out), ".{:0{}}", value, digits);
    }
    out += 'Z';
    return out;
}

std::string rfc3339_utc(system_clock::time_point time, NanosUnlessWhole) {
    const bool whole =
        time_point_cast<nanoseconds>(time).time_since_epoch() % seconds(1) == nanoseconds::zero();
    return rfc3339_utc(time, whole ? 0 : 9);
}

std::string utc_date(system_clock::time_point time) {
    return date_text(year_month_day(floor<days>(time)));
}

system_clock::time_point next_utc_midnight(system_clock::time_point time) {
    // The result is later than the input even at exact midnight, which gives the midnight one day
    // on.
    return floor<days>(time) + days(1);
}

}  // namespace quilmet::runtime
