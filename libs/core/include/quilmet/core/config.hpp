#pragma once
// The configuration as loaded from config.toml, its failures, and the load itself.
//
// `parse_config_toml` checks the file's schema version, refuses keys obsolete at that version,
// reads the root table and brings older content up to the current schema.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "quilmet/core/config/app_settings.hpp"
#include "quilmet/core/config/build_profile.hpp"
#include "quilmet/core/config/device_entry.hpp"
#include "quilmet/core/config/environment.hpp"
#include "quilmet/core/config/keyboard.hpp"
#include "quilmet/core/config/reader.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::core::config {

inline constexpr std::uint32_t CURRENT_SCHEMA_VERSION = 7;

// The root table. Always at CURRENT_SCHEMA_VERSION once loaded; the default is the
// configuration of a missing file.
struct Config {
    std::uint32_t schema_version = CURRENT_SCHEMA_VERSION;
    AppSettings app_settings;
    std::optional<std::string> selected_device;  // a route-key text, not checked
    DeviceEntries devices;
    KeyboardConfig keyboard;
    friend bool operator==(const Config&, const Config&) = default;
};

// The root table's five keys in document order; `schema_version` is required.
ReadResult<Config> visit_config_map(const Value& root);

// A failed file operation: the system error (when there is one) and the text shown for it.
struct IoError {
    std::error_code code;
    std::string message;

    // "{system text} (os error {n})"
    static IoError from_errno(int error);
    static IoError invalid_utf8() {
        return IoError{std::make_error_code(std::errc::illegal_byte_sequence),
                       "stream did not contain valid UTF-8"};
    }
    friend bool operator==(const IoError&, const IoError&) = default;
};

struct ConfigError {
    struct ResolvePath {
        std::string reason;
        friend bool operator==(const ResolvePath&, const ResolvePath&) = default;
    };
    struct Read {
        std::filesystem::path path;
        IoError error;
        friend bool operator==(const Read&, const Read&) = default;
    };
    struct Parse {
        std::filesystem::path path;
        TomlError error;
        friend bool operator==(const Parse&, const Parse&) = default;
    };
    struct ObsoleteField {
        std::filesystem::path path;
        std::string field;  // dotted, "devices.{name}.{key}"
        std::uint32_t schema_version = 0;
        friend bool operator==(const ObsoleteField&, const ObsoleteField&) = default;
    };
    struct ChangedOnDisk {
        std::filesystem::path path;
        friend bool operator==(const ChangedOnDisk&, const ChangedOnDisk&) = default;
    };
    struct Write {
        std::filesystem::path path;
        IoError error;
        friend bool operator==(const Write&, const Write&) = default;
    };
    struct Serialize {
        std::string message;
        friend bool operator==(const Serialize&, const Serialize&) = default;
    };
    struct PreserveFormatting {
        std::filesystem::path path;
        TomlError error;
        friend bool operator==(const PreserveFormatting&, const PreserveFormatting&) = default;
    };
    struct UnsupportedSchemaVersion {
        std::filesystem::path path;
        std::uint32_t schema_version = 0;
        friend bool operator==(const UnsupportedSchemaVersion&, const UnsupportedSchemaVersion&) = default;
    };

    using Variant = std::variant<ResolvePath, Read, Parse, ObsoleteField, ChangedOnDisk, Write, Serialize,
                                 PreserveFormatting, UnsupportedSchemaVersion>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    ConfigError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)

    std::size_t index() const { return value.index(); }
    template <class V>
    bool is() const {
        return std::holds_alternative<V>(value);
    }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value);
    }
    friend bool operator==(const ConfigError&, const ConfigError&) = default;

    Variant value;
};

inline constexpr std::string_view NO_HOME_DIRECTORY =
    "could not resolve a home directory for the current user";

// Appends the display text to `sink`.
void fmt_config_error(const ConfigError& error, std::string& sink);

// A load with what the callers that keep the file around need: the path, the schema version the
// file was written with, and the text as read when that version is below the current one.
struct LoadedConfig {
    Config config;
    std::filesystem::path path;
    std::uint32_t source_version = CURRENT_SCHEMA_VERSION;
    std::optional<std::string> text;
};

struct ParsedConfig {
    Config config;
    std::uint32_t source_version = CURRENT_SCHEMA_VERSION;
};

// The file's text to a Config at the current schema version, with the file's own version. Checks
// in this order: TOML syntax, `schema_version` alone, its range (1 to 7), keys obsolete at that
// version, the whole root table; then the migrations. Pure: the path only names the file in errors.
Result<ParsedConfig, ConfigError> parse_config_toml(const std::filesystem::path& path, std::string_view text);

// Reads "config.toml" of the profile's configuration directory; a missing file is the default
// Config. Nothing is created.
Result<LoadedConfig, ConfigError> load_config_detailed(BuildProfile profile, const Environment& env,
                                                       const UserDatabase& users);
Result<LoadedConfig, ConfigError> load_config_detailed();
Result<Config, ConfigError> load_config();

}  // namespace quilmet::core::config

template <>
struct fmt::formatter<quilmet::core::config::ConfigError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quilmet::core::config::ConfigError& e, Ctx& ctx) const {
        std::string text;
        quilmet::core::config::fmt_config_error(e, text);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
