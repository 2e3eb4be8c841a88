/*
 * Finds, reads and parses the configuration, and words the errors of loading and saving it.
 * load_config_detailed resolves the directory, reads config.toml as UTF-8 text and hands it to
 * parse_config_toml; a failing step ends the load with its own ConfigError. A file that does not
 * exist is no failure: it gives a default Config.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "overloaded.hpp"
#include "quilmet/core/config.hpp"
#include "quilmet/core/config/paths.hpp"
#include "quilmet/runtime/utf8.hpp"

namespace quilmet::core::config {

namespace {

// The flag tells an absent file from an empty one, which is still parsed.
struct FileText {
    bool missing = false;
    std::string text;
};

Result<FileText, IoError> read_file_text(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOENT also covers a missing parent directory, so that case loads the defaults too.
        if (errno == ENOENT) return FileText{true, {}};
        return err(IoError::from_errno(errno));
    }
    FileText out;
    char buffer[8192];
    while (true) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            // A signal interrupted the call before it read anything, so the same read is tried
            // again.
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            int e = errno;
            ::close(fd);
            return err(IoError::from_errno(e));
        }
        if (n == 0) break;
        out.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Checked on the whole text, since a block of 8192 bytes may end inside a multi-byte
    // character.
    if (!runtime::is_valid_utf8(out.text)) return err(IoError::invalid_utf8());
    return out;
}

}  // namespace

IoError IoError::from_errno(int error) {
    // On Linux and macOS, code 13 gives the message "Permission denied (os error 13)".
    return IoError{std::error_code(error, std::generic_category()),
                   fmt::format("{} (os error {})", std::strerror(error), error)};
}

void fmt_config_error(const ConfigError& error, std::string& sink) {
    using E = ConfigError;
    auto p = [](const std::filesystem::path& path) { return display_path(path); };
    // Appends to sink and keeps what it already holds. There is no catch-all case, so a new
    // alternative in ConfigError does not compile until it gets a message here.
    sink += std::visit(
        core::detail::Overloaded{
            [](const E::ResolvePath& e) { return fmt::format("could not resolve config path: {}", e.reason); },
            [&](const E::Read& e) { return fmt::format("could not read config at {}: {}", p(e.path), e.error.message); },
            [&](const E::Parse& e) { return fmt::format("could not parse config at {}: {}", p(e.path), e.error); },
            [&](const E::ObsoleteField& e) {
                return fmt::format("config at {} uses obsolete field {} with schema_version {}", p(e.path), e.field,
                                   e.schema_version);
            },
            [&](const E::ChangedOnDisk& e) {
                return fmt::format("config at {} changed on disk; restart Quilmet to reload it", p(e.path));
            },
            [&](const E::Write& e) {
                return fmt::format("could not write config at {}: {}", p(e.path), e.error.message);
            },
            [](const E::Serialize& e) { return fmt::format("could not serialize config: {}", e.message); },
            [&](const E::PreserveFormatting& e) {
                return fmt::format("could not preserve config formatting at {}: {}", p(e.path), e.error);
            },
            [&](const E::UnsupportedSchemaVersion& e) {
                return fmt::format("config at {} has unsupported schema_version {}", p(e.path), e.schema_version);
            },
        },
        error.value);
}

Result<LoadedConfig, ConfigError> load_config_detailed(BuildProfile profile, const Environment& env,
                                                       const UserDatabase& users) {
    auto dir = config_dir(profile, env, users);
    if (!dir) return err(ConfigError::ResolvePath{std::string(NO_HOME_DIRECTORY)});
    auto path = join_path(*dir, "config.toml");
    auto file = read_file_text(path);
    if (!file) return err(ConfigError::Read{path, std::move(file).error()});
    // Reported as the current schema and without text, so an absent file is not taken for one of
    // an older schema.
    if (file->missing) return LoadedConfig{Config{}, path, CURRENT_SCHEMA_VERSION, std::nullopt};
    auto parsed = parse_config_toml(path, file->text);
    if (!parsed) return err(std::move(parsed).error());
    LoadedConfig out{std::move(parsed->config), path, parsed->source_version, std::nullopt};
    // The source text is kept only for an older schema, and moved only after parsing has used it.
    // Otherwise text stays nullopt.
    if (out.source_version < CURRENT_SCHEMA_VERSION) out.text = std::move(file->text);
    return out;
}

Result<LoadedConfig, ConfigError> load_config_detailed() {
    return load_config_detailed(build_profile(), process_environment(), system_user_database());
}

Result<Config, ConfigError> load_config() {
    return load_config_detailed().map([](LoadedConfig&& loaded) { return std::move(loaded.config); });
}

}  // namespace quilmet::core::config
