#pragma once
// The application-key rule of the per-application tables (bindings and action ring layouts).
//
// A table is looked up under the foreground application's key exactly first; only when that
// misses does a key that is a path to a Windows executable get a second look-up, under
// "exe:" and its lower-cased file name (see exe_application_key).

#include <optional>
#include <string>
#include <string_view>

namespace quilmet::core::binding {

// For a key holding "/" or "\": the file name after the last of them, when it is not empty, "."
// or "..", and its extension (after its last ".", that "." not being the first character) is
// "exe" in any ASCII case; then "exe:" and the file name with A-Z lowered. Otherwise nothing.
std::optional<std::string> exe_application_key(std::string_view app_key);

// The table of `app_key` in `tables` (a std::map keyed by text): the exact key, else the
// "exe:" key above. Null when neither is present.
template <class Map>
const typename Map::mapped_type* find_application_table(const Map& tables, std::string_view app_key) {
    if (auto it = tables.find(std::string(app_key)); it != tables.end()) return &it->second;
    if (auto exe = exe_application_key(app_key)) {
        if (auto it = tables.find(*exe); it != tables.end()) return &it->second;
    }
    return nullptr;
}

}  // namespace quilmet::core::binding
