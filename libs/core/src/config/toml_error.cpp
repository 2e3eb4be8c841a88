/*
 * Builds configuration error messages and renders them for display. The factories fix the wording,
 * then callers add a position, enclosing keys and the document as the error passes outwards.
 * Rendering quotes the source line only when position and document are both present, and otherwise
 * names the key path. Long lines go through an excerpt step that moves the carets along with the
 * cut text.
 */
#include "quilmet/core/config/toml_error.hpp"

#include <algorithm>

namespace quilmet::core::config {

namespace {

// Continuation bytes are skipped, so the result is in characters, the unit used for columns and
// the excerpt limit.
std::size_t count_chars(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The byte offset where character `chars` (0-based) starts; the size when past the end.
std::size_t byte_offset(std::string_view text, std::size_t chars) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // Tested only at the first byte of a character, so the offset never splits a UTF-8
        // sequence.
        if (chars == 0) return i;
        --chars;
    }
    return text.size();
}

// Longest source line quoted whole; a longer one is cut to this many characters around the
// column, so a huge line cannot make a huge error (it goes to the log and into an RPC reply).
constexpr std::size_t kExcerptChars = 120;
constexpr std::string_view kEllipsis = "...";

struct Excerpt {
    std::string text;
    std::size_t caret_column = 1;  // 1-based, in `text`
    std::size_t carets = 1;
};

// Cuts a long line to a window around the column. With 300 characters, column 200 and 5 carets,
// the window covers characters 139 to 258, and the caret column is 199 - 139 + 1 + 3 = 64.
Excerpt excerpt_around(std::string_view content, std::size_t column, std::size_t carets) {
    const std::size_t chars = count_chars(content);
    if (chars <= kExcerptChars) return {std::string(content), column, carets};
    // Clamping to the length keeps a column beyond the line's end inside the window arithmetic.
    const std::size_t at = std::min(column > 0 ? column - 1 : 0, chars);  // 0-based; may be the line's end
    std::size_t first = at > kExcerptChars / 2 ? at - kExcerptChars / 2 : 0;
    // Near the end the window slides back to stay full: for column 300 of 300 it starts at 180
    // instead of 239. The subtraction can't wrap because short lines have already returned.
    first = std::min(first, chars - kExcerptChars);
    const std::size_t last = first + kExcerptChars;
    const std::size_t from = byte_offset(content, first);
    Excerpt out;
    if (first > 0) out.text = kEllipsis;
    out.text += content.substr(from, byte_offset(content, last) - from);
    if (last < chars) out.text += kEllipsis;
    // A leading ellipsis pushes the text right by its own length, so the caret moves with it.
    out.caret_column = at - first + 1 + (first > 0 ? kEllipsis.size() : 0);
    // The carets stop one place past the window at most, room for a mark at the line's end. The
    // upper bound is at least 1 because the position never exceeds the window's end.
    out.carets = std::clamp<std::size_t>(carets, 1, last + 1 - at);
    return out;
}

}  // namespace

// Expects at least one name; the two callers below handle an empty list with wording of their own.
std::string fmt_one_of(std::span<const std::string_view> names) {
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", names[i]);
    }
    return out;
}

TomlError TomlError::checked(std::string_view text, std::string_view type_name) {
    return TomlError(fmt::format("{} Expected valid {}", text, type_name));
}
TomlError TomlError::missing_field(std::string_view field) {
    return TomlError(fmt::format("missing field `{}`", field));
}
TomlError TomlError::unknown_field(std::string_view field, std::span<const std::string_view> expected) {
    if (expected.empty()) return TomlError(fmt::format("unknown field `{}`, there are no fields", field));
    return TomlError(fmt::format("unknown field `{}`, expected {}", field, fmt_one_of(expected)));
}
TomlError TomlError::duplicate_field(std::string_view field) {
    return TomlError(fmt::format("duplicate field `{}`", field));
}
TomlError TomlError::invalid_type(std::string_view unexpected, std::string_view expected) {
    return TomlError(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}
TomlError TomlError::invalid_value(std::string_view unexpected, std::string_view expected) {
    return TomlError(fmt::format("invalid value: {}, expected {}", unexpected, expected));
}
TomlError TomlError::invalid_length(std::size_t length, std::string_view expected) {
    return TomlError(fmt::format("invalid length {}, expected {}", length, expected));
}
TomlError TomlError::unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
    if (expected.empty()) return TomlError(fmt::format("unknown variant `{}`, there are no variants", variant));
    return TomlError(fmt::format("unknown variant `{}`, expected {}", variant, fmt_one_of(expected)));
}

// Keeps the position already set, so the innermost place survives later calls from outer readers.
TomlError& TomlError::set_position_if_none(const std::optional<Position>& position) {
    if (!position_) position_ = position;
    return *this;
}

// Outer keys arrive last and go in front, which leaves the path in order from the root.
TomlError& TomlError::add_key_front(std::string key) {
    keys_.insert(keys_.begin(), std::move(key));
    return *this;
}

TomlError& TomlError::attach_document(std::shared_ptr<const std::string> document) {
    document_ = std::move(document);
    return *this;
}

std::string TomlError::render() const {
    std::string out;
    bool context = false;
    if (position_ && document_) {
        context = true;
        const auto& p = *position_;
        std::string_view rest = *document_;
        for (std::uint32_t i = 1; i < p.line && !rest.empty(); ++i) {
            auto nl = rest.find('\n');
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
        std::string_view content = rest.substr(0, rest.find('\n'));
        const std::string line_num = fmt::format("{}", p.line);
        const std::string pad(line_num.size() + 1, ' ');
        std::size_t carets = 1;
        if (p.end_line == p.line && p.end_column > p.column) {
            carets = p.end_column - p.column;
        } else if (p.end_line > p.line) {
            std::size_t chars = count_chars(content);
            // A region ending on a later line is marked up to the end of this one, with at least
            // one caret.
            carets = chars + 1 > p.column ? chars + 1 - p.column : 1;
        }
        const Excerpt shown = excerpt_around(content, p.column, carets);
        // The heading gives the real column, while the carets below use the column within the
        // excerpt.
        out += fmt::format("TOML parse error at line {}, column {}\n", p.line, p.column);
        out += pad + "|\n";
        out += fmt::format("{} | {}\n", line_num, shown.text);
        // The extra space after the bar above is matched by counting the caret column from 1.
        out += pad + "|" + std::string(shown.caret_column, ' ') + std::string(shown.carets, '^') + "\n";
    }
    out += message_;
    out += '\n';
    if (!context && !keys_.empty()) {
        std::string path;
        for (const auto& k : keys_) {
            if (!path.empty()) path += '.';
            path += k;
        }
        out += fmt::format("in `{}`\n", path);
    }
    return out;
}

}  // namespace quilmet::core::config
