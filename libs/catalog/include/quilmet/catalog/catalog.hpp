#pragma once
// The translation catalog: every interface text of the product under its key, in 24 locales.
// The texts are static data of the program; the tables only hold views of them, so a lookup hands
// out a view that stays valid for the life of the process.

#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quilmet::catalog {

// Key -> text of one locale.
using LocaleTable = std::unordered_map<std::string_view, std::string_view>;

class TranslationBackend {
  public:
    // The locale codes, sorted ascending by bytes.
    std::vector<std::string_view> list_locales() const;
    // Exact, byte-wise lookup; no fallback at this level.
    std::optional<std::string_view> lookup_text(std::string_view code, std::string_view key) const;
    // Every (key, text) pair of the locale in the table's own order; nothing for an unknown code.
    std::optional<std::vector<std::pair<std::string_view, std::string_view>>> locale_entries(
        std::string_view code) const;

  private:
    friend void merge_locale_table(TranslationBackend& catalog, std::string_view code, LocaleTable&& table);
    std::unordered_map<std::string_view, LocaleTable> locales_;
};

// Adds the table under the code, a later text replacing an earlier one of the same key.
void merge_locale_table(TranslationBackend& catalog, std::string_view code, LocaleTable&& table);

// A new catalog holding all 24 locales.
TranslationBackend build_translation_catalog();

// The initialiser of TRANSLATION_CATALOG.
TranslationBackend init_translation_catalog();

// The process-wide catalog: built on first access, by exactly one thread while others wait for it,
// then read-only and never freed.
struct TranslationCatalogCell {
    const TranslationBackend& get() const;
    const TranslationBackend* operator->() const { return &get(); }
};
inline constexpr TranslationCatalogCell TRANSLATION_CATALOG{};

namespace detail {
// How many times build_translation_catalog has run in this process.
std::size_t translation_catalog_build_count();
}  // namespace detail

}  // namespace quilmet::catalog
