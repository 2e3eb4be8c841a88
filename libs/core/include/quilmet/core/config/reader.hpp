#pragma once
// Typed reading of config.toml values into records, with the TOML reader's own error texts.
//
// Every table of the file is read into a record that accepts only the keys it declares, takes
// them in document order and stops at the first failure. A record is declared once, as a field
// list, and read through a plain function:
//
//     struct DeviceTransports { bool usb = false, equad = false, btle = false, bluetooth = false; };
//
//     Result<DeviceTransports, TomlError> read_device_transports(const Value& value) {
//         static const auto record = Record<DeviceTransports>("DeviceTransports")
//                                        .field("usb", &DeviceTransports::usb)
//                                        .field("equad", &DeviceTransports::equad)
//                                        .field("btle", &DeviceTransports::btle)
//                                        .field("bluetooth", &DeviceTransports::bluetooth);
//         return record.read(value);
//     }
//
// - A field's reader is inferred for bool, integers, std::string, std::optional, std::vector and
//   std::array of those; pass one explicitly for anything else (a nested record's read function,
//   an Enumeration, a checked value): `.field("kind", &DeviceIdentity::kind, read_device_kind)`.
//   For a std::optional member the reader may return the inner type.
// - Presence: a plain member is Required (absent: "missing field"), a std::optional member is
//   Optional (absent from a table: none; missing from the positional form: "invalid length");
//   Presence::Defaulted keeps the value of the record's defaults object in both forms.
// - A record also reads from an array, by position in declared order (elements past the last
//   field are ignored), unless declared `.map_only()`; `.skip_unknown()` skips undeclared keys.
// - Word lists: `Enumeration<E>` reads "word" or `{ word = {} }`; `read_variant` gives the word and
//   payload of a variant written either way, for enumerations whose variants carry data.
// - Untagged forms: `read_untagged<T>(value, "Binding", read_a, read_b, ...)` tries each form in
//   order and, when none fits, fails with "data did not match any variant of untagged enum Binding".
// - Checked wrappers fail with `TomlError::checked(text, "VerticalScrollSensitivity")`, which
//   reads "{text} Expected valid VerticalScrollSensitivity".
//
// - Errors: build them with the TomlError factories and `.set_position_if_none(value.position())`;
//   the record and map readers add the place of the value and the key path on the way out.
// - Lifetimes: a Value views its Document; `entries()` returns by value, so keep the vector alive
//   while using `entry.value()`. Enumeration words are static texts (string literals).
//
// `parse_toml` and `read_toml` turn a document into a root Value and a TomlError that renders
// "TOML parse error at line {}, column {}" with the offending line and a caret.

#include <fmt/format.h>
#include <toml++/toml.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quilmet/runtime/result.hpp"

namespace quilmet::core::config {

// A place in the document: 1-based line and column (columns count characters); the end is
// exclusive.
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::uint32_t end_line = 0;
    std::uint32_t end_column = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

// The TOML reader's error: a message, the place of the offending value and the dotted key path
// leading to it. Displayed with the document context once the document is attached.
class TomlError {
public:
    explicit TomlError(std::string message) : message_(std::move(message)) {}

    static TomlError custom(std::string message) { return TomlError(std::move(message)); }
    // "{text} Expected valid {type_name}": the failure of a value's own check.
    static TomlError checked(std::string_view text, std::string_view type_name);
    static TomlError missing_field(std::string_view field);
    static TomlError unknown_field(std::string_view field, std::span<const std::string_view> expected);
    static TomlError duplicate_field(std::string_view field);
    static TomlError invalid_type(std::string_view unexpected, std::string_view expected);
    static TomlError invalid_value(std::string_view unexpected, std::string_view expected);
    static TomlError invalid_length(std::size_t length, std::string_view expected);
    static TomlError unknown_variant(std::string_view variant, std::span<const std::string_view> expected);

    const std::string& message() const { return message_; }
    const std::optional<Position>& position() const { return position_; }
    // Outermost key first.
    const std::vector<std::string>& keys() const { return keys_; }

    // The reader fills these in as the error travels outwards: the innermost place wins, and each
    // enclosing table adds its key in front.
    TomlError& set_position_if_none(const std::optional<Position>& position);
    TomlError& add_key_front(std::string key);
    TomlError& attach_document(std::shared_ptr<const std::string> document);

    // With a place and the document: the "TOML parse error at line {}, column {}" block; otherwise
    // the message and, when keys are known, "in `a.b`". Ends with a newline, like the reader's.
    std::string render() const;

