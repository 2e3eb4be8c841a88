// config.toml to Config: the schema-version gate, the keys a version no longer allows, the root
// table, and the migrations to the current schema.

#include <algorithm>

#include "quilmet/core/config.hpp"
#include "quilmet/core/config/migrate.hpp"

namespace quilmet::core::config {

namespace {

// Read on its own ahead of the full record, so a file of an unsupported schema is refused for its
// version and not for some key the current record doesn't accept.
struct ConfigHeader {
    std::uint32_t schema_version = 0;
};

ReadResult<ConfigHeader> read_config_header(const Value& root) {
    // Built once on the first call. Skipping unknown keys matters here because the same root also
    // holds the rest of the configuration.
    static const auto record = Record<ConfigHeader>("ConfigHeader")
                                   .field("schema_version", &ConfigHeader::schema_version)
                                   .skip_unknown();
    return record.read(root);
}

// The first obsolete key of a table-form entry, entries in byte order of their names. Array-form
// entries are read by position and not looked into.
std::optional<std::string> reject_obsolete_fields(const Value& root, std::uint32_t version) {
    // Schema 1 files may still carry these keys, so they are not scanned.
    if (version < 2) return std::nullopt;
    const auto root_entries = root.entries();
    auto devices = std::find_if(root_entries.begin(), root_entries.end(),
                                [](const Entry& e) { return e.key == "devices"; });
    if (devices == root_entries.end()) return std::nullopt;
    const Value& table = devices->value();
    if (table.kind() != ValueKind::Table && table.kind() != ValueKind::InlineTable) return std::nullopt;
    auto entries = table.entries();
    // entries() returns file order, so sorting makes the reported key independent of the layout:
    // if b and then a both hold button_bindings, the error names devices.a.button_bindings.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    for (const auto& entry : entries) {
        const Value& v = entry.value();
        if (v.kind() != ValueKind::Table && v.kind() != ValueKind::InlineTable) continue;
        const auto keys = v.entries();
        auto has = [&](std::string_view key) {
            return std::any_of(keys.begin(), keys.end(), [&](const Entry& e) { return e.key == key; });
        };
        // The order of this list decides which key is named when one entry holds several.
        for (std::string_view key : {"button_bindings", "gesture_bindings", "gesture_owner"}) {
            // Below schema 4 the owner key is still input for migrate_gesture_owner, so a version
            // 3 file passes with it but fails with button_bindings.
            if (key == "gesture_owner" && version < 4) continue;
            if (has(key)) return fmt::format("devices.{}.{}", entry.key, key);
        }
    }
    return std::nullopt;
}

const Record<Config>& config_record() {
    constexpr auto D = Presence::Defaulted;
    static const auto record = Record<Config>("Config")
                                   .field("schema_version", &Config::schema_version,
                                          [](const Value& v) { return read_integer<std::uint32_t>(v); })
                                   .field("app_settings", &Config::app_settings, read_app_settings, D)
                                   .field("selected_device", &Config::selected_device, read_string, D)
                                   .field("devices", &Config::devices, read_devices_table, D)
                                   .field("keyboard", &Config::keyboard, deserialize_keyboard_config, D)
                                   .map_only();
    return record;
}

}  // namespace

ReadResult<Config> visit_config_map(const Value& root) {
    return config_record().read(root);
}

// The steps depend on their order: the version gate comes first because the scan and the
// migrations branch on the version, and the scan comes before the full read so that an old key is
// reported as obsolete. Reader errors get the document text attached here, which render() needs to
// quote the source line; parse_toml attaches it to its own errors.
Result<ParsedConfig, ConfigError> parse_config_toml(const std::filesystem::path& path,
                                                    std::string_view text) {
    auto doc = parse_toml(text);
    if (!doc) return err(ConfigError::Parse{path, std::move(doc).error()});
    // The values point into the table owned by doc, so doc has to stay alive while root is in use.
    const Value& root = doc->root();

    auto header = read_config_header(root);
    if (!header) return err(ConfigError::Parse{path, std::move(header).error().attach_document(doc->text())});
    const auto version = header->schema_version;
    // Past this gate the version lies between 1 and CURRENT_SCHEMA_VERSION, and the comparisons
    // below rely on that.
    if (version < 1 || version > CURRENT_SCHEMA_VERSION)
        return err(ConfigError::UnsupportedSchemaVersion{path, version});

    if (auto field = reject_obsolete_fields(root, version))
        return err(ConfigError::ObsoleteField{path, std::move(*field), version});

    auto read = visit_config_map(root);
    if (!read) return err(ConfigError::Parse{path, std::move(read).error().attach_document(doc->text())});
    Config config = std::move(read).value();

    // The obsolete-key scan passes over array-form entries, whose first element is the gesture
    // owner; only the migration below schema 4 consumes it, so later files drop it here.
    if (version >= 4)
        for (auto& [name, entry] : config.devices) entry.gesture_owner.reset();

    // The migrations run from oldest to newest, each with its own threshold: a version 3 file
    // passes through all three, a version 5 file only through the thumbwheel one.
    if (version < 4) migrate_gesture_owner(config);
    if (version < 5) migrate_direct_route_keys(config);
    if (version < 7) migrate_thumbwheel_scroll_pair(config);
    // Runs for every version, and after the migrations, so it sees the entries in their final
    // form.
    check_link_route_owners(config);

    config.schema_version = CURRENT_SCHEMA_VERSION;
    // The version returned beside the config is the one the file had, since the field in the
    // config has just been overwritten. A caller can compare the two to tell that a file was of an
    // older schema.
    return ParsedConfig{std::move(config), version};
}

}  // namespace quilmet::core::config
