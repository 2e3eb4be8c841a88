/*
 * Turns a NodeIoError into its display text, wrapped as a core Hid error for lights and bare for
 * registers.
 */
#include "quilmet/hid/error_text.hpp"

#include <fmt/format.h>

namespace quilmet::hid {

core::CoreError transport_error_message_for_light(const NodeIoError& error) {
    return core::CoreError::Hid{fmt::format("{}", error)};
}

std::string transport_error_message_for_register(const NodeIoError& error) { return fmt::format("{}", error); }

}  // namespace quilmet::hid
