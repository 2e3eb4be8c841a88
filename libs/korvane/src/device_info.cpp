/*
 * Reads a HID device's properties into one record for its primary usage pair, followed by one for
 * each other readable pair it lists. The later records are copies of the first with only the usage
 * page and usage id changed. A missing product, vendor or primary usage number, or a missing
 * registry entry id, fails the whole call, whereas name, manufacturer and serial number may be
 * absent.
 */
#include "quilmet/korvane/device_info.hpp"

namespace quilmet::korvane {

namespace {

// Numbers are read as signed 32-bit values, of which the low 16 bits are used. A value of
// another type counts as missing.
std::optional<std::uint16_t> low16(std::optional<std::int32_t> v) {
    if (!v) return std::nullopt;
    // Out-of-range values are cut, not refused: 0x12345 becomes 0x2345 and -1 becomes 0xFFFF.
    return static_cast<std::uint16_t>(static_cast<std::uint32_t>(*v) & 0xFFFFU);
}

// A property that is absent or not a number becomes an error with the text in failure, which tells
// the caller which one it was.
Result<std::uint16_t, TransportError> number(platform::Hid& hid, platform::HidDeviceRef device, std::string_view key,
                                             const char* failure) {
    auto v = low16(platform::number_as_i32(hid.get_property(device, key)));
    if (!v) return err(TransportError::message(failure));
    return *v;
}

}  // namespace

Result<std::vector<DeviceInfoRecord>, TransportError> read_device_info(platform::Hid& hid,
                                                                       platform::HidDeviceRef device) {
    DeviceInfoRecord first;
    first.name = platform::string_value(hid.get_property(device, "Product")).value_or(std::string());
    first.manufacturer = platform::string_value(hid.get_property(device, "Manufacturer"));
    auto pid = number(hid, device, "ProductID", "Failed to get the product id");
    if (!pid) return err(std::move(pid).error());
    auto vid = number(hid, device, "VendorID", "Failed to get the vendor id");
    if (!vid) return err(std::move(vid).error());
    auto page = number(hid, device, "PrimaryUsagePage", "Failed to get the primary usage page");
    if (!page) return err(std::move(page).error());
    auto usage = number(hid, device, "PrimaryUsage", "Failed to get the primary usage id");
    if (!usage) return err(std::move(usage).error());
    first.serial_number = platform::string_value(hid.get_property(device, "SerialNumber"));
    first.product_id = *pid;
    first.vendor_id = *vid;
    first.usage_page = *page;
    first.usage_id = *usage;

    auto service = hid.get_service(device);
    if (service == 0) return err(TransportError::message("Failed to get mach port"));
    auto entry = hid.get_registry_entry_id(service);
    if (!entry) return err(TransportError::message("Failed to retrieve entry id"));
    first.registry_entry_id = RegistryEntryId{*entry};

    // The extra records are copied from first, so its fields, entry id included, must be filled in
    // by this point.
    std::vector<DeviceInfoRecord> records{first};
    // A value that is no array lists only the primary pair; an entry without two readable
    // numbers is skipped.
    auto pairs = hid.get_property(device, "DeviceUsagePairs");
    if (auto* array = pairs ? std::get_if<platform::PropertyArray>(&*pairs) : nullptr) {
        for (const auto& element : array->elements) {
            if (!element) continue;
            auto find = [&](std::string_view key) -> const platform::PropertyScalar* {
                auto it = element->find(key);
                return it == element->end() ? nullptr : &it->second;
            };
            auto pair_usage = low16(platform::number_as_i32(find("DeviceUsage")));
            auto pair_page = low16(platform::number_as_i32(find("DeviceUsagePage")));
            if (!pair_usage || !pair_page) continue;
            // The primary pair is already in the list: with primary 1/6, the pairs 1/6 and 12/1
            // give two records, not three. Other repeats are kept.
            if (*pair_page == first.usage_page && *pair_usage == first.usage_id) continue;
            auto record = first;
            record.usage_page = *pair_page;
            record.usage_id = *pair_usage;
            records.push_back(std::move(record));
        }
    }
    return records;
}

}  // namespace quilmet::korvane
