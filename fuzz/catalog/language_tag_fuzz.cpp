// Arbitrary bytes as a configured or system language tag: the negotiation yields one of the
// supported codes or nothing, and the catalog lookup walks any text as a locale.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quilmet/catalog/negotiate.hpp"
#include "quilmet/catalog/translate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quilmet::catalog;
    const std::string_view tag(reinterpret_cast<const char*>(data), size);

    if (auto code = negotiate_ui_language(tag)) {
        auto row = std::find_if(SUPPORTED_LANGUAGES.begin(), SUPPORTED_LANGUAGES.end(),
                                [&](const SupportedLanguage& r) { return r.code.data() == code->data(); });
        if (row == SUPPORTED_LANGUAGES.end()) std::abort();
    }
    if (auto id = parse_language_identifier(tag)) {
        if (id->language.size() < 2 || id->language.size() > 3) std::abort();
    }
    // Every key the agent asks for exists in English, so the walk always ends with a text.
    if (!translate(tag, "app.quit_quilmet")) std::abort();
    return 0;
}
