/*
 * Decides whether the program runs as the production or the dev build, and works out per-user data
 * and state directories. The QUILMET_PROFILE variable comes first; failing that, the path of the
 * executable is climbed to an enclosing .app bundle with a readable identifier, whose suffix
 * decides. Whatever stays undecided counts as production. build_profile keeps its first answer for
 * the life of the process, while the detect functions work it out anew on each call.
 */
#include "quilmet/core/config/build_profile.hpp"

#include <plist/plist.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>

#include "config/text.hpp"
#include "quilmet/runtime/utf8.hpp"

namespace quilmet::core::config {

// Something must stand before the last dot: "Quilmet.APP" passes, ".app" and "app" do not.
bool is_bundle_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return detail::ascii_iequals(name.substr(dot + 1), "app");
}

std::string_view folder_name(BuildProfile profile) {
    return profile == BuildProfile::Dev ? "quilmet-dev" : "quilmet";
}

BuildProfile build_profile() {
    static std::once_flag once;
    static std::atomic<std::uint8_t> stored{0};
    // Concurrent first callers wait here until the value is stored. If detection throws, the flag
    // stays unset and the next caller tries again.
    std::call_once(once, [] { stored.store(static_cast<std::uint8_t>(detect_build_profile()), std::memory_order_release); });
    return static_cast<BuildProfile>(stored.load(std::memory_order_acquire));
}

std::optional<std::string> read_bundle_identifier(const std::filesystem::path& info_plist) {
    std::ifstream in(info_plist, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The parser takes a 32-bit length, so a larger file is refused before the cast could cut its
    // size short.
    if (in.bad() || data.empty() || data.size() > UINT32_MAX) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    if (!root) return std::nullopt;
    // Frees the whole tree on every later return. `id` and `text` point into that tree, which is
    // why the result is copied into a string.
    std::unique_ptr<void, void (*)(plist_t)> guard(root, plist_free);
    if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    plist_t id = plist_dict_get_item(root, "CFBundleIdentifier");
    if (!id || plist_get_node_type(id) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* text = plist_get_string_ptr(id, &length);
    if (!text) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(length));
}

std::optional<std::filesystem::path> current_executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || path.empty()) return std::nullopt;
    // The link of a replaced or removed executable names the old file with this suffix; the path
    // the loader used is what is wanted.
    constexpr std::string_view kDeleted = " (deleted)";
    if (std::string text = path.string(); text.size() > kDeleted.size() && text.ends_with(kDeleted)) {
        text.resize(text.size() - kDeleted.size());
        return std::filesystem::path(std::move(text));
    }
    return path;
}

BuildProfile detect_build_profile(const Environment& env, const std::optional<std::filesystem::path>& executable,
                                  const BundleIdentifierReader& read_identifier) {
    // An unset, unknown or non-UTF-8 value falls through to the bundle search. The words are
    // compared exactly, so "Dev" does not match.
    if (auto value = env.var("QUILMET_PROFILE"); value && runtime::is_valid_utf8(*value)) {
        if (*value == "production" || *value == "prod") return BuildProfile::Production;
        if (*value == "dev") return BuildProfile::Dev;
    }
    if (!executable) return BuildProfile::Production;
    // The executable itself, then each ancestor, nearest first.
    for (std::filesystem::path p = *executable;; p = p.parent_path()) {
        auto name = p.filename().string();
        if (is_bundle_name(name)) {
            // A bundle without a readable identifier does not end the search. For
            // /A.app/Contents/B.app/x, B.app is asked first and A.app only if that gives nothing.
            if (auto id = read_identifier(p / "Contents" / "Info.plist")) {
                return strip_dev_suffix(*id).size() != id->size() ? BuildProfile::Dev : BuildProfile::Production;
            }
        }
        // The root is its own parent, so the climb would never end without this test. A relative
        // path ends here too, once its parent is empty.
        if (!p.has_relative_path() || p == p.parent_path()) break;
    }
    return BuildProfile::Production;
}

BuildProfile detect_build_profile() {
    return detect_build_profile(process_environment(), current_executable_path(), read_bundle_identifier);
}

// Five characters are the minimum, so that something is left after the cut: "-dev" stays whole and
// "a.dev" gives "a".
std::string_view strip_dev_suffix(std::string_view text) {
    if (text.size() < 5) return text;
    const auto start = text.size() - 4;
    // A UTF-8 continuation byte here means the last four bytes begin inside a character, so
    // nothing is cut.
    if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) return text;
    auto tail = text.substr(start);
    if (detail::ascii_iequals(tail, "-dev") || detail::ascii_iequals(tail, ".dev")) return text.substr(0, start);
    return text;
}

namespace {

// An absolute value of `variable` as it stands, else home + `fallback`.
std::filesystem::path xdg_home_dir(const std::filesystem::path& home, const Environment& env,
                                   std::string_view variable, std::string_view fallback) {
    if (auto xdg = env.var(variable); xdg && !xdg->empty() && (*xdg)[0] == '/') return *xdg;
    std::string base = home.string();
    // Avoids a doubled slash: "/home/u" and "/home/u/" both give "/home/u/.local/share/" for the
    // data directory. An empty home gives a relative path.
    if (!base.empty() && base.back() != '/') base += '/';
    return base + std::string(fallback);
}

}  // namespace

std::filesystem::path data_home_dir(const std::filesystem::path& home, const Environment& env) {
    return xdg_home_dir(home, env, "XDG_DATA_HOME", ".local/share/");
}

std::filesystem::path state_home_dir(const std::filesystem::path& home, const Environment& env) {
    return xdg_home_dir(home, env, "XDG_STATE_HOME", ".local/state/");
}

}  // namespace quilmet::core::config
