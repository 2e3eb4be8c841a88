/*
 * Gives a transport error two texts, one to show and one for debugging, through visitors with an
 * overload per alternative. A new alternative in the variant fails to compile until both visitors
 * handle it.
 */
#include "quilmet/hid/transport.hpp"

namespace quilmet::hid {

std::string display_text(const TransportIoError& error) {
    struct Visit {
        std::string operator()(const korvane::TransportError& e) const { return korvane::display_text(e); }
        std::string operator()(const IoSuspended&) const { return std::string(kIoSuspendedText); }
        std::string operator()(const TransportIoError::Cancelled&) const { return "the operation was cancelled"; }
    };
    return std::visit(Visit{}, error.value);
}

std::string debug_string(const TransportIoError& error, const core::DebugSpec& spec) {
    struct Visit {
        // Only the wrapped korvane error formats itself with the spec; the other two alternatives
        // are fixed words.
        const core::DebugSpec& spec;
        std::string operator()(const korvane::TransportError& e) const { return korvane::debug_string(e, spec); }
        std::string operator()(const IoSuspended&) const { return "IoSuspended"; }
        std::string operator()(const TransportIoError::Cancelled&) const { return "Cancelled"; }
    };
    return std::visit(Visit{spec}, error.value);
}

}  // namespace quilmet::hid
