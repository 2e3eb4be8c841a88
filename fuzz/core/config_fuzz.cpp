// Any bytes through the whole config.toml load: a Config or a ConfigError, never a crash or a hang.
// The error's display is rendered too, since that is what reaches the log.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quilmet/core/config.hpp"
#include "quilmet/runtime/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        quilmet::log::set_filter("off");  // merge and link-owner warnings
        return true;
    }();
    (void)quiet;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = quilmet::core::config::parse_config_toml("/fuzz/config.toml", text);
    if (!r) (void)fmt::format("{}", r.error());
    return 0;
}
