#pragma once
// A scan of TOML text for nesting deeper than any real file needs, run before the text reaches
// the TOML parser. The parser recurses once per level of dotted keys, table headers, inline
// tables and arrays, so a few kilobytes of "a.a.a..." or "[[[[..." overflow a small thread stack
// and end the process; the scan refuses such text instead.
//
// Depth counts the levels of the tree the text builds: each segment of a table header (one more
// for an array of tables), each segment of a dotted key, each inline table and each array. The
// scan knows strings, quoted keys and comments, and is lenient with text that is not TOML: the
// parser reports those errors itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quilmet::runtime {

inline constexpr std::size_t MAX_TOML_NESTING = 128;

// Where the scan stopped: 1-based line and column (columns count characters, as the TOML reader
// counts them) and the message.
struct TomlNestingExcess {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::string message;
};

// "keys and values nested more than 128 levels deep" at the first place past the limit.
std::optional<TomlNestingExcess> find_toml_nesting_excess(std::string_view text,
                                                          std::size_t limit = MAX_TOML_NESTING);

}  // namespace quilmet::runtime
