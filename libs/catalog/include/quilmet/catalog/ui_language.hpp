#pragma once
// The interface language: the process-wide current locale with which catalog texts are looked up,
// chosen from the configured language, else the system's first preferred language, else "en".

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quilmet::catalog {

// Negotiates the configured language (a present empty text counts as present); failing that the
// system's first preferred language; failing that "en". Ends in exactly one replacement of the
// current locale. Logs nothing.
void apply_ui_language(std::optional<std::string_view> configured);

// The current locale: "en" until first replaced. What a reader holds stays valid while it holds it,
// whatever replaces the value meanwhile.
std::shared_ptr<const std::string> current_ui_locale();

// Replaces the current locale, whole, in one atomic step; stores a copy.
void replace_ui_locale(std::string_view code);

// The first of the system's preferred languages as UTF-8, or nothing. Later entries are never read.
std::optional<std::string> read_first_system_language();

}  // namespace quilmet::catalog
