#include "quilmet/runtime/toml_nesting.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quilmet::runtime {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

struct Case {
    std::string text;
    std::optional<std::uint32_t> line;  // where the scan stops; none when the text passes
    std::uint32_t column = 0;
};

// With a limit of 4 levels, so the cases stay readable.
TEST(TomlNesting, CountsEveryLevelOfTheTree) {
    const std::vector<Case> cases = {
        {"a.b.c.d = 1\n", std::nullopt},
        {"a.b.c.d.e = 1\n", 1, 8},
        {"x = 1\n[a.b.c]\ny = 2\n[a.b.c.d]\n", std::nullopt},
        {"[a.b.c.d]\ny = 2\n", 2, 3},
        {"x = 1\n[a.b.c.d.e]\n", 2, 9},
        // The header's depth is added to the keys under it, and an array of tables is one more.
        {"[a.b]\nc.d = 1\n", std::nullopt},
        {"[a.b]\nc.d.e = 1\n", 2, 4},
        {"[[a.b.c]]\nd = 1\n", 2, 3},
        {"[[a.b.c.d]]\n", 1, 8},
        // Inline tables and arrays, with the key segments inside them.
        {"a = [[[1]]]\n", std::nullopt},
        {"a = [[[[1]]]]\n", std::nullopt},
        {"a = [[[[[1]]]]]\n", 1, 9},
        {"a = { b = { c = { d = 1 } } }\n", std::nullopt},
        {"a = { b = { c = { d = { e = 1 } } } }\n", 1, 27},
        {"a = { b.c.d = 1 }\n", std::nullopt},
        {"a = { b.c.d.e = 1 }\n", 1, 12},
        {"a = [1, [2, [3]], { b = [4] }]\n", std::nullopt},
        {"a = [\n  [\n    [\n      [\n        [1]]]]]\n", 5, 9},
        // Closed brackets give their depth back.
        {"a = [[[1]]]\nb = [[[2]]]\nc = {x = [[3]]}\n", std::nullopt},
        // Dots and brackets inside strings, quoted keys and comments are not structure.
        {"a = \"[[[[[.....]]]]]\"\n", std::nullopt},
        {"a = '{{{{{'\n", std::nullopt},
        {"\"a.b.c.d.e\" = 1\n", std::nullopt},
        {"'a.b.c.d.e'.x = 1\n", std::nullopt},
        {"a = 1 # [[[[[ a.b.c.d.e\n", std::nullopt},
        {"[a] # .b.c.d.e\n", std::nullopt},
        {"[\"a.b.c.d.e\"]\n", std::nullopt},
        {"a = \"\"\"\n[[[[[\nb.c.d.e.f = 1\n\"\"\"\n", std::nullopt},
        {"a = '''x''''\nb = [[[[[1]]]]]\n", 2, 9},
        {"a = \"\\\"[[[[[\"\n", std::nullopt},
        // Floats and date-times carry dots in values only.
        {"a = 1.5\nb = 1979-05-27T07:32:00.999\n", std::nullopt},
        // The line count runs on through multi-line strings; columns count characters.
        {"a = \"\"\"\n\n\"\"\"\nb.c.d.e.f = 1\n", 4, 8},
        {"\"é\".b.c.d.e = 1\n", 1, 10},
    };
    for (const auto& c : cases) {
        auto excess = find_toml_nesting_excess(c.text, 4);
        if (!c.line) {
            EXPECT_FALSE(excess) << c.text;
            continue;
        }
        ASSERT_TRUE(excess) << c.text;
        EXPECT_EQ(excess->line, *c.line) << c.text;
        EXPECT_EQ(excess->column, c.column) << c.text;
        EXPECT_EQ(excess->message, "keys and values nested more than 4 levels deep");
    }
}

TEST(TomlNesting, DefaultLimitIsFarAboveRealFiles) {
    const std::string at_limit = repeat("a.", MAX_TOML_NESTING - 1) + "a = 1\n";
    EXPECT_FALSE(find_toml_nesting_excess(at_limit));
    EXPECT_FALSE(find_toml_nesting_excess("x = " + repeat("[", MAX_TOML_NESTING) + repeat("]", MAX_TOML_NESTING)));
    auto deep = find_toml_nesting_excess("schema_version = 7\n[" + repeat("a.", 4000) + "a]\n");
    ASSERT_TRUE(deep);
    EXPECT_EQ(deep->line, 2u);
    EXPECT_EQ(deep->message, "keys and values nested more than 128 levels deep");
}

}  // namespace
}  // namespace quilmet::runtime
