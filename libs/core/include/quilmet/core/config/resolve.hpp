#pragma once
// Which devices-table entry applies to a connected device, and its bindings with the foreground
// application's table applied.

#include <optional>
#include <string>
#include <string_view>

#include "quilmet/core/binding/binding.hpp"
#include "quilmet/core/config/device_entry.hpp"
#include "quilmet/core/hid/route.hpp"

namespace quilmet::core::config {

// Whether an entry holds anything beyond its `identity` and `links`: each other key compared
// with the value it takes when absent.
bool device_config_has_settings(const RawDeviceConfig& entry);

// With a usable identity: the entry named by the identity text, unless only the entry named by
// the stable route-key text holds settings. Without one: the first entry (by name) whose links
// hold the device's route text, else the stable route-key text.
std::optional<std::string> resolve_device_config_key(const DeviceEntries& devices, const hid::RouteKey& key,
                                                     const std::optional<hid::DeviceIdentityKey>& identity);

// A copy of the entry's bindings, each control of the application's table (exact key, else its
// "exe:" key) replaced by a plain action. Empty when no entry has that name.
binding::ControlTable<binding::Binding> effective_bindings_for_app(const DeviceEntries& devices,
                                                                   std::string_view entry_name,
                                                                   std::optional<std::string_view> app_key);

}  // namespace quilmet::core::config
