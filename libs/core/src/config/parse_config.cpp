// The schema-version gate of config.toml. The typed reading of the root table builds on it.

#include "quilmet/core/config.hpp"

namespace quilmet::core::config {

namespace {

struct ConfigHeader {
    std::uint32_t schema_version = 0;
};

ReadResult<ConfigHeader> read_config_header(const Value& root) {
    static const auto record =
        Record<ConfigHeader>("ConfigHeader").field("schema_version", &ConfigHeader::schema_version).skip_unknown();
    return record.read(root);
}

// Until the full root reader lands: the settings known so far, other keys passed over.
ReadResult<Config> read_config_shell(const Value& root) {
    static const auto settings =
        Record<AppSettings>("AppSettings").field("language", &AppSettings::language).skip_unknown();
    static const auto record = Record<Config>("Config")
                                   .field("schema_version", &Config::schema_version)
                                   .field("app_settings", &Config::app_settings,
                                          [](const Value& v) { return settings.read(v); }, Presence::Defaulted)
                                   .skip_unknown();
    return record.read(root);
}

}  // namespace

Result<ParsedConfig, ConfigError> parse_config_toml(const std::filesystem::path& path, std::string_view text) {
    auto header = read_toml<ConfigHeader>(text, read_config_header);
    if (!header) return err(ConfigError::Parse{path, std::move(header).error()});
    const auto version = header->schema_version;
    if (version < 1 || version > CURRENT_SCHEMA_VERSION) return err(ConfigError::UnsupportedSchemaVersion{path, version});
    auto config = read_toml<Config>(text, read_config_shell);
    if (!config) return err(ConfigError::Parse{path, std::move(config).error()});
    config->schema_version = CURRENT_SCHEMA_VERSION;
    return ParsedConfig{std::move(config).value(), version};
}

}  // namespace quilmet::core::config
