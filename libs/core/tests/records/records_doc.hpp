#pragma once
// Reads the root key `v` of a small document with a record reader, for the record tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "quilmet/core/config/reader.hpp"

namespace quilmet::core::records_testing {

// `doc` holds the key `v` at its root, in any form ("[v]\n...", "v = [...]").
template <class R>
auto read_doc(std::string_view doc, const R& reader)
    -> decltype(reader(std::declval<const config::Value&>())) {
    auto parsed = config::parse_toml(doc);
    if (!parsed) {
        ADD_FAILURE() << "bad test document: " << parsed.error().render();
        return err(config::TomlError::custom("bad test document"));
    }
    for (const auto& entry : parsed->root().entries())
        if (entry.key == "v") return reader(entry.value());
    ADD_FAILURE() << "no key v in: " << doc;
    return err(config::TomlError::custom("no key v"));
}

// The value written after "v = ".
template <class R>
auto read_value(std::string_view value_text, const R& reader) {
    return read_doc("v = " + std::string(value_text) + "\n", reader);
}

// The error message, or "<ok>".
template <class Result>
std::string message_of(const Result& r) {
    return r ? std::string("<ok>") : r.error().message();
}

}  // namespace quilmet::core::records_testing
