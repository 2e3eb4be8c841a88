/*
 * Builds a typed struct from a TOML value by way of a field list declared once and then reused for
 * each read. The chained `field` calls, with `skip_unknown` and `map_only`, come first and fill
 * the list; `read` is const and sends a table to the keyed path and an array to the positional
 * one. Both paths start from a copy of the defaults, let each field's stored closure write its
 * member, and stop at the first error. Positions and key names are added to that error as it
 * passes outwards through the enclosing records.
 */
#pragma once
// A record read from a table by its declared keys, or from an array by position.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quilmet/core/config/value_readers.hpp"

namespace quilmet::core::config {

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

// Declaration order is part of the format: it fixes the array positions, so inserting a field in
// the middle changes the meaning of existing arrays. Keys must be unique, since lookup stops at
// the first match.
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
        // Copying into a temporary first means that a copy that throws leaves this record
        // unchanged.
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
            // Taken when the reader returns something other than the optional itself, usually the
            // inner type; the assignment then engages the optional.
            if constexpr (IsStdOptional<M>::value &&
                          !std::is_same_v<std::decay_t<decltype(reader(v).value())>, M>) {
                auto r = reader(v);
                if (!r) return err(std::move(r).error());
                out.*member = std::move(r).value();
            } else {
                auto r = reader(v);
                if (!r) return err(std::move(r).error());
                // This is an explicit conversion without a range check, so a reader returning a
                // wider type than the member must check the range itself.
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
    // An exact match for a bare Presence; without it the reader overload would win and treat the
    // Presence as a callable.
    template <class M>
    Record& field(std::string_view key, M T::*member, Presence presence) {
        return field(key, member, std::optional<Presence>(presence));
    }
    template <class M, class R, std::enable_if_t<!std::is_same_v<std::decay_t<R>, Presence> &&
                                                     !std::is_same_v<std::decay_t<R>, std::optional<Presence>>,
                                                 int> = 0>
    Record& field(std::string_view key, M T::*member, R reader, Presence presence) {
        // Wrapping the presence selects the general overload; passing it bare would call this one
        // again.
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
    // The views borrow from this record: they end with it, and with any later `field` call or
    // assignment.
    std::span<const std::string_view> keys() const { return keys_; }

    ReadResult<T> read(const Value& value) const {
        ReadResult<T> r = read_inner(value);
        // Errors still without a place, such as a missing field, point at the whole table or
        // array.
        if (!r) return err(std::move(r).error().set_position_if_none(value.position()));
        return r;
    }
    ReadResult<T> operator()(const Value& value) const { return read(value); }

    // The keyed form over entries already taken apart (the keys in document order).
    ReadResult<T> read_entries(const std::vector<Entry>& entries) const {
        // Absent keys keep these values. On failure the copy is dropped, so no caller sees a
        // half-read record.
        T out = defaults_;
        std::vector<bool> seen(fields_.size(), false);
        for (const auto& entry : entries) {
            std::size_t i = index_of(entry.key);
            if (i == fields_.size()) {
                if (skip_unknown_) continue;
                // The key is not added to the path, which therefore names the enclosing table,
                // while the position marks the key.
                return err(TomlError::unknown_field(entry.key, keys_).set_position_if_none(entry.key_position));
            }
            if (seen[i]) return err(TomlError::duplicate_field(fields_[i].key));
            seen[i] = true;
            auto r = fields_[i].read(entry.value(), out);
            if (!r) {
                auto e = std::move(r).error();
                e.set_position_if_none(entry.value().position() ? entry.value().position() : entry.key_position);
                // Inner records run first, so a failure at `b` inside `a` gets "b", then "a" in
                // front: `a.b`.
                e.add_key_front(entry.key);
                return err(std::move(e));
            }
        }
        // Runs after all entries are read, so a bad value is reported before a missing key.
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

    // The int keeps this template from competing with the real copy and move constructors. `keys_`
    // is left out because its views would refer to the source's strings.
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
        // A date-time is table-like too, so it fails as an unknown field, or is skipped under
        // `skip_unknown`, rather than as an invalid type.
        if (value.is_table_like()) return read_entries(value.entries());
        if (value.kind() == ValueKind::Array && !map_only_) return read_positional(value.elements());
        return err(TomlError::invalid_type(value.unexpected(), expecting_));
    }

    ReadResult<T> read_positional(const std::vector<Value>& elements) const {
        T out = defaults_;
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (i >= elements.size()) {
                if (fields_[i].presence == Presence::Defaulted) continue;
                // The length reported is the index of the unfilled field. With two elements and
                // four fields, a Required third gives 2; if the third is Defaulted and the fourth
                // Required, it gives 3.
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
        // The field count stands for "not declared"; callers must test for it before indexing.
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
}  // namespace quilmet::core::config
