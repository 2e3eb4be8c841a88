#pragma once
// Readers of plain values: booleans, texts, integers with their range, sequences, fixed arrays
// and maps, and the inferred reader of a record field's type.

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quilmet/core/config/toml_value.hpp"

namespace quilmet::core::config {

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

// A table of text key to value into a map keyed by text, values read in document order; a failing
// value names its key in the path.
template <class Map>
ReadResult<Map> read_map(const Value& value, const Reader<typename Map::mapped_type>& element,
                         std::string_view expected = "a map") {
    if (!value.is_table_like())
        return err(TomlError::invalid_type(value.unexpected(), expected).set_position_if_none(value.position()));
    Map out;
    for (const auto& entry : value.entries()) {
        auto r = element(entry.value());
        if (!r) {
            auto e = std::move(r).error();
            e.set_position_if_none(entry.value().position() ? entry.value().position() : entry.key_position);
            e.add_key_front(entry.key);
            return err(std::move(e));
        }
        out.insert_or_assign(entry.key, std::move(r).value());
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
}  // namespace quilmet::core::config
