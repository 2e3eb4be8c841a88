/*
 * Walks TOML text once and reports the first place where keys and values nest deeper than a limit,
 * without building a document or checking the syntax. step handles what starts at i_ and then adds
 * one, so the helpers that skip strings, comments and table headers normally leave i_ on the last
 * byte they used. Depth adds up from the current header or innermost open container and the
 * segments of the key being read.
 */
#include "quilmet/runtime/toml_nesting.hpp"

#include <fmt/format.h>

#include <vector>

namespace quilmet::runtime {

namespace {

class Scan {
  public:
    Scan(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

    std::optional<TomlNestingExcess> run() {
        while (i_ < text_.size() && !excess_) step();
        return std::move(excess_);
    }

  private:
    struct Container {
        bool table = false;  // an inline table; else an array
        std::size_t depth = 0;
    };

    // The depth below which the current key's segments count.
    std::size_t key_base() const { return open_.empty() ? header_ : open_.back().depth; }

    // Records the first place where `depth` passes the limit.
    bool too_deep(std::size_t depth) {
        if (depth <= limit_) return false;
        // Columns count from 1 in characters: UTF-8 continuation bytes are passed over, so a
        // two-byte letter before i_ adds one, not two.
        std::uint32_t column = 1;
        for (std::size_t k = line_start_; k < i_; ++k)
            if ((static_cast<unsigned char>(text_[k]) & 0xC0) != 0x80) ++column;
        excess_ = TomlNestingExcess{line_, column,
                                    fmt::format("keys and values nested more than {} levels deep", limit_)};
        return true;
    }

    void newline() {
        ++line_;
        line_start_ = i_ + 1;
        // A value outside any bracket ends with its line.
        if (open_.empty()) start_key();
    }

    void start_key() {
        expect_key_ = true;
        segments_ = 0;
    }

    // Runs again for further bytes of a bare key, so it only moves the count from 0 to 1. Dots add
    // the rest: a.b ends with 2.
    void key_segment() {
        if (segments_ == 0) segments_ = 1;
    }

    // Skips a string starting at i_, single-line or multi-line; leaves i_ on its last byte.
    void skip_string() {
        const char quote = text_[i_];
        const std::string_view closing = quote == '"' ? "\"\"\"" : "'''";
        // An empty string has two quotes, not three, so it stays single-line and closes at its
        // second quote.
        const bool multi = text_.substr(i_, 3) == closing;
        i_ += multi ? 3 : 1;
        while (i_ < text_.size()) {
            const char c = text_[i_];
            if (c == '\\' && quote == '"') {
                if (i_ + 1 < text_.size() && text_[i_ + 1] == '\n') {
                    ++i_;
                    newline_in_string();
                }
                i_ += 2;
                continue;
            }
            if (c == '\n') {
                if (!multi) {
                    --i_;  // the line's end is handled by the main loop
                    return;
                }
                newline_in_string();
            } else if (c == quote && (!multi || text_.substr(i_, 3) == closing)) {
                if (multi) {
                    // Up to two quotes may stand right before the closing three.
                    std::size_t end = i_ + 3;
                    while (end < text_.size() && text_[end] == quote && end < i_ + 5) ++end;
                    i_ = end - 1;
                }
                return;
            }
            ++i_;
        }
    }

    void newline_in_string() {
        ++line_;
        line_start_ = i_ + 1;
    }

    void skip_comment() {
        while (i_ + 1 < text_.size() && text_[i_ + 1] != '\n') ++i_;
    }

    // A table header at i_ ("[" or "[["); leaves i_ on its last "]" or before the line's end.
    void header() {
        const bool array = text_.substr(i_, 2) == "[[";
        i_ += array ? 2 : 1;
        std::size_t segments = 1;
        while (i_ < text_.size() && text_[i_] != '\n' && text_[i_] != ']') {
            const char c = text_[i_];
            if (c == '"' || c == '\'') {
                skip_string();
            } else if (c == '.') {
                if (too_deep(++segments + (array ? 1 : 0))) return;
            } else if (c == '#') {
                skip_comment();
                break;
            }
            ++i_;
        }
        // [[a.b]] has 2 segments plus 1 for the array that holds its tables, so the keys below it
        // count from a base of 3.
        header_ = segments + (array ? 1 : 0);
        if (too_deep(header_)) return;
        if (i_ < text_.size() && text_[i_] == ']' && array && i_ + 1 < text_.size() && text_[i_ + 1] == ']') ++i_;
        // step adds one to i_ afterwards, so stepping back lets the main loop see the line's end
        // and count it.
        if (i_ < text_.size() && text_[i_] == '\n') --i_;
    }

    void open(bool table, std::size_t depth) {
        if (too_deep(depth)) return;
        open_.push_back(Container{table, depth});
        if (table) {
            start_key();
        } else {
            // Inside an array, dots belong to no key: 1.5 must not add a segment. A nested value
            // sits one level below the array.
            expect_key_ = false;
            value_depth_ = depth + 1;
        }
    }

    void close() {
        if (!open_.empty()) open_.pop_back();
        // The closed container was itself a value, so what follows is no key until a comma or a
        // line's end starts one.
        expect_key_ = false;
        // The closed container may have changed value_depth_, so the depth for the outer array's
        // next element is restored.
        if (!open_.empty() && !open_.back().table) value_depth_ = open_.back().depth + 1;
    }

    void step() {
        const char c = text_[i_];
        switch (c) {
            case '\n': newline(); break;
            case ' ':
            case '\t':
            case '\r': break;
            case '#': skip_comment(); break;
            case '"':
            case '\'':
                if (expect_key_) key_segment();
                skip_string();
                break;
            case '[':
                // A bracket opens a header only where a statement may start; after an equal sign
                // or inside a container it opens an array.
                if (expect_key_ && open_.empty() && segments_ == 0) {
                    header();
                } else {
                    open(false, value_depth_);
                }
                break;
            case '{': open(true, value_depth_); break;
            case ']':
            case '}': close(); break;
            case ',':
                if (!open_.empty() && open_.back().table) {
                    start_key();
                } else if (!open_.empty()) {
                    value_depth_ = open_.back().depth + 1;
                }
                break;
            case '.':
                if (expect_key_) {
                    key_segment();
                    too_deep(key_base() + ++segments_);
                }
                break;
            case '=':
                if (expect_key_) {
                    key_segment();
                    expect_key_ = false;
                    // Under [a.b], the line c.d = [[1]] gives a value depth of 2 + 2 = 4: the
                    // outer array opens at 4 and the inner one at 5.
                    value_depth_ = key_base() + segments_;
                    too_deep(value_depth_);
                }
                break;
            default:
                if (expect_key_) key_segment();
                break;
        }
        ++i_;
    }

    std::string_view text_;
    std::size_t limit_;
    std::size_t i_ = 0;
    std::uint32_t line_ = 1;
    std::size_t line_start_ = 0;
    std::size_t header_ = 0;     // depth of the current table header
    bool expect_key_ = true;     // reading a key (or a header), not a value
    std::size_t segments_ = 0;   // segments of the key being read
    std::size_t value_depth_ = 1;  // depth of the next value
    std::vector<Container> open_;
    std::optional<TomlNestingExcess> excess_;
};

}  // namespace

std::optional<TomlNestingExcess> find_toml_nesting_excess(std::string_view text, std::size_t limit) {
    return Scan(text, limit).run();
}

}  // namespace quilmet::runtime
