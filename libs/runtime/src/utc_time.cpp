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
    const auto ns = time_point_cast<nanoseconds>(time);
    const auto day = floor<days>(ns);
    const hh_mm_ss<nanoseconds> clock_time(ns - day);
    std::string out =
        fmt::format("{}T{:02}:{:02}:{:02}", date_text(year_month_day(day)), clock_time.hours().count(),
                    clock_time.minutes().count(), clock_time.seconds().count());
    const int digits = std::clamp(fractional_digits, 0, 9);
    if (digits > 0) {
        auto fraction = clock_time.subseconds().count();
        for (int i = digits; i < 9; ++i) fraction /= 10;
        fmt::format_to(std::back_inserter(out), ".{:0{}}", fraction, digits);
    }
    out += 'Z';
    return out;
}

std::string utc_date(system_clock::time_point time) {
    return date_text(year_month_day(floor<days>(time)));
}

system_clock::time_point next_utc_midnight(system_clock::time_point time) {
    return floor<days>(time) + days(1);
}

}  // namespace quilmet::runtime
