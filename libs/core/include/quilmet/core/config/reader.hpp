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

#include "quilmet/core/config/enumeration.hpp"
#include "quilmet/core/config/record.hpp"
#include "quilmet/core/config/toml_error.hpp"
#include "quilmet/core/config/toml_value.hpp"
#include "quilmet/core/config/value_readers.hpp"