    friend bool operator==(const TomlError& a, const TomlError& b) {
        return a.message_ == b.message_ && a.position_ == b.position_ && a.keys_ == b.keys_;
    }

private:
    std::string message_;
    std::optional<Position> position_;
    std::vector<std::string> keys_;
    std::shared_ptr<const std::string> document_;
};

template <class T>
using ReadResult = Result<T, TomlError>;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; as the reader lists expected keys and words.
std::string fmt_one_of(std::span<const std::string_view> names);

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

template <class T>
using Reader = std::function<ReadResult<T>(const Value&)>;

// Primitive readers with the reader's expected-texts ("a boolean", "a string", "u8", "i32", ...).
ReadResult<bool> read_bool(const Value& value);
ReadResult<std::string> read_string(const Value& value);
ReadResult<std::int64_t> read_i64(const Value& value);

template <class T>
constexpr std::string_view integer_type_name() {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1) return "i8";
        else if constexpr (sizeof(T) == 2) return "i16";
        else if constexpr (sizeof(T) == 4) return "i32";
        else return "i64";
    } else {
        if constexpr (sizeof(T) == 1) return "u8";
        else if constexpr (sizeof(T) == 2) return "u16";
        else if constexpr (sizeof(T) == 4) return "u32";
        else return "u64";
    }
}

// A TOML integer that fits T; another integer is "invalid value", another kind "invalid type".
template <class T>
ReadResult<T> read_integer(const Value& value) {
    constexpr auto expected = integer_type_name<T>();
    auto v = value.as_integer();
    if (!v) return err(TomlError::invalid_type(value.unexpected(), expected).set_position_if_none(value.position()));
    bool fits;
    if constexpr (std::is_signed_v<T>) {
        fits = *v >= std::numeric_limits<T>::min() && *v <= std::numeric_limits<T>::max();
    } else {
        fits = *v >= 0 && static_cast<std::uint64_t>(*v) <= std::numeric_limits<T>::max();
    }
    if (!fits)
        return err(TomlError::invalid_value(fmt::format("integer `{}`", *v), expected)
                       .set_position_if_none(value.position()));
    return static_cast<T>(*v);
}

// An array read element by element.
template <class T>
ReadResult<std::vector<T>> read_sequence(const Value& value, const Reader<T>& element,
                                         std::string_view expected = "a sequence") {
    if (value.kind() != ValueKind::Array)
        return err(TomlError::invalid_type(value.unexpected(), expected).set_position_if_none(value.position()));
    std::vector<T> out;
    for (const auto& e : value.elements()) {
        auto r = element(e);
        if (!r) return err(std::move(r).error().set_position_if_none(e.position()));
        out.push_back(std::move(r).value());
    }
    return out;
}

// An array of at least N elements ("an array of length N"); elements past the N-th are ignored.
template <class T, std::size_t N>
ReadResult<std::array<T, N>> read_fixed_array(const Value& value, const Reader<T>& element) {
    const std::string expected = fmt::format("an array of length {}", N);
    if (value.kind() != ValueKind::Array)
        return err(TomlError::invalid_type(value.unexpected(), expected).set_position_if_none(value.position()));
    auto elements = value.elements();
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        if (i >= elements.size())
            return err(TomlError::invalid_length(i, expected).set_position_if_none(value.position()));
        auto r = element(elements[i]);
        if (!r) return err(std::move(r).error().set_position_if_none(elements[i].position()));
        out[i] = std::move(r).value();
    }
    return out;
}

// A table of key to value, in document order; a failing value names its key in the path.
template <class T>
ReadResult<std::vector<std::pair<std::string, T>>> read_map_entries(const Value& value, const Reader<T>& element,
                                                                    std::string_view expected = "a map") {
    if (!value.is_table_like())
        return err(TomlError::invalid_type(value.unexpected(), expected).set_position_if_none(value.position()));
    std::vector<std::pair<std::string, T>> out;
    for (const auto& entry : value.entries()) {
        auto r = element(entry.value());
        if (!r) {
            auto e = std::move(r).error();
            e.set_position_if_none(entry.value().position() ? entry.value().position() : entry.key_position);
            e.add_key_front(entry.key);
            return err(std::move(e));
        }
        out.emplace_back(entry.key, std::move(r).value());
    }
    return out;
}

// Inferred field readers; specialise for a type to make it inferable.
template <class T, class = void>
struct ValueReader;

template <>
struct ValueReader<bool> {
    static ReadResult<bool> read(const Value& v) { return read_bool(v); }
};
template <class T>
struct ValueReader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static ReadResult<T> read(const Value& v) { return read_integer<T>(v); }
};
template <>
struct ValueReader<std::string> {
    static ReadResult<std::string> read(const Value& v) { return read_string(v); }
};
template <class T>
struct ValueReader<std::vector<T>> {
    static ReadResult<std::vector<T>> read(const Value& v) {
        return read_sequence<T>(v, [](const Value& e) { return ValueReader<T>::read(e); });
    }
};
template <class T, std::size_t N>
struct ValueReader<std::array<T, N>> {
    static ReadResult<std::array<T, N>> read(const Value& v) {
        return read_fixed_array<T, N>(v, [](const Value& e) { return ValueReader<T>::read(e); });
    }
};

