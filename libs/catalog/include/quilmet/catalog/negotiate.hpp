#pragma once
// Maps a language tag (a configured language, the system's preferred language) to one of the 24
// interface locales, or to none.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilmet::catalog {

struct SupportedLanguage {
    std::string_view code;
    std::string_view native_name;
};

// In the order the matcher tries them; not the catalog's byte order.
inline constexpr std::array<SupportedLanguage, 24> SUPPORTED_LANGUAGES{{
    {"be", "Беларуская"},
    {"cs", "Čeština"},
    {"da", "Dansk"},
    {"de", "Deutsch"},
    {"en", "English"},
    {"es", "Español"},
    {"fr", "Français"},
    {"it", "Italiano"},
    {"nl", "Nederlands"},
    {"nb", "Norsk"},
    {"pl", "Polski"},
    {"pt-PT", "Português"},
    {"pt-BR", "Português - Brasil"},
    {"fi", "Suomi"},
    {"sv", "Svenska"},
    {"tr", "Türkçe"},
    {"el", "Ελληνικά"},
    {"ru", "Русский"},
    {"uk", "Українська"},
    {"ja", "日本語"},
    {"zh-CN", "简体中文"},
    {"zh-HK", "繁體中文（香港）"},
    {"zh-TW", "正體中文（臺灣）"},
    {"ko", "한국어"},
}};

// A parsed language identifier, each part in canonical case.
struct LanguageIdentifier {
    std::string language;               // 2 or 3 letters, lower case; "und" is undetermined
    std::optional<std::string> script;  // 4 letters, title case
    std::optional<std::string> region;  // 2 letters upper case, or 3 digits
    std::vector<std::string> variants;  // lower case

    friend bool operator==(const LanguageIdentifier&, const LanguageIdentifier&) = default;
};

// Strict: subtags separated by '-' only, no extensions, no private use, nothing out of order.
std::optional<LanguageIdentifier> parse_language_identifier(std::string_view tag);

// One of the codes of SUPPORTED_LANGUAGES, or nothing. '_' is taken as '-', case plays no part.
std::optional<std::string_view> negotiate_ui_language(std::string_view tag);

}  // namespace quilmet::catalog
