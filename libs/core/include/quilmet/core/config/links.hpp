#pragma once
// The `links` table of a devices-table entry: other route-key texts under which the same device
// is reached, each with the settings it replaces while the device is reached that way.
//
// A link and its overrides skip keys they do not declare; `Capabilities` does not.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "quilmet/core/config/identity.hpp"
#include "quilmet/core/config/reader.hpp"
#include "quilmet/core/config/lighting.hpp"
#include "quilmet/core/hid/settings.hpp"
#include "quilmet/core/hid/smartshift.hpp"

namespace quilmet::core::config {

// Each field replaces the entry's own setting of that name when present.
struct LinkOverrides {
    std::optional<std::uint16_t> dpi;  // a plain u16: no DPI text
    std::optional<bool> invert_scroll;
    std::optional<hid::ScrollResolution> scroll_resolution;
    std::optional<Lighting> lighting;
    std::optional<hid::SmartShift> smartshift;
    friend bool operator==(const LinkOverrides&, const LinkOverrides&) = default;
};

// Field order matters for the array form: [capabilities, overrides].
struct LinkConfig {
    std::optional<Capabilities> capabilities;
    LinkOverrides overrides;
    friend bool operator==(const LinkConfig&, const LinkConfig&) = default;
};

// Keyed by route-key text as written, ordered byte-wise.
using LinkMap = std::map<std::string, LinkConfig, std::less<>>;

ReadResult<LinkOverrides> deserialize_link_overrides(const Value& value);
ReadResult<LinkConfig> deserialize_link_config(const Value& value);
// `links`: "a map" of LinkConfig.
ReadResult<LinkMap> deserialize_links(const Value& value);

// The value that applies to a device reached under a link: the link's override when it has one,
// else the entry's own value.
template <class T, class Own>
Own effective_setting(const std::optional<T>& link_value, const Own& own_value) {
    return link_value ? Own(*link_value) : own_value;
}

}  // namespace quilmet::core::config
