/*
 * Turns the built-in key and text arrays into one hash table per locale and answers exact lookups
 * from them. The first access to TRANSLATION_CATALOG builds the catalog by merging the locale
 * tables one by one; after that it is handed out as const, so readers need no lock. Keys, codes
 * and texts stay views throughout, so the data behind them must outlive the catalog.
 */
#include "quilmet/catalog/catalog.hpp"

#include <algorithm>
#include <atomic>

#include "catalog_data.hpp"

namespace quilmet::catalog {

namespace {
std::atomic<std::size_t> build_count{0};
}  // namespace

std::vector<std::string_view> TranslationBackend::list_locales() const {
    std::vector<std::string_view> codes;
    codes.reserve(locales_.size());
    for (const auto& [code, table] : locales_) codes.push_back(code);
    // string_view's ordering is byte-wise, a prefix before what it begins.
    std::sort(codes.begin(), codes.end());
    return codes;
}

std::optional<std::string_view> TranslationBackend::lookup_text(std::string_view code,
                                                                std::string_view key) const {
    auto locale = locales_.find(code);
    // An empty table answers like an unknown code here; locale_entries tells the two apart.
    if (locale == locales_.end() || locale->second.empty()) return std::nullopt;
    auto entry = locale->second.find(key);
    if (entry == locale->second.end()) return std::nullopt;
    return entry->second;
}

std::optional<std::vector<std::pair<std::string_view, std::string_view>>> TranslationBackend::locale_entries(
    std::string_view code) const {
    auto locale = locales_.find(code);
    if (locale == locales_.end()) return std::nullopt;
    return std::vector<std::pair<std::string_view, std::string_view>>(locale->second.begin(),
                                                                      locale->second.end());
}

void merge_locale_table(TranslationBackend& catalog, std::string_view code, LocaleTable&& table) {
    auto& target = catalog.locales_[code];
    if (target.empty()) {
        // Keeps the room the caller reserved.
        target = std::move(table);
    } else {
        for (auto& [key, text] : table) target.insert_or_assign(key, text);
    }
    // Leaves the caller's table empty in both branches, as a moved-from map is only promised to be
    // valid.
    table = LocaleTable{};
}

TranslationBackend build_translation_catalog() {
    // Relaxed is enough, since the count orders no other data.
    build_count.fetch_add(1, std::memory_order_relaxed);
    TranslationBackend catalog;
    const auto keys = data::keys();
    for (const auto& locale : data::locales()) {
        LocaleTable table;
        table.reserve(keys.size());
        // Key i belongs to text i, so each locale needs its texts in key order, one for every key.
        // emplace would keep the first of two equal keys.
        for (std::size_t i = 0; i < keys.size(); ++i) table.emplace(keys[i], locale.texts[i]);
        merge_locale_table(catalog, locale.code, std::move(table));
    }
    return catalog;
}

TranslationBackend init_translation_catalog() {
    return build_translation_catalog();
}

const TranslationBackend& TranslationCatalogCell::get() const {
    // Never freed: threads still reading at exit must not see it destroyed.
    static const TranslationBackend* const catalog = new TranslationBackend(init_translation_catalog());
    return *catalog;
}

namespace detail {
std::size_t translation_catalog_build_count() {
    return build_count.load(std::memory_order_relaxed);
}
}  // namespace detail

}  // namespace quilmet::catalog
