// Any bytes through the whole config.toml load: a Config or a ConfigError, never a crash or a hang.
// The error's display is rendered too, since that is what reaches the log. A loaded Config must
// hold what the load promises: the current schema, no gesture owner left, and route-key texts
// that read back as themselves.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quilmet/core/config.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/runtime/log.hpp"

namespace {

using namespace quilmet::core;

void require(bool holds) {
    if (!holds) std::abort();
}

void check_route_text(std::string_view text) {
    const auto parsed = hid::parse_route_key(text);
    if (!parsed) return;
    require(*parsed == text);
    if (auto direct = hid::direct_route_prefix(std::string(text))) {
        require(direct->key == text);
        require(direct->prefix + ":" + direct->identity == text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        quilmet::log::set_filter("off");  // merge and link-owner warnings
        return true;
    }();
    (void)quiet;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = config::parse_config_toml("/fuzz/config.toml", text);
    if (!r) {
        (void)fmt::format("{}", r.error());
        return 0;
    }
    const config::Config& loaded = r->config;
    require(loaded.schema_version == config::CURRENT_SCHEMA_VERSION);
    require(r->source_version >= 1 && r->source_version <= config::CURRENT_SCHEMA_VERSION);
    if (loaded.selected_device) check_route_text(*loaded.selected_device);
    for (const auto& [name, entry] : loaded.devices) {
        require(!entry.gesture_owner.has_value());
        check_route_text(name);
        for (const auto& [key, link] : entry.links) check_route_text(key);
        for (const auto& target : entry.host_switch_targets) check_route_text(target);
    }
    return 0;
}
