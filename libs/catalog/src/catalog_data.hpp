#pragma once
// The catalog's texts as the build generates them from the locale files (catalog_data.cpp).

#include <span>
#include <string_view>

namespace quilmet::catalog::data {

// One locale: its code and one text per key, in the order of keys().
struct LocaleData {
    std::string_view code;
    const std::string_view* texts;
};

std::span<const std::string_view> keys();
// In build order.
std::span<const LocaleData> locales();

}  // namespace quilmet::catalog::data
