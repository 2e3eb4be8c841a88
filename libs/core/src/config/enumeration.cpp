/*
 * Splits a value into a variant word and an optional payload, and checks the payload of variants
 * that carry no data. A string is a word without a payload; a table must hold exactly one entry,
 * whose key is the word and whose value is the payload.
 */
#include "quilmet/core/config/enumeration.hpp"

namespace quilmet::core::config {

ReadResult<VariantAccess> read_variant(const Value& value) {
    if (auto word = value.as_string()) return VariantAccess{std::string(*word), value.position(), nullptr};
    if (value.kind() == ValueKind::Table || value.kind() == ValueKind::InlineTable) {
        auto entries = value.entries();
        if (entries.empty())
            return err(TomlError::custom("wanted exactly 1 element, found 0 elements").set_position_if_none(value.position()));
        if (entries.size() > 1)
            return err(
                TomlError::custom("wanted exactly 1 element, more than 1 element").set_position_if_none(value.position()));
        // The key and the value are moved out of this local list below, so the entry must not be
        // used after that.
        auto& only = entries.front();
        return VariantAccess{std::move(only.key), only.key_position, std::move(only.value_)};
    }
    return err(TomlError::custom("wanted string or table").set_position_if_none(value.position()));
}

// An empty array or empty table counts as no data, so { Word = [] } and { Word = {} } are accepted
// just like the bare word. A scalar payload fails whatever its value.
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

}  // namespace quilmet::core::config
