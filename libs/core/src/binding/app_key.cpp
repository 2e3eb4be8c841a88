#include "quilmet/core/binding/app_key.hpp"

namespace quilmet::core::binding {

std::optional<std::string> exe_application_key(std::string_view app_key) {
    const auto separator = app_key.find_last_of("/\\");
    if (separator == std::string_view::npos) return std::nullopt;
    const auto name = app_key.substr(separator + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const auto ext = name.substr(dot + 1);
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (ext.size() != 3 || lower(ext[0]) != 'e' || lower(ext[1]) != 'x' || lower(ext[2]) != 'e')
        return std::nullopt;
    std::string key = "exe:";
    for (char c : name) key += lower(c);
    return key;
}

}  // namespace quilmet::core::binding
