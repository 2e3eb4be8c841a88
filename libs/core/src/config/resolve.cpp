/*
 * Chooses the name of the device entry that stands for a connected device and computes the
 * bindings in force for an application. A usable identity decides the name first, giving way to
 * the route key only when that entry alone holds settings. Without an identity, the links recorded
 * in the entries are searched before falling back to the stable route key. The chosen name need
 * not exist in the map, and the binding lookup then returns an empty table.
 */
#include "quilmet/core/config/resolve.hpp"

#include <fmt/format.h>

#include "quilmet/core/binding/app_key.hpp"

namespace quilmet::core::config {

// Compares a copy, stripped of identity and links, with a default entry, so an entry that only
// records those two counts as having no settings.
bool device_config_has_settings(const RawDeviceConfig& entry) {
    static const RawDeviceConfig absent;
    RawDeviceConfig settings = entry;
    settings.identity.reset();
    settings.links.clear();
    return !(settings == absent);
}

std::optional<std::string> resolve_device_config_key(const DeviceEntries& devices, const hid::RouteKey& key,
                                                     const std::optional<hid::DeviceIdentityKey>& identity) {
    auto holds_settings = [&](const std::string& name) {
        auto it = devices.find(name);
        return it != devices.end() && device_config_has_settings(it->second);
    };
    if (identity && identity->is_usable()) {
        std::string identity_text = hid::fmt_device_identity_suffix(*identity);
        auto stable = hid::stable_route_key_text(key);
        // The identity entry wins when it has settings, even if the route entry has some too.
        if (!stable || holds_settings(identity_text)) return identity_text;
        if (holds_settings(*stable)) return stable;
        return identity_text;
    }
    // A direct device without an identity is known to its links by vendor and product id alone.
    const auto* direct = key.get_if<hid::RouteKey::Direct>();
    const std::string probe = direct
                                  ? fmt::format("direct:{:04x}:{:04x}", direct->vendor_id, direct->product_id)
                                  : hid::fmt_route_key(key);
    for (const auto& [name, entry] : devices) {
        if (!entry.links.contains(probe)) continue;
        if (hid::parse_route_key(name)) return name;
        // The first entry linked to the probe settles the search: if its name isn't a route key,
        // later entries are not tried.
        break;
    }
    return hid::stable_route_key_text(key);
}

binding::ControlTable<binding::Binding> effective_bindings_for_app(const DeviceEntries& devices,
                                                                   std::string_view entry_name,
                                                                   std::optional<std::string_view> app_key) {
    auto it = devices.find(std::string(entry_name));
    if (it == devices.end()) return {};
    binding::ControlTable<binding::Binding> out = it->second.bindings;
    if (!app_key) return out;
    const auto* table = binding::find_application_table(it->second.per_app_bindings, *app_key);
    if (!table) return out;
    // Application actions replace the base binding of the same control, and controls the
    // application doesn't mention keep theirs.
    for (const auto& [control, action] : *table)
        out.insert_or_assign(control, binding::Binding::single(action));
    return out;
}

}  // namespace quilmet::core::config
