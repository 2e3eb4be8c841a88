/*
 * Hands translate_with a lookup into the shared TRANSLATION_CATALOG. The lambda takes its own code
 * and key, so translate_with chooses what is looked up.
 */
#include "quilmet/catalog/translate.hpp"

#include "quilmet/catalog/catalog.hpp"

namespace quilmet::catalog {

std::optional<std::string_view> translate(std::string_view locale, std::string_view key) {
    const auto& catalog = TRANSLATION_CATALOG.get();
    return translate_with(locale, key, [&catalog](std::string_view code, std::string_view k) {
        return catalog.lookup_text(code, k);
    });
}

}  // namespace quilmet::catalog
