#pragma once
// Reading config.toml texts in tests: whole loads, the root table alone (no migrations), and the
// message of a read error without its rendering.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quilmet/core/config.hpp"

namespace quilmet::core::config::config_testing {

inline const std::filesystem::path PATH = "/cfg/quilmet/config.toml";

inline Result<ParsedConfig, ConfigError> parse(std::string_view text) {
    return parse_config_toml(PATH, text);
}

// The root table as read, before any migration; the text needs no schema_version.
inline Config read_root(std::string_view body) {
    const std::string text = "schema_version = 7\n" + std::string(body);
    auto doc = parse_toml(text);
    if (!doc) {
        ADD_FAILURE() << doc.error().render();
        return {};
    }
    auto r = visit_config_map(doc->root());
    if (!r) {
        ADD_FAILURE() << std::move(r).error().attach_document(doc->text()).render();
        return {};
    }
    return std::move(r).value();
}

// "<ok>" or the reader's message of the failed load (the whole display for other errors).
inline std::string outcome(std::string_view text) {
    auto r = parse(text);
    if (r) return "<ok>";
    if (const auto* p = r.error().get_if<ConfigError::Parse>()) return p->error.message();
    return fmt::format("{}", r.error());
}

inline const RawDeviceConfig& entry(const Config& config, const std::string& name) {
    static const RawDeviceConfig none;
    auto it = config.devices.find(name);
    if (it == config.devices.end()) {
        ADD_FAILURE() << "no entry " << name;
        return none;
    }
    return it->second;
}

}  // namespace quilmet::core::config::config_testing
