// Arbitrary text through the readers of a device entry's records, keyed by the entry's own key
// names, and every key text through route-key recognition.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quilmet/core/binding/action_ring.hpp"
#include "quilmet/core/config/identity.hpp"
#include "quilmet/core/config/links.hpp"
#include "quilmet/core/config/reader.hpp"
#include "quilmet/core/hid/dpi.hpp"
#include "quilmet/core/hid/route.hpp"
#include "quilmet/core/config/lighting.hpp"
#include "quilmet/core/hid/settings.hpp"
#include "quilmet/core/hid/smartshift.hpp"

namespace {

using namespace quilmet::core;
using config::Value;

// The value read is dropped; on failure the error is rendered as well, so the message path runs on
// the same odd input.
template <class R>
void read_with(const R& reader, const Value& value) {
    auto r = reader(value);
    if (!r) (void)r.error().render();
}

// The key alone picks the reader, so a value of the wrong type still reaches it. A key not listed
// here is ignored.
void read_record(std::string_view key, const Value& value) {
    if (key == "identity")
        read_with(config::deserialize_device_identity, value);
    else if (key == "links")
        read_with(config::deserialize_links, value);
    else if (key == "lighting")
        read_with(config::deserialize_lighting, value);
    else if (key == "light")
        read_with(config::deserialize_light_settings, value);
    else if (key == "smartshift")
        read_with(hid::deserialize_smartshift, value);
    else if (key == "dpi")
        read_with(hid::deserialize_dpi, value);
    else if (key == "dpi_presets")
        read_with(hid::deserialize_dpi_presets, value);
    else if (key == "thumbwheel_sensitivity")
        read_with(hid::deserialize_thumbwheel_sensitivity, value);
    else if (key == "scroll_resolution")
        read_with(hid::deserialize_scroll_resolution, value);
    else if (key == "action_ring") {
        // Handled outside read_with because a ring that parses is used further: it is looked up
        // for an application path and its default layout is resolved into slots.
        auto ring = binding::deserialize_action_ring_config(value);
        if (ring) {
            (void)binding::ring_layout_for_app(*ring, std::string_view("C:\\Apps\\Editor.EXE"));
            (void)binding::resolve_ring_slots(ring->default_layout);
        }
    }
}

void check_key(const std::string& key) {
    // Recognition hands back the text unchanged, or nothing.
    if (auto copy = hid::parse_route_key(key); copy && *copy != key) std::abort();
    // Only the key is compared here, and the test on parts comes first so that an unrecognised
    // text is never dereferenced.
    if (auto parts = hid::direct_route_prefix(key); parts && parts->key != key) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The whole input is tried as a key before the TOML parse, so texts that are not valid TOML
    // reach route-key recognition too.
    check_key(std::string(text));
    auto doc = config::parse_toml(text);
    if (!doc) {
        (void)doc.error().render();
        return 0;
    }
    for (const auto& entry : doc->root().entries()) {
        check_key(entry.key);
        // Top-level entries are offered as records as well: "dpi = 800" reaches the DPI reader
        // directly, while "[x]" followed by "dpi = 800" finds no reader for x here and gets there
        // through the inner loop.
        read_record(entry.key, entry.value());
        // A device entry: its keys name the records.
        for (const auto& inner : entry.value().entries()) {
            check_key(inner.key);
            read_record(inner.key, inner.value());
        }
    }
    return 0;
}
