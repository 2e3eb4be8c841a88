/*
 * Wraps a parsed toml++ tree in Value handles that carry source positions and hand out entries in
 * file order, and turns text into a Document. Parsing checks nesting first, then builds the table
 * and a root Value over it; callers walk down through entries() and elements(), which create child
 * Values on demand. A Value points into the tree without owning it, so the Document's shared table
 * has to outlive its handles. A datetime appears as a map with one private key, whose value is a
 * synthetic string with no node behind it.
 */
#include "quilmet/core/config/toml_value.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <sstream>

#include "quilmet/core/debug_fmt.hpp"
#include "quilmet/runtime/toml_nesting.hpp"

namespace quilmet::core::config {

namespace {

// The single key under which entries() presents a datetime, so a reader that looks for it can tell
// a datetime from an ordinary table.
constexpr std::string_view datetime_key = "$__toml_private_datetime";

std::optional<Position> position_of(const toml::source_region& region) {
    if (region.begin.line == 0) return std::nullopt;
    return Position{region.begin.line, region.begin.column, region.end.line, region.end.column};
}

// Floats as the reference reader prints them: never in exponent form, always with a decimal point.
std::string float_text(double v) {
    // NaN is the one value unequal to itself. These three cases leave early because their text has
    // no digits or exponent for the steps below.
    if (v != v) return "NaN";
    if (v == std::numeric_limits<double>::infinity()) return "inf";
    if (v == -std::numeric_limits<double>::infinity()) return "-inf";
    std::string s = fmt::format("{}", v);
    auto e = s.find('e');
    // Exponent form is undone by shifting the decimal point through the digits: 1.5e-07 has digits
    // 15 and point 1, the exponent makes point -6, and the result is 0.00000015.
    if (e != std::string::npos) {
        bool negative = s[0] == '-';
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
        // A mantissa without a point, such as the 1 in 1e+20, has it after the last digit.
        if (mantissa.find('.') == std::string::npos) point = static_cast<int>(digits.size());
        point += exponent;
        std::string out;
        if (point <= 0) {
            out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
        } else if (point >= static_cast<int>(digits.size())) {
            // 1e+20 arrives with one digit and point 21, so 20 zeros are added; the last step
            // below supplies the ".0".
            out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
        } else {
            out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
        }
        s = (negative ? "-" : "") + out;
    }
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

}  // namespace

// Keeps the node's address, not a copy, so the tree must stay alive and in place. unexpected() and
// type_name() rely on kind_ matching the node type as set here.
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
        // Date, time and date-time nodes share one kind; entries() tells them apart again when it
        // writes their text.
        default: kind_ = ValueKind::Datetime; break;
    }
}

Value Value::root(const toml::table& table) {
    Value v(table);
    // Errors that take their position from the root value then carry none, instead of a table's
    // span.
    v.position_.reset();
    return v;
}

// Makes a string with no node: as_string() finds the synthetic text, while the number and boolean
// accessors return nothing.
Value Value::text(std::string text, std::optional<Position> position) {
    Value v;
    v.kind_ = ValueKind::String;
    v.position_ = position;
    v.synthetic_text_ = std::move(text);
    return v;
}

// A datetime counts because entries() returns a one-entry map for it.
bool Value::is_table_like() const {
    return kind_ == ValueKind::Table || kind_ == ValueKind::InlineTable || kind_ == ValueKind::Datetime;
}

// The view borrows from this Value when the text is synthetic and from the tree otherwise, so it
// must not outlive that source.
std::optional<std::string_view> Value::as_string() const {
    if (synthetic_text_) return std::string_view(*synthetic_text_);
    if (node_ && node_->is_string()) return std::string_view(node_->as_string()->get());
    return std::nullopt;
}

// Kinds are not converted: the float 2.0 gives nothing here, just as the integer 2 gives nothing
// from as_float().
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

std::vector<Entry> Value::entries() const {
    std::vector<Entry> out;
    if (!node_) return out;
    // Handled before the table cast, since a datetime node is not a table and would otherwise give
    // no entries.
    if (kind_ == ValueKind::Datetime) {
        std::ostringstream text;
        if (auto* dt = node_->as_date_time()) text << dt->get();
        else if (auto* d = node_->as_date()) text << d->get();
        else if (auto* t = node_->as_time()) text << t->get();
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
        // A key without a source line is ordered by where its value begins.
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

// Anything but an array gives an empty list, so check the kind first where that must differ from
// an empty array.
std::vector<Value> Value::elements() const {
    std::vector<Value> out;
    if (!node_ || kind_ != ValueKind::Array) return out;
    for (const auto& e : *node_->as_array()) out.emplace_back(e);
    return out;
}

// Words the "found" half of invalid-type errors. The dereferences hold because each scalar kind
// implies a matching node or, for strings, synthetic text. Tables, inline tables and datetimes all
// read as "map".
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
            // An empty array, or one holding even a single inline table or non-table, is a plain
            // "array".
            bool tables = !array->empty() && std::all_of(array->begin(), array->end(), [](const toml::node& n) {
                return n.is_table() && !n.as_table()->is_inline();
            });
            return tables ? "array of tables" : "array";
        }
    }
    return "value";
}

ReadResult<Document> parse_toml(std::string_view text) {
    Document doc;
    doc.text_ = std::make_shared<const std::string>(text);
    // Refused before the parser sees it: its recursion would overflow the stack first.
    if (auto excess = runtime::find_toml_nesting_excess(text)) {
        TomlError error(std::move(excess->message));
        // The excess names a single point, so the range is made one column wide.
        error.set_position_if_none(Position{excess->line, excess->column, excess->line, excess->column + 1});
        error.attach_document(doc.text_);
        return err(std::move(error));
    }
    try {
        doc.table_ = std::make_shared<const toml::table>(toml::parse(*doc.text_));
    } catch (const toml::parse_error& e) {
        TomlError error(std::string(e.description()));
        error.set_position_if_none(position_of(e.source()));
        error.attach_document(doc.text_);
        return err(std::move(error));
    }
    // Built last because it holds the table's address. The table sits behind a shared pointer, so
    // moving or copying the Document leaves that address valid.
    doc.root_ = std::make_shared<const Value>(Value::root(*doc.table_));
    return doc;
}

}  // namespace quilmet::core::config
