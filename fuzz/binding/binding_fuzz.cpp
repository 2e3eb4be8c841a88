// Arbitrary text as a device entry's binding tables and as the keyboard table, and as the raw
// texts of shortcuts, key triggers and control names. A parsed shortcut must survive its label.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quilmet/core/binding/binding.hpp"
#include "quilmet/core/config/keyboard.hpp"

namespace {

using namespace quilmet::core;
using namespace quilmet::core::binding;

void touch_labels(const Action& action) {
    (void)action_label(action);
}

// Every reader gets the same value whatever its shape, so a value that suits one is a mismatch for
// the others and takes them through rejection. Results matter only where there are actions or
// buttons to turn into labels.
void read_value(const config::Value& value) {
    if (auto r = read_bindings_table(value)) {
        for (const auto& [button, b] : *r) {
            (void)button_label(button);
            (void)fmt::format("{:?}", button);
            touch_labels(press_plan_action(b));
        }
    }
    (void)read_disabled_gestures_table(value);
    if (auto r = read_per_app_bindings(value))
        for (const auto& [app, table] : *r)
            for (const auto& [button, action] : table) touch_labels(action);
    if (auto r = read_standalone_action(value)) touch_labels(*r);
    (void)read_binding(value);
    (void)config::deserialize_keyboard_config(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto chord = parse_key_shortcut(text)) {
        // The label is compared by meaning, not spelling: it is parsed again and must give an
        // equal chord, however the input wrote it.
        auto back = parse_key_shortcut(fmt_key_chord_label(*chord));
        if (!back || *back != *chord) std::abort();
    }
    (void)config::parse_key_trigger(text);
    (void)parse_button_name(text);

    auto doc = config::parse_toml(text);
    // Text that is not TOML ends here, after the raw-text parsers above have had their turn.
    if (!doc) return 0;
    auto entries = doc->root().entries();
    for (const auto& entry : entries) {
        read_value(entry.value());
        // Reading two depths lets one input place a table at either: for "[a.b]" the value of a is
        // read above and that of b here.
        for (const auto& inner : entry.value().entries()) read_value(inner.value());
    }
    return 0;
}
