#include "quilmet/catalog/ui_language.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "quilmet/catalog/negotiate.hpp"
#include "quilmet/platform/core_foundation.hpp"
#include "quilmet/platform/installed.hpp"
#include "quilmet/runtime/utf8.hpp"

namespace quilmet::catalog {

namespace {

using platform::CFIndex;

// A mutex-guarded pointer rather than std::atomic<std::shared_ptr>: ThreadSanitizer cannot see
// the synchronisation of libstdc++'s lock-bit implementation and reports a race. Readers copy
// the pointer under the lock and read the string outside it, so they see one value whole.
class LocaleCell {
public:
    std::shared_ptr<const std::string> load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void store(std::shared_ptr<const std::string> value) {
        std::lock_guard lock(mutex_);
        value_.swap(value);  // the old value is released outside the lock
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const std::string> value_ = std::make_shared<const std::string>("en");
};

LocaleCell& current_locale_cell() {
    static LocaleCell cell;
    return cell;
}

// Releases the array on every way out.
class ArrayGuard {
  public:
    ArrayGuard(platform::CoreFoundation& cf, platform::CFArrayRef array) : cf_(cf), array_(array) {}
    ~ArrayGuard() { cf_.release(array_); }
    ArrayGuard(const ArrayGuard&) = delete;
    ArrayGuard& operator=(const ArrayGuard&) = delete;

  private:
    platform::CoreFoundation& cf_;
    platform::CFArrayRef array_;
};

}  // namespace

std::shared_ptr<const std::string> current_ui_locale() {
    return current_locale_cell().load();
}

void replace_ui_locale(std::string_view code) {
    current_locale_cell().store(std::make_shared<const std::string>(code));
}

std::optional<std::string> read_first_system_language() {
    auto cf = platform::Installed<platform::CoreFoundation>::get();
    if (!cf) return std::nullopt;
    const auto array = cf->copy_preferred_languages();
    if (array == 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    {
        ArrayGuard guard(*cf, array);
        if (cf->array_get_count(array) < 1) return std::nullopt;
        // Entry 0 only, borrowed from the array; later entries are never consulted.
        const auto first = cf->array_get_value_at_index(array, 0);
        const platform::CFRange range{0, cf->string_get_length(first)};
        const auto needed =
            cf->string_get_bytes(first, range, platform::kCFStringEncodingUTF8, 0, false, nullptr, 0);
        if (needed.used_buffer_length <= 0) return std::nullopt;
        bytes.resize(static_cast<std::size_t>(needed.used_buffer_length));
        const auto filled = cf->string_get_bytes(first, range, platform::kCFStringEncodingUTF8, 0, false,
                                                 bytes.data(), needed.used_buffer_length);
        // Never trust a count beyond what was asked for.
        bytes.resize(static_cast<std::size_t>(
            std::clamp<CFIndex>(filled.used_buffer_length, 0, needed.used_buffer_length)));
    }
    if (!runtime::is_valid_utf8(std::span<const std::uint8_t>(bytes))) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

void apply_ui_language(std::optional<std::string_view> configured) {
    if (configured) {
        if (auto code = negotiate_ui_language(*configured)) {
            replace_ui_locale(*code);
            return;
        }
    }
    if (auto system = read_first_system_language()) {
        if (auto code = negotiate_ui_language(*system)) {
            replace_ui_locale(*code);
            return;
        }
    }
    replace_ui_locale("en");
}

}  // namespace quilmet::catalog
