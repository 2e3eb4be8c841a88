/*
 * Reads device links as nested tables: deserialize_links reads a map whose values go to
 * deserialize_link_config, which hands its overrides to deserialize_link_overrides.
 */
#include "quilmet/core/config/links.hpp"

namespace quilmet::core::config {

// skip_unknown applies to the keys of this table only. The nested lighting table is read by
// deserialize_lighting, whose record does not set it, so a lighting key must be known to that
// record on its own terms.
ReadResult<LinkOverrides> deserialize_link_overrides(const Value& value) {
    static const auto record =
        Record<LinkOverrides>("LinkOverrides")
            .field("dpi", &LinkOverrides::dpi, Presence::Defaulted)
            .field("invert_scroll", &LinkOverrides::invert_scroll, Presence::Defaulted)
            .field("scroll_resolution", &LinkOverrides::scroll_resolution, hid::deserialize_scroll_resolution,
                   Presence::Defaulted)
            .field("lighting", &LinkOverrides::lighting, deserialize_lighting, Presence::Defaulted)
            .field("smartshift", &LinkOverrides::smartshift, hid::deserialize_smartshift, Presence::Defaulted)
            .skip_unknown();
    return record.read(value);
}

ReadResult<LinkConfig> deserialize_link_config(const Value& value) {
    static const auto record =
        Record<LinkConfig>("LinkConfig")
            .field("capabilities", &LinkConfig::capabilities, deserialize_capabilities, Presence::Defaulted)
            .field("overrides", &LinkConfig::overrides, deserialize_link_overrides, Presence::Defaulted)
            .skip_unknown();
    return record.read(value);
}

ReadResult<LinkMap> deserialize_links(const Value& value) {
    return read_map<LinkMap>(value, deserialize_link_config);
}

}  // namespace quilmet::core::config
