/*
 * Checks a Result that holds either a value or an error: reading both sides, mapping, chaining and
 * early return through a macro. Three small helpers serve as fallible steps, and doubled_even
 * joins the other two, passing on whichever error comes first.
 */
#include "quilmet/runtime/result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quilmet {
namespace {

Result<int, std::string> parse_digit(char c) {
    if (c < '0' || c > '9') return err(std::string("not a digit"));
    return c - '0';
}

Result<void, std::string> check_even(int n) {
    if (n % 2 != 0) return err(std::string("odd"));
    return ok;
}

Result<int, std::string> doubled_even(char c) {
    auto n = parse_digit(c);
    if (!n) return err(std::move(n).error());
    // An odd digit leaves the function here with the error from check_even: for '3' the caller
    // gets odd and nothing is doubled.
    QUILMET_TRY_VOID(check_even(*n));
    return *n * 2;
}

TEST(Result, ValueErrorAndChaining) {
    EXPECT_EQ(*parse_digit('7'), 7);
    EXPECT_EQ(parse_digit('x').error(), "not a digit");
    EXPECT_EQ(parse_digit('4').map([](int v) { return v + 1; }).value(), 5);
    EXPECT_EQ(parse_digit('x').map_error([](std::string e) { return e.size(); }).error(), 11u);
    auto chained = parse_digit('3').and_then([](int v) -> Result<int, std::string> {
        if (v > 2) return err(std::string("too big"));
        return v;
    });
    EXPECT_EQ(chained.error(), "too big");
    EXPECT_EQ(parse_digit('x').value_or(-1), -1);
    EXPECT_EQ(doubled_even('4').value(), 8);
    EXPECT_EQ(doubled_even('3').error(), "odd");
    EXPECT_EQ(doubled_even('z').error(), "not a digit");
}

TEST(Result, SameValueAndErrorTypesStayDistinct) {
    Result<std::string, std::string> good(std::string("v"));
    // Only err() marks a string as the error when both types are std::string.
    Result<std::string, std::string> bad = err(std::string("e"));
    EXPECT_TRUE(good.is_ok());
    EXPECT_TRUE(bad.is_err());
    EXPECT_EQ(bad.error(), "e");
    EXPECT_FALSE(good == bad);
}

}  // namespace
}  // namespace quilmet
