#pragma once
// What the agent needs of the HID layer (IOKit HID manager, HID devices, the I/O registry and
// the Input Monitoring access check), in plain values. Failures come back the way the platform
// reports them: a null reference, an absent value or a non-zero return code.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quilmet/platform/dispatch.hpp"

namespace quilmet::platform {

// Opaque references; 0 is "none". Device references are counted (retain/release).
using HidManagerRef = std::uint64_t;
using HidDeviceRef = std::uint64_t;
using ServiceRef = std::uint32_t;
using IOReturn = std::int32_t;

inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xE00002BC);
inline constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xE00002C2);
inline constexpr IOReturn kIOReturnNotPermitted = static_cast<IOReturn>(0xE00002E2);
inline constexpr IOReturn kIOReturnNotPrivileged = static_cast<IOReturn>(0xE00002C1);

inline constexpr std::uint32_t kIORegistryIterateRecursively = 1;
inline constexpr std::uint32_t kIORegistryIterateParents = 2;

// Property values as the HID layer hands them out.
struct PropertyNumber {
    std::int64_t value = 0;
    friend bool operator==(const PropertyNumber&, const PropertyNumber&) = default;
};
// A value of a type the agent does not read (data, boolean, date ...).
struct PropertyOther {
    std::string type_name;
    friend bool operator==(const PropertyOther&, const PropertyOther&) = default;
};
using PropertyScalar = std::variant<std::string, PropertyNumber, PropertyOther>;
using PropertyDictionary = std::map<std::string, PropertyScalar, std::less<>>;
// An array whose elements are dictionaries; an element that is none holds nullopt.
struct PropertyArray {
    std::vector<std::optional<PropertyDictionary>> elements;
    friend bool operator==(const PropertyArray&, const PropertyArray&) = default;
};
using PropertyValue = std::variant<std::string, PropertyNumber, PropertyArray, PropertyOther>;

// Reads a number property as a signed 32-bit value: nullopt when absent, not a number, or not
// representable in 32 bits.
std::optional<std::int32_t> number_as_i32(const std::optional<PropertyValue>& value);
std::optional<std::int32_t> number_as_i32(const PropertyScalar* value);
// A text property; a present value of another type counts as absent.
std::optional<std::string> string_value(const std::optional<PropertyValue>& value);

enum class HidReportType : std::uint32_t { Input = 0, Output = 1, Feature = 2 };

enum class AccessStatus : std::uint8_t { Granted, Denied, Unknown };

class Hid {
public:
    virtual ~Hid() = default;

    // --- the HID manager
    virtual HidManagerRef create_manager() = 0;
    virtual void set_manager_dispatch_queue(HidManagerRef manager, std::shared_ptr<DispatchQueue> queue) = 0;
    // Matching nothing in particular: every HID device of every vendor.
    virtual void set_device_matching_all(HidManagerRef manager) = 0;
    // Callbacks run on the manager's dispatch queue once it is activated; the devices present at
    // activation are matched too.
    virtual void register_device_matching_callback(HidManagerRef manager,
                                                   std::function<void(HidDeviceRef device)> callback) = 0;
    virtual void register_device_removal_callback(HidManagerRef manager,
                                                  std::function<void(HidDeviceRef device)> callback) = 0;
    virtual void activate_manager(HidManagerRef manager) = 0;
    virtual void set_manager_cancel_handler(HidManagerRef manager, std::function<void()> handler) = 0;
    virtual void cancel_manager(HidManagerRef manager) = 0;
    virtual void release_manager(HidManagerRef manager) = 0;
    // The manager's current device set, in the set's own order; nullopt when it has none.
    virtual std::optional<std::vector<HidDeviceRef>> copy_devices(HidManagerRef manager) = 0;

    // --- devices and the registry
    virtual std::optional<PropertyValue> get_property(HidDeviceRef device, std::string_view key) = 0;
    virtual ServiceRef get_service(HidDeviceRef device) = 0;
    virtual std::optional<std::uint64_t> get_registry_entry_id(ServiceRef service) = 0;
    // IORegistryEntryIDMatching + IOServiceGetMatchingService: 0 when no service has that id.
    virtual ServiceRef get_matching_service(std::uint64_t registry_entry_id) = 0;
    virtual void release_object(ServiceRef service) = 0;
    // IORegistryEntrySearchCFProperty in `plane`; options 3 (recursive, parents) search the entry
    // itself, then each of its parents up the chain. nullopt when no entry on the way has the key.
    virtual std::optional<PropertyValue> search_property(ServiceRef service, std::string_view plane,
                                                         std::string_view key, std::uint32_t options) = 0;
    // A new device reference (retain count 1) for the service; 0 when none can be made.
    virtual HidDeviceRef create_device(ServiceRef service) = 0;
    virtual void retain_device(HidDeviceRef device) = 0;
    virtual void release_device(HidDeviceRef device) = 0;
    virtual IOReturn open_device(HidDeviceRef device, std::uint32_t options) = 0;
    virtual IOReturn close_device(HidDeviceRef device, std::uint32_t options) = 0;
    virtual void set_device_dispatch_queue(HidDeviceRef device, std::shared_ptr<DispatchQueue> queue) = 0;
    // Each report is written into `buffer` (cut to its size) and handed to the callback, on the
    // device's dispatch queue once it is activated. The buffer must live until the device is
    // cancelled.
    virtual void register_input_report_callback(HidDeviceRef device, std::span<std::uint8_t> buffer,
                                                std::function<void(std::span<const std::uint8_t> report)> callback) = 0;
    virtual void register_device_removal_callback(HidDeviceRef device, std::function<void()> callback) = 0;
    virtual void activate_device(HidDeviceRef device) = 0;
    // The handler runs on the device's dispatch queue after cancel; no callback runs after it.
    virtual void set_device_cancel_handler(HidDeviceRef device, std::function<void()> handler) = 0;
    virtual void cancel_device(HidDeviceRef device) = 0;
    // Synchronous; blocks the calling thread until the device took the report.
    virtual IOReturn set_report(HidDeviceRef device, HidReportType type, std::uint8_t report_id,
                                std::span<const std::uint8_t> bytes) = 0;

    // --- Input Monitoring
    virtual AccessStatus check_input_monitoring_access() = 0;
    // Asks the user; true when access is granted.
    virtual bool request_input_monitoring_access() = 0;
};

}  // namespace quilmet::platform