// A variant written as "Word" or as a one-key table { Word = payload }.
struct VariantAccess {
    std::string word;
    std::optional<Position> word_position;
    std::shared_ptr<const Value> payload;  // none for the string form
};

// Accepts a string or a table with exactly one key; otherwise the reader's own errors
// ("wanted string or table", "wanted exactly 1 element, ...").
ReadResult<VariantAccess> read_variant(const Value& value);
// A word without data given in the table form must hold an empty table or an empty array.
ReadResult<void> expect_unit_payload(const VariantAccess& access);

// A word list read through the variant rules: "unknown variant `{}`, expected {}" lists the words
// in declared order.
template <class E>
class Enumeration {
public:
    Enumeration(std::initializer_list<std::pair<std::string_view, E>> words) : words_(words) {
        for (const auto& w : words_) names_.push_back(w.first);
    }

    ReadResult<E> read(const Value& value) const {
        auto access = read_variant(value);
        if (!access) return err(std::move(access).error());
        const E* found = find(access->word);
        if (!found)
            return err(TomlError::unknown_variant(access->word, names_)
                           .set_position_if_none(access->word_position)
                           .set_position_if_none(value.position()));
        auto unit = expect_unit_payload(*access);
        if (!unit) return err(std::move(unit).error().set_position_if_none(value.position()));
        return *found;
    }
    ReadResult<E> operator()(const Value& value) const { return read(value); }

    const E* find(std::string_view word) const {
        for (const auto& w : words_)
            if (w.first == word) return &w.second;
        return nullptr;
    }
    std::optional<std::string_view> word_of(E value) const {
        for (const auto& w : words_)
            if (w.second == value) return w.first;
        return std::nullopt;
    }
    std::span<const std::string_view> names() const { return names_; }

private:
    std::vector<std::pair<std::string_view, E>> words_;
    std::vector<std::string_view> names_;
};

// Tries each form in order, discarding the errors of those that fail.
template <class T, class... Forms>
ReadResult<T> read_untagged(const Value& value, std::string_view enum_name, const Forms&... forms) {
    std::optional<T> out;
    auto attempt = [&](const auto& form) {
        if (out) return;
        auto r = form(value);
        if (r) out.emplace(std::move(r).value());
    };
    (attempt(forms), ...);
    if (out) return std::move(*out);
    return err(TomlError::custom(fmt::format("data did not match any variant of untagged enum {}", enum_name))
                   .set_position_if_none(value.position()));
}

enum class Presence : std::uint8_t {
    Required,   // absent: "missing field" (table) or "invalid length" (array)
    Optional,   // absent from a table: the default; missing from an array: "invalid length"
    Defaulted,  // absent: the default, in both forms
};

template <class T>
struct IsStdOptional : std::false_type {};
template <class T>
struct IsStdOptional<std::optional<T>> : std::true_type {
    using inner = T;
};

template <class T>
class Record {
public:
    // `name` is the record's own name ("DeviceIdentity"); texts call it "struct DeviceIdentity"
    // unless `expecting` says otherwise ("tuple struct RingAction").
    explicit Record(std::string_view name, T defaults = T{}, std::optional<std::string> expecting = std::nullopt)
        : name_(name),
          expecting_(expecting ? std::move(*expecting) : fmt::format("struct {}", name)),
          defaults_(std::move(defaults)) {}
    // The key list views the field names: rebuilt whenever the fields move.
    Record(const Record& o) : Record(o, 0) {}
    Record(Record&& o) noexcept : Record(std::move(o), 0) {}
    Record& operator=(const Record& o) {
        if (this != &o) *this = Record(o);
        return *this;
    }
    Record& operator=(Record&& o) noexcept {
        name_ = std::move(o.name_);
        expecting_ = std::move(o.expecting_);
        defaults_ = std::move(o.defaults_);
        fields_ = std::move(o.fields_);
        skip_unknown_ = o.skip_unknown_;
        map_only_ = o.map_only_;
        rebuild_keys();
        return *this;
    }

    template <class M, class R>
    Record& field(std::string_view key, M T::*member, R reader, std::optional<Presence> presence = std::nullopt) {
        Field f;
        f.key = std::string(key);
        f.presence = presence.value_or(IsStdOptional<M>::value ? Presence::Optional : Presence::Required);
        f.read = [member, reader = std::move(reader)](const Value& v, T& out) -> ReadResult<void> {
            if constexpr (IsStdOptional<M>::value &&
                          !std::is_same_v<std::decay_t<decltype(reader(v).value())>, M>) {
                auto r = reader(v);
                if (!r) return err(std::move(r).error());
                out.*member = std::move(r).value();
            } else {
                auto r = reader(v);
                if (!r) return err(std::move(r).error());
                out.*member = M(std::move(r).value());
            }
            return ok;
        };
        fields_.push_back(std::move(f));
        rebuild_keys();
        return *this;
    }

