#pragma once
// How a HID node reached without HID++ is named: its standalone device key, the identity text a
// RawHid route carries.

#include <string>

#include "quilmet/hid/node.hpp"

namespace quilmet::device {

// "serial:" and the serial number with A-Z lower-cased when the node has a non-empty one, else
// "id:" and the node key text ("RegistryEntryId(N)").
std::string standalone_device_key(const hid::HidNodeInfo& node);

}  // namespace quilmet::device
