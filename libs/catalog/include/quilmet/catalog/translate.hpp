#pragma once
// A key's text in a locale or, failing that, in ever shorter leading parts of the locale tag, and
// finally in English. Allocates nothing: every candidate is a leading part of the given text.

#include <optional>
#include <string_view>

namespace quilmet::catalog {

// The fallback walk over any exact lookup `lookup(code, key) -> optional<string_view>`.
template <class Lookup>
std::optional<std::string_view> translate_with(std::string_view locale, std::string_view key,
                                               Lookup&& lookup) {
    if (auto text = lookup(locale, key)) return text;
    std::string_view current = locale;
    for (auto dash = current.rfind('-'); dash != std::string_view::npos; dash = current.rfind('-')) {
        current = current.substr(0, dash);
        // A cut can leave a private-use marker at the end: "de-x-foo" is tried as "de".
        while (current.ends_with("-x")) current.remove_suffix(2);
        if (auto text = lookup(current, key)) return text;
    }
    // Asked again even when the locale was "en" or became it on the way.
    return lookup(std::string_view("en"), key);
}

// The catalog's text for the key, handed out by reference to the catalog's storage.
std::optional<std::string_view> translate(std::string_view locale, std::string_view key);

}  // namespace quilmet::catalog
