/*
 * Reads a Value as a boolean, string or 64-bit integer without converting between types; for
 * booleans and strings, a mismatch becomes an invalid-type error that names what was found and
 * where.
 */
#include "quilmet/core/config/value_readers.hpp"

namespace quilmet::core::config {

ReadResult<bool> read_bool(const Value& value) {
    if (auto v = value.as_bool()) return *v;
    return err(TomlError::invalid_type(value.unexpected(), "a boolean").set_position_if_none(value.position()));
}

ReadResult<std::string> read_string(const Value& value) {
    if (auto v = value.as_string()) return std::string(*v);
    return err(TomlError::invalid_type(value.unexpected(), "a string").set_position_if_none(value.position()));
}

ReadResult<std::int64_t> read_i64(const Value& value) { return read_integer<std::int64_t>(value); }

}  // namespace quilmet::core::config
