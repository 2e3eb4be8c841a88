/*
 * Builds the user text and the debug text of a TransportError by visiting its variant, and the
 * debug text of a registry entry id through its formatter. Each visitor has one overload per
 * alternative, so a case added to the variant does not compile until both functions handle it.
 */
#include "quilmet/korvane/transport_error.hpp"

#include "quilmet/korvane/registry_entry_id.hpp"

namespace quilmet::korvane {

std::string debug_text(RegistryEntryId id) { return fmt::format("{:?}", id); }

std::string display_text(const TransportError& error) {
    struct Visit {
        std::string operator()(const TransportError::Disconnected&) const { return "The device was disconnected"; }
        std::string operator()(const TransportError::NotConnected&) const { return "The device is not connected"; }
        std::string operator()(const TransportError::Message& m) const { return m.text; }
        std::string operator()(const TransportError::Other& o) const { return o.display; }
    };
    return std::visit(Visit{}, error.value);
}

std::string debug_string(const TransportError& error, const core::DebugSpec& spec) {
    struct Visit {
        // Held by reference, which is enough because the visitor lives only for the std::visit
        // call.
        const core::DebugSpec& spec;
        std::string operator()(const TransportError::Disconnected&) const { return "Disconnected"; }
        std::string operator()(const TransportError::NotConnected&) const { return "NotConnected"; }
        std::string operator()(const TransportError::Message& m) const {
            return core::DebugWriter(spec, "Message").item(m.text).finish();
        }
        std::string operator()(const TransportError::Other& o) const {
            // The text is already in debug form, so it goes in raw, unlike the plain text of a
            // Message.
            return core::DebugWriter(spec, "Other").raw_item(o.debug).finish();
        }
    };
    return std::visit(Visit{spec}, error.value);
}

}  // namespace quilmet::korvane
