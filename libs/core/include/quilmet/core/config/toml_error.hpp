#pragma once
// The TOML reader's error: the message, the place in the document and the key path, rendered the
// way the reader renders its own errors.

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

}  // namespace quilmet::core::config

template <>
struct fmt::formatter<quilmet::core::config::TomlError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quilmet::core::config::TomlError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.render(), ctx);
    }
};
