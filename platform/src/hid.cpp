/*
 * Narrows loosely typed HID property values to a 32-bit integer or a string, giving nullopt for an
 * absent value, another type or a number out of range.
 */
#include "quilmet/platform/hid.hpp"

#include <limits>

namespace quilmet::platform {

namespace {
// Compares in 64 bits before the cast, so 2147483648 yields nullopt instead of wrapping to a
// negative number.
std::optional<std::int32_t> fits_i32(std::int64_t v) {
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(v);
}
}  // namespace

std::optional<std::int32_t> number_as_i32(const std::optional<PropertyValue>& value) {
    if (!value) return std::nullopt;
    auto* n = std::get_if<PropertyNumber>(&*value);
    if (n == nullptr) return std::nullopt;
    return fits_i32(n->value);
}

std::optional<std::int32_t> number_as_i32(const PropertyScalar* value) {
    if (value == nullptr) return std::nullopt;
    auto* n = std::get_if<PropertyNumber>(value);
    if (n == nullptr) return std::nullopt;
    return fits_i32(n->value);
}

std::optional<std::string> string_value(const std::optional<PropertyValue>& value) {
    if (!value) return std::nullopt;
    auto* s = std::get_if<std::string>(&*value);
    if (s == nullptr) return std::nullopt;
    return *s;
}

}  // namespace quilmet::platform
