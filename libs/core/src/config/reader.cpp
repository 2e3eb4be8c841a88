/*
 * Parses TOML text into a Document, wraps its nodes in Value objects and converts those to typed
 * results or positioned errors. parse_toml keeps the text and the table in shared storage, and
 * each Value made from a node only points into that table, so values must not outlive it. Readers
 * take a Value, check its kind and on a mismatch return a TomlError carrying the value's position.
 * Callers further out can add key names and the document text before render() turns the error into
 * a message.
 */
#include "quilmet/core/config/reader.hpp"

#include <algorithm>
#include <sstream>

#include "quilmet/core/debug_fmt.hpp"

namespace quilmet::core::config {

namespace {

// The single key under which entries() presents a date or time as a map.
constexpr std::string_view datetime_key = "$__toml_private_datetime";

std::optional<Position> position_of(const toml::source_region& region) {
    if (region.begin.line == 0) return std::nullopt;
    return Position{region.begin.line, region.begin.column, region.end.line, region.end.column};
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so a two-byte letter counts
// once. The caret arithmetic in render() compares this count with columns.
std::size_t count_chars(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Floats as the reference reader prints them: never in exponent form, always with a decimal point.
std::string float_text(double v) {
    // NaN is the one value unequal to itself. It and the infinities leave early, or the last step
    // would append ".0" to their names.
    if (v != v) return "NaN";
    if (v == std::numeric_limits<double>::infinity()) return "inf";
    if (v == -std::numeric_limits<double>::infinity()) return "-inf";
    // The shortest text that reads back as the same double; very large or small values come out
    // with an exponent, which the block below expands.
    std::string s = fmt::format("{}", v);
    auto e = s.find('e');
    if (e != std::string::npos) {
        bool negative = s[0] == '-';
        // The sign is set aside so that the point is counted in digits only, and it is put back at
        // the end.
        std::string mantissa = s.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
        int exponent = std::stoi(s.substr(e + 1));
        std::string digits;
        int point = 0;  // digits before the decimal point in the mantissa
        for (char c : mantissa) {
            if (c == '.') {
                point = static_cast<int>(digits.size());
                continue;
            }
            digits += c;
        }
        // Without a point in the mantissa, as in 1e+20, all its digits stand before the point.
        if (mantissa.find('.') == std::string::npos) point = static_cast<int>(digits.size());
        // Moves the point by the exponent. For 1.5e-07 the digits are "15" and the point goes from
        // 1 to -6, so six zeros follow "0." and the result is 0.00000015.
        point += exponent;
        std::string out;
        if (point <= 0) {
            out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        } else if (point >= static_cast<int>(digits.size())) {
            // The point lies at or past the last digit, so zeros fill the gap: 1e+20 has one digit
            // and its point at 21, which adds twenty zeros.
            out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
        } else {
            out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
        }
        s = (negative ? "-" : "") + out;
    }
    // Whole numbers get a fraction so they can't be mistaken for integers: 100 becomes "100.0".
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace

// One name stands alone, two are joined with "or", and longer lists follow "one of". The callers
// here handle an empty list themselves, as it would leave the phrase without names.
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

// The first position set wins. The innermost reader sets it first, so outer readers can call this
// on the way out without replacing the more precise place.
TomlError& TomlError::set_position_if_none(const std::optional<Position>& position) {
    if (!position_) position_ = position;
    return *this;
}

// Keys are put in front because an error travels from the inner value outwards: adding "b" and
// then "a" gives the path a.b.
TomlError& TomlError::add_key_front(std::string key) {
    keys_.insert(keys_.begin(), std::move(key));
    return *this;
}

// Shares ownership of the text, so the error can still be rendered after the Document is gone.
TomlError& TomlError::attach_document(std::shared_ptr<const std::string> document) {
    document_ = std::move(document);
    return *this;
}

// With both a position and a document the message follows a quoted source line with carets;
// otherwise it is followed by the key path, if there is one.
std::string TomlError::render() const {
    std::string out;
    bool context = false;
    if (position_ && document_) {
        context = true;
        const auto& p = *position_;
        std::string_view rest = *document_;
        // Skips line - 1 newlines. A line number past the end leaves an empty rest, and the quoted
        // line is then empty.
        for (std::uint32_t i = 1; i < p.line && !rest.empty(); ++i) {
            auto nl = rest.find('\n');
            rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        }
        std::string_view content = rest.substr(0, rest.find('\n'));
        const std::string line_num = fmt::format("{}", p.line);
        const std::string pad(line_num.size() + 1, ' ');
        std::size_t carets = 1;
        if (p.end_line == p.line && p.end_column > p.column) {
            // The end column is exclusive: a region from column 5 to 9 gets four carets.
            carets = p.end_column - p.column;
        } else if (p.end_line > p.line) {
            std::size_t chars = count_chars(content);
            // A region that runs on to later lines is marked to the end of its first line: ten
            // characters from column 4 give 11 - 4 = 7 carets. A start past the text still gets
            // one.
            carets = chars + 1 > p.column ? chars + 1 - p.column : 1;
        }
        out += fmt::format("TOML parse error at line {}, column {}\n", p.line, p.column);
        out += pad + "|\n";
        out += fmt::format("{} | {}\n", line_num, content);
        // The first of these spaces matches the one after the bar in the line above, so column 1
        // falls under the first character.
        out += pad + "|" + std::string(p.column, ' ') + std::string(carets, '^') + "\n";
    }
    out += message_;
    out += '\n';
    // The key path stands in for the excerpt and is left out when the source line has been quoted.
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

// Keeps a pointer to the node without owning it. The date, time and date-time nodes all fall to
// the default and share one kind.
Value::Value(const toml::node& node) : node_(&node), position_(position_of(node.source())) {
    switch (node.type()) {
        case toml::node_type::table:
            kind_ = node.as_table()->is_inline() ? ValueKind::InlineTable : ValueKind::Table;
            break;
        case toml::node_type::array: kind_ = ValueKind::Array; break;
        case toml::node_type::string: kind_ = ValueKind::String; break;
        case toml::node_type::integer: kind_ = ValueKind::Integer; break;
        case toml::node_type::floating_point: kind_ = ValueKind::Float; break;
        case toml::node_type::boolean: kind_ = ValueKind::Boolean; break;
        default: kind_ = ValueKind::Datetime; break;
    }
}

Value Value::root(const toml::table& table) {
    Value v(table);
    // The root keeps no position, so an error raised on the whole table carries no place unless
    // one is set later.
    v.position_.reset();
    return v;
}

// Makes a string value with no node behind it, used for the text of a datetime. as_string() looks
// at this text before the node, and the other accessors find nothing.
Value Value::text(std::string text, std::optional<Position> position) {
    Value v;
    v.kind_ = ValueKind::String;
    v.position_ = position;
    v.synthetic_text_ = std::move(text);
    return v;
}

bool Value::is_table_like() const {
    // A datetime counts because entries() shows it as a map with one key.
    return kind_ == ValueKind::Table || kind_ == ValueKind::InlineTable || kind_ == ValueKind::Datetime;
}

std::optional<std::string_view> Value::as_string() const {
    if (synthetic_text_) return std::string_view(*synthetic_text_);
    if (node_ && node_->is_string()) return std::string_view(node_->as_string()->get());
    return std::nullopt;
}

std::optional<std::int64_t> Value::as_integer() const {
    if (node_ && node_->is_integer()) return node_->as_integer()->get();
    return std::nullopt;
}

std::optional<double> Value::as_float() const {
    if (node_ && node_->is_floating_point()) return node_->as_floating_point()->get();
    return std::nullopt;
}

std::optional<bool> Value::as_bool() const {
    if (node_ && node_->is_boolean()) return node_->as_boolean()->get();
    return std::nullopt;
}

// Lists the members in file order. Values without a node, and kinds other than tables and
// datetimes, give an empty list, so callers that must tell those from an empty table check kind()
// first.
std::vector<Entry> Value::entries() const {
    std::vector<Entry> out;
    if (!node_) return out;
    if (kind_ == ValueKind::Datetime) {
        std::ostringstream text;
        if (auto* dt = node_->as_date_time()) text << dt->get();
        else if (auto* d = node_->as_date()) text << d->get();
        else if (auto* t = node_->as_time()) text << t->get();
        // The key and its text both take the position of the datetime, as neither exists in the
        // source by itself.
        out.push_back(Entry{std::string(datetime_key), position_,
                            std::make_shared<const Value>(Value::text(text.str(), position_))});
        return out;
    }
    const auto* table = node_->as_table();
    if (!table) return out;
    struct Item {
        toml::source_position at;
        Entry entry;
    };
    std::vector<Item> items;
    for (const auto& [key, node] : *table) {
        // A key without a source position is sorted by where its value starts.
        auto at = key.source().begin.line ? key.source().begin : node.source().begin;
        items.push_back(Item{at, Entry{std::string(key.str()), position_of(key.source()),
                                       std::make_shared<const Value>(node)}});
    }
    // Tables keep their keys sorted; the reader wants them as they stand in the file.
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return a.at.line != b.at.line ? a.at.line < b.at.line : a.at.column < b.at.column;
    });
    out.reserve(items.size());
    for (auto& item : items) out.push_back(std::move(item.entry));
    return out;
}

// Anything but an array gives an empty list. The elements point into the same table as this value.
std::vector<Value> Value::elements() const {
    std::vector<Value> out;
    if (!node_ || kind_ != ValueKind::Array) return out;
    for (const auto& e : *node_->as_array()) out.emplace_back(e);
    return out;
}

// Describes the value for the "invalid type" messages. The accessors are dereferenced unchecked
// because the kind already settles which one holds a value; tables and datetimes both read as
// "map".
std::string Value::unexpected() const {
    switch (kind_) {
        case ValueKind::String: return fmt::format("string {}", debug_quote(*as_string()));
        case ValueKind::Integer: return fmt::format("integer `{}`", *as_integer());
        case ValueKind::Float: return fmt::format("floating point `{}`", float_text(*as_float()));
        case ValueKind::Boolean: return fmt::format("boolean `{}`", *as_bool() ? "true" : "false");
        case ValueKind::Array: return "sequence";
        default: return "map";
    }
}

std::string_view Value::type_name() const {
    switch (kind_) {
        case ValueKind::String: return "string";
        case ValueKind::Integer: return "integer";
        case ValueKind::Float: return "float";
        case ValueKind::Boolean: return "boolean";
        case ValueKind::Table: return "table";
        case ValueKind::InlineTable: return "inline table";
        case ValueKind::Datetime: return "datetime";
        case ValueKind::Array: {
            const auto* array = node_->as_array();
            // The name "array of tables" needs at least one element and no inline tables among
            // them; an empty array is a plain "array".
            bool tables = !array->empty() && std::all_of(array->begin(), array->end(), [](const toml::node& n) {
                return n.is_table() && !n.as_table()->is_inline();
            });
            return tables ? "array of tables" : "array";
        }
    }
    return "value";
}

ReadResult<bool> read_bool(const Value& value) {
    if (auto v = value.as_bool()) return *v;
    return err(TomlError::invalid_type(value.unexpected(), "a boolean").set_position_if_none(value.position()));
}

ReadResult<std::string> read_string(const Value& value) {
    if (auto v = value.as_string()) return std::string(*v);
    return err(TomlError::invalid_type(value.unexpected(), "a string").set_position_if_none(value.position()));
}

ReadResult<std::int64_t> read_i64(const Value& value) { return read_integer<std::int64_t>(value); }

// Accepts two spellings of a variant: a bare string, which has no payload, or a table with exactly
// one key, where the key names the variant and its value is the payload. A datetime is refused
// here although it is table-like.
ReadResult<VariantAccess> read_variant(const Value& value) {
    if (auto word = value.as_string()) return VariantAccess{std::string(*word), value.position(), nullptr};
    if (value.kind() == ValueKind::Table || value.kind() == ValueKind::InlineTable) {
        auto entries = value.entries();
        if (entries.empty())
            return err(TomlError::custom("wanted exactly 1 element, found 0 elements").set_position_if_none(value.position()));
        if (entries.size() > 1)
            return err(
                TomlError::custom("wanted exactly 1 element, more than 1 element").set_position_if_none(value.position()));
        auto& only = entries.front();
        // The position is that of the key, so an unknown variant name is marked at the name and
        // not at the whole table. The shared value outlives the local list of entries.
        return VariantAccess{std::move(only.key), only.key_position, std::move(only.value_)};
    }
    return err(TomlError::custom("wanted string or table").set_position_if_none(value.position()));
}

// A variant without data may be written as a bare string or with an empty array or table. Any
// other payload is an error at the payload's own position.
ReadResult<void> expect_unit_payload(const VariantAccess& access) {
    if (!access.payload) return ok;
    const Value& p = *access.payload;
    switch (p.kind()) {
        case ValueKind::Array:
            if (p.elements().empty()) return ok;
            return err(TomlError::custom("expected empty array").set_position_if_none(p.position()));
        case ValueKind::Table:
        case ValueKind::InlineTable:
            if (p.entries().empty()) return ok;
            return err(TomlError::custom("expected empty table").set_position_if_none(p.position()));
        default:
            return err(TomlError::custom(fmt::format("expected table, found {}", p.type_name()))
                           .set_position_if_none(p.position()));
    }
}

ReadResult<Document> parse_toml(std::string_view text) {
    Document doc;
    // Copies the text, so the document and its errors don't depend on the caller's buffer.
    doc.text_ = std::make_shared<const std::string>(text);
    try {
        doc.table_ = std::make_shared<const toml::table>(toml::parse(*doc.text_));
    } catch (const toml::parse_error& e) {
        // The parser reports bad syntax by throwing; the exception is turned into an error result
        // here, complete with position and text.
        TomlError error(std::string(e.description()));
        error.set_position_if_none(position_of(e.source()));
        error.attach_document(doc.text_);
        return err(std::move(error));
    }
    // The table sits on the heap behind a shared pointer, so the root's pointer into it stays
    // valid when the Document is moved or copied.
    doc.root_ = std::make_shared<const Value>(Value::root(*doc.table_));
    return doc;
}

}  // namespace quilmet::core::config
