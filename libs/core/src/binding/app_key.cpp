/*
 * Turns an executable's path into a lower-case key, so C:\Apps\Tool.EXE gives exe:tool.exe; text
 * without a separator gives none.
 */
#include "quilmet/core/binding/app_key.hpp"

#include "config/text.hpp"

namespace quilmet::core::binding {

std::optional<std::string> exe_application_key(std::string_view app_key) {
    const auto separator = app_key.find_last_of("/\\");
    if (separator == std::string_view::npos) return std::nullopt;
    const auto name = app_key.substr(separator + 1);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    // A name that is only .exe has no stem and is refused.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const auto ext = name.substr(dot + 1);
    if (!config::detail::ascii_iequals(ext, "exe")) return std::nullopt;
    return "exe:" + config::detail::ascii_lower(name);
}

}  // namespace quilmet::core::binding
