#pragma once
// The texts a NodeIoError becomes on the light path and on the receiver-register path.

#include <string>

#include "quilmet/core/error.hpp"
#include "quilmet/hid/node.hpp"

namespace quilmet::hid {

// CoreError::Hid carrying "the HID device is not connected" or the backend's text.
core::CoreError transport_error_message_for_light(const NodeIoError& error);
// The text of the pairing session's HID transport error (the session wraps it).
std::string transport_error_message_for_register(const NodeIoError& error);

}  // namespace quilmet::hid
