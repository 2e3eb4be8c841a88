#pragma once
// A parsed TOML document and the read-only view of its values that every reader works on.

#include <toml++/toml.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quilmet/core/config/toml_error.hpp"

namespace quilmet::core::config {

enum class ValueKind : std::uint8_t { String, Integer, Float, Boolean, Table, InlineTable, Array, Datetime };

class Value;

struct Entry {
    std::string key;
    std::optional<Position> key_position;
    const Value& value() const { return *value_; }
    std::shared_ptr<const Value> value_;
};

// A view of one value of a parsed document (the document must outlive it). A date-time is seen
// as the reference reader sees it: a table with the one key "$__toml_private_datetime" holding
// the date-time's text.
class Value {
public:
    explicit Value(const toml::node& node);
    // The root table: it has no place of its own.
    static Value root(const toml::table& table);
    static Value text(std::string text, std::optional<Position> position);

    ValueKind kind() const { return kind_; }
    bool is_table_like() const;  // a table, an inline table or a date-time
    const std::optional<Position>& position() const { return position_; }

    std::optional<std::string_view> as_string() const;
    std::optional<std::int64_t> as_integer() const;
    std::optional<double> as_float() const;
    std::optional<bool> as_bool() const;

    // Keys of a table-like value in document order; empty for other kinds.
    std::vector<Entry> entries() const;
    // Elements of an array; empty for other kinds.
    std::vector<Value> elements() const;

    // How the reader describes the value in "invalid type" texts: string "x", integer `1`,
    // floating point `1.5`, boolean `true`, map, sequence.
    std::string unexpected() const;
    // The TOML type name: string, integer, float, boolean, table, inline table, array, datetime.
    std::string_view type_name() const;

private:
    Value() = default;
    const toml::node* node_ = nullptr;
    ValueKind kind_ = ValueKind::String;
    std::optional<Position> position_;
    std::optional<std::string> synthetic_text_;
};

// A parsed document: keeps the text for error rendering and the tree the Values point into.
class Document {
public:
    const Value& root() const { return *root_; }
    const std::shared_ptr<const std::string>& text() const { return text_; }

private:
    friend ReadResult<Document> parse_toml(std::string_view text);
    std::shared_ptr<const std::string> text_;
    std::shared_ptr<const toml::table> table_;
    std::shared_ptr<const Value> root_;
};

// Parses a document; a syntax error, a key defined twice included, is a TomlError at its place.
ReadResult<Document> parse_toml(std::string_view text);

// Parses and reads the root table with `reader`; the error carries the document for rendering.
template <class T, class R>
ReadResult<T> read_toml(std::string_view text, const R& reader) {
    auto doc = parse_toml(text);
    if (!doc) return err(std::move(doc).error());
    ReadResult<T> r = reader(doc->root());
    if (!r) return err(std::move(r).error().attach_document(doc->text()));
    return r;
}

}  // namespace quilmet::core::config
