#pragma once
// Word lists and variants: "Word" or { Word = payload }, and untagged forms tried in turn.

#include <fmt/format.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quilmet/core/config/toml_value.hpp"

namespace quilmet::core::config {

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
}  // namespace quilmet::core::config
