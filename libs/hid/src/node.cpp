/*
 * Converts between the node types and decides which nodes count as HID++ candidates. Both node_key
 * overloads must agree: to_hid_node_info stores the same debug text of the registry entry id that
 * the record's key is built from, so an info leads back to its record. Transport errors are
 * reduced to a lost connection or a plain text.
 */
#include "quilmet/hid/node.hpp"

namespace quilmet::hid {

std::string display_text(const NodeIoError& error) {
    if (auto* b = error.get_if<NodeIoError::Backend>()) return b->text;
    return "the HID device is not connected";
}

std::string debug_string(const NodeIoError& error, const core::DebugSpec& spec) {
    if (auto* b = error.get_if<NodeIoError::Backend>()) return core::DebugWriter(spec, "Backend").item(b->text).finish();
    return "Disconnected";
}

NodeIoError transport_error_to_node_io_error(const korvane::TransportError& error) {
    using TE = korvane::TransportError;
    // Two causes become Disconnected; any other keeps only its text.
    if (error.is<TE::Disconnected>() || error.is<TE::NotConnected>()) return NodeIoError::Disconnected{};
    return NodeIoError::backend(korvane::display_text(error));
}

HidNodeKey node_key(const HidNodeRecord& record) {
    return HidNodeKey{korvane::debug_text(record.registry_entry_id), record.usage_page, record.usage_id};
}

HidNodeKey node_key(const HidNodeInfo& info) { return HidNodeKey{info.id, info.usage_page, info.usage_id}; }

HidNodeInfo to_hid_node_info(const HidNodeRecord& record) {
    return HidNodeInfo{korvane::debug_text(record.registry_entry_id),
                       record.name,
                       record.manufacturer,
                       record.serial_number,
                       record.vendor_id,
                       record.product_id,
                       record.usage_page,
                       record.usage_id};
}

// Page and id count as a pair: 0xFF43 with 0x0602 matches, 0xFF43 with 0x0002 does not.
bool is_hidpp_candidate(std::uint16_t usage_page, std::uint16_t usage_id) {
    return (usage_page == 0xFF43 && (usage_id == 0x0202 || usage_id == 0x0602)) ||
           (usage_page == 0xFF00 && usage_id == 0x0002);
}

// All three values must match, so product 0xC900 at 0xFF43 with 0x0602 is not singled out here.
bool is_litra_light_interface(std::uint16_t product_id, std::uint16_t usage_page, std::uint16_t usage_id) {
    return (product_id == 0xC900 || product_id == 0xC901) && usage_page == 0xFF43 && usage_id == 0x0202;
}

}  // namespace quilmet::hid
