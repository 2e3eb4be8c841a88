/*
 * Turns a language tag into the code of a supported locale, or into nothing. negotiate_ui_language
 * parses the tag into language, script, region and variants, asks the fixed rules for Norwegian,
 * Portuguese and Chinese, and then compares the result with the parsed rows of
 * SUPPORTED_LANGUAGES, first for equality and then as ranges. Parsing settles the case of each
 * part, so the later steps compare plain strings. The codes handed out are views into the table's
 * text, not into the caller's tag.
 */
#include "quilmet/catalog/negotiate.hpp"

#include <algorithm>

namespace quilmet::catalog {

namespace {

// Compares with ASCII ranges, so the C locale has no say and the bytes of "é" are not letters.
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
    return is_alpha(c) || is_digit(c);
}
char to_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char to_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
    return std::all_of(s.begin(), s.end(), pred);
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), to_lower);
    return out;
}

std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), to_upper);
    return out;
}

std::string title(std::string_view s) {
    std::string out = lower(s);
    if (!out.empty()) out[0] = to_upper(out[0]);
    return out;
}

bool is_language(std::string_view s) {
    return (s.size() == 2 || s.size() == 3) && all_of(s, is_alpha);
}
bool is_script(std::string_view s) {
    return s.size() == 4 && all_of(s, is_alpha);
}
bool is_region(std::string_view s) {
    return (s.size() == 2 && all_of(s, is_alpha)) || (s.size() == 3 && all_of(s, is_digit));
}
// "posix" and "1996" pass, "19" does not. A four-character variant must start with a digit, which
// keeps it apart from a script such as "Latn".
bool is_variant(std::string_view s) {
    return ((s.size() >= 5 && s.size() <= 8) && all_of(s, is_alnum)) ||
           (s.size() == 4 && is_digit(s[0]) && all_of(s, is_alnum));
}

// Absent parts of the candidate accept anything; present ones must be present and equal.
bool matches_as_range(const LanguageIdentifier& candidate, const LanguageIdentifier& request) {
    if (candidate.language != "und" && candidate.language != request.language) return false;
    if (candidate.script && candidate.script != request.script) return false;
    if (candidate.region && candidate.region != request.region) return false;
    if (!candidate.variants.empty() && candidate.variants != request.variants) return false;
    return true;
}

struct Candidate {
    std::string_view code;
    LanguageIdentifier id;
};

// Parsed once, on the first call. Rows whose code does not parse are left out, and the rest keep
// the table's order, which decides the first match.
const std::vector<Candidate>& candidates() {
    static const std::vector<Candidate> parsed = [] {
        std::vector<Candidate> out;
        for (const auto& row : SUPPORTED_LANGUAGES) {
            if (auto id = parse_language_identifier(row.code)) out.push_back({row.code, std::move(*id)});
        }
        return out;
    }();
    return parsed;
}

// A code without a row gives an empty view, which special_rules would return as a found answer, so
// the codes named there must be rows of the table.
std::string_view code(std::string_view wanted) {
    // Hands out the table's own text, which lives for the process.
    for (const auto& row : SUPPORTED_LANGUAGES) {
        if (row.code == wanted) return row.code;
    }
    return {};
}

std::optional<std::string_view> special_rules(const LanguageIdentifier& id) {
    const auto& lang = id.language;
    if (lang == "nb" || lang == "nn" || lang == "no") return code("nb");
    if (lang == "pt") return code(id.region == "BR" ? "pt-BR" : "pt-PT");
    if (lang == "zh") {
        // The order decides: Hans beats the region, so "zh-Hans-HK" gives zh-CN, and the region
        // beats Hant, so "zh-Hant-HK" gives zh-HK.
        if (id.script == "Hans") return code("zh-CN");
        if (id.region == "HK" || id.region == "MO") return code("zh-HK");
        if (id.region == "TW") return code("zh-TW");
        if (id.script == "Hant") return code("zh-TW");
        return code("zh-CN");
    }
    return std::nullopt;
}

}  // namespace

// Empty subtags are kept, so "en-" splits into "en" and "" and fails at the variant check. Even an
// empty tag yields one subtag, which makes the first dereference valid.
std::optional<LanguageIdentifier> parse_language_identifier(std::string_view tag) {
    std::vector<std::string_view> subtags;
    for (std::size_t start = 0;;) {
        auto dash = tag.find('-', start);
        subtags.push_back(
            tag.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    auto it = subtags.begin();
    if (!is_language(*it)) return std::nullopt;
    LanguageIdentifier id;
    id.language = lower(*it++);
    // Script and region are each tried once, in this order. In "en-US-Latn" the script comes too
    // late, is taken for a variant and fails the tag.
    if (it != subtags.end() && is_script(*it)) id.script = title(*it++);
    if (it != subtags.end() && is_region(*it)) id.region = upper(*it++);
    for (; it != subtags.end(); ++it) {
        if (!is_variant(*it)) return std::nullopt;
        id.variants.push_back(lower(*it));
    }
    return id;
}

std::optional<std::string_view> negotiate_ui_language(std::string_view tag) {
    std::string copy(tag);
    std::replace(copy.begin(), copy.end(), '_', '-');
    auto request = parse_language_identifier(copy);
    if (!request) return std::nullopt;
    if (request->language.size() == 2) {
        if (auto special = special_rules(*request)) return special;
    }
    // First match wins: the exact pass, then each candidate taken as a range. The matcher's later
    // passes (likely-subtag expansion) keep the request's language, so with these rows they find
    // nothing the range pass missed.
    for (const auto& candidate : candidates()) {
        if (candidate.id == *request) return candidate.code;
    }
    for (const auto& candidate : candidates()) {
        if (matches_as_range(candidate.id, *request)) return candidate.code;
    }
    return std::nullopt;
}

}  // namespace quilmet::catalog