    template <class M>
    Record& field(std::string_view key, M T::*member, std::optional<Presence> presence = std::nullopt) {
        if constexpr (IsStdOptional<M>::value) {
            using Inner = typename IsStdOptional<M>::inner;
            return field(key, member, [](const Value& v) { return ValueReader<Inner>::read(v); }, presence);
        } else {
            return field(key, member, [](const Value& v) { return ValueReader<M>::read(v); }, presence);
        }
    }
    template <class M>
    Record& field(std::string_view key, M T::*member, Presence presence) {
        return field(key, member, std::optional<Presence>(presence));
    }
    template <class M, class R, std::enable_if_t<!std::is_same_v<std::decay_t<R>, Presence> &&
                                                     !std::is_same_v<std::decay_t<R>, std::optional<Presence>>,
                                                 int> = 0>
    Record& field(std::string_view key, M T::*member, R reader, Presence presence) {
        return field(key, member, std::move(reader), std::optional<Presence>(presence));
    }

    Record& skip_unknown() {
        skip_unknown_ = true;
        return *this;
    }
    Record& map_only() {
        map_only_ = true;
        return *this;
    }

    const std::string& expecting() const { return expecting_; }
    // "struct DeviceIdentity with 8 elements"
    std::string positional_expecting() const { return fmt::format("{} with {} elements", expecting_, fields_.size()); }
    std::span<const std::string_view> keys() const { return keys_; }

    ReadResult<T> read(const Value& value) const {
        ReadResult<T> r = read_inner(value);
        if (!r) return err(std::move(r).error().set_position_if_none(value.position()));
        return r;
    }
    ReadResult<T> operator()(const Value& value) const { return read(value); }

    // The keyed form over entries already taken apart (the keys in document order).
    ReadResult<T> read_entries(const std::vector<Entry>& entries) const {
        T out = defaults_;
        std::vector<bool> seen(fields_.size(), false);
        for (const auto& entry : entries) {
            std::size_t i = index_of(entry.key);
            if (i == fields_.size()) {
                if (skip_unknown_) continue;
                return err(TomlError::unknown_field(entry.key, keys_).set_position_if_none(entry.key_position));
            }
            if (seen[i]) return err(TomlError::duplicate_field(fields_[i].key));
            seen[i] = true;
            auto r = fields_[i].read(entry.value(), out);
            if (!r) {
                auto e = std::move(r).error();
                e.set_position_if_none(entry.value().position() ? entry.value().position() : entry.key_position);
                e.add_key_front(entry.key);
                return err(std::move(e));
            }
        }
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (!seen[i] && fields_[i].presence == Presence::Required)
                return err(TomlError::missing_field(fields_[i].key));
        }
        return out;
    }

private:
    struct Field {
        std::string key;
        Presence presence = Presence::Required;
        std::function<ReadResult<void>(const Value&, T&)> read;
    };

    template <class R>
    Record(R&& o, int)
        : name_(std::forward<R>(o).name_),
          expecting_(std::forward<R>(o).expecting_),
          defaults_(std::forward<R>(o).defaults_),
          fields_(std::forward<R>(o).fields_),
          skip_unknown_(o.skip_unknown_),
          map_only_(o.map_only_) {
        rebuild_keys();
    }

    void rebuild_keys() {
        keys_.clear();
        for (const auto& fd : fields_) keys_.push_back(fd.key);
    }

    ReadResult<T> read_inner(const Value& value) const {
        if (value.is_table_like()) return read_entries(value.entries());
        if (value.kind() == ValueKind::Array && !map_only_) return read_positional(value.elements());
        return err(TomlError::invalid_type(value.unexpected(), expecting_));
    }

    ReadResult<T> read_positional(const std::vector<Value>& elements) const {
        T out = defaults_;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (i >= elements.size()) {
                if (fields_[i].presence == Presence::Defaulted) continue;
                return err(TomlError::invalid_length(i, positional_expecting()));
            }
            auto r = fields_[i].read(elements[i], out);
            if (!r) return err(std::move(r).error().set_position_if_none(elements[i].position()));
        }
        return out;
    }

    std::size_t index_of(std::string_view key) const {
        for (std::size_t i = 0; i < fields_.size(); ++i)
            if (fields_[i].key == key) return i;
        return fields_.size();
    }

    std::string name_;
    std::string expecting_;
    T defaults_;
    std::vector<Field> fields_;
    std::vector<std::string_view> keys_;
    bool skip_unknown_ = false;
    bool map_only_ = false;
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

template <>
struct fmt::formatter<quilmet::core::config::TomlError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quilmet::core::config::TomlError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.render(), ctx);
    }
};
