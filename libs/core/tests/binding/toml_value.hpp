#pragma once
// Reads the value of `v = <text>` from a one-line document, for the reader tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quilmet/core/config/reader.hpp"

namespace quilmet::core::binding::testing {

class TomlValue {
  public:
    explicit TomlValue(std::string_view value_text, std::string_view key = "v") {
        auto doc = config::parse_toml(std::string(key) + " = " + std::string(value_text) + "\n");
        if (!doc) {
            ADD_FAILURE() << "bad test document: " << doc.error().render();
            doc = config::parse_toml("v = 0\n");
        }
        doc_ = std::move(doc).value();
        entries_ = doc_.root().entries();
    }
    const config::Value& get() const { return entries_.front().value(); }
    operator const config::Value&() const { return get(); }  // NOLINT(implicit)

  private:
    config::Document doc_;
    std::vector<config::Entry> entries_;
};

// Reads `text` with `reader` and returns the error message, or "<ok>".
template <class R>
std::string error_of(const R& reader, std::string_view text) {
    TomlValue v(text);
    auto r = reader(v.get());
    if (r) return "<ok>";
    return r.error().message();
}

}  // namespace quilmet::core::binding::testing
