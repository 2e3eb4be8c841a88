#include "quilmet/device/channel/route.hpp"

namespace quilmet::device {

std::string standalone_device_key(const hid::HidNodeInfo& node) {
    if (node.serial_number && !node.serial_number->empty()) {
        std::string key = "serial:";
        key.reserve(key.size() + node.serial_number->size());
        // ASCII letters only: every other byte, UTF-8 included, stays as the device reports it.
        for (char c : *node.serial_number) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c);
        return key;
    }
    return "id:" + node.id;
}

}  // namespace quilmet::device
