#pragma once
// The stand-in HID layer: an in-process set of simulated HID nodes behind the platform's Hid
// interface. Deterministic and thread-safe; every callback runs on the dispatch queue the agent
// gave the manager or device, never on the test's thread.
//
// A node is named by its registry entry id. Tests (and the simulated hardware) drive it:
//   auto id = hid.attach({.properties = {{"VendorID", PropertyNumber{0x046d}}, ...}});
//   hid.inject_input(id, {0x11, 0x01, ...});     // delivered to every open device object
//   hid.set_model(id, model);                    // a model answers written output reports
//   hid.detach(id);                              // removal callbacks of managers and devices
//   hid.drain();                                 // waits for the queued callbacks
// and observe it: written reports (writes(id)), every call (calls()), live device references.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quilmet/platform/hid.hpp"
#include "quilmet/platform/sim/call_log.hpp"

namespace quilmet::platform::sim {

using PropertyMap = std::map<std::string, PropertyValue, std::less<>>;

// Per-node fault switches.
struct NodeFaults {
    bool no_service = false;           // get_service answers 0
    bool entry_id_unreadable = false;  // get_registry_entry_id answers nothing
    bool create_fails = false;         // create_device answers 0
    IOReturn open_result = kIOReturnSuccess;
};

struct NodeSpec {
    std::uint64_t registry_entry_id = 0;  // 0: the next free id
    PropertyMap properties;
    NodeFaults faults = {};
    std::uint64_t parent = 0;  // registry entry id of its parent in the service plane; 0: none
};

// A registry entry that is no HID node (an event service, a USB device above a HID interface):
// found by id and searched for properties, never matched by a HID manager.
struct RegistryEntrySpec {
    std::uint64_t registry_entry_id = 0;  // 0: the next free id
    PropertyMap properties;
    std::uint64_t parent = 0;
};

struct OutputReport {
    HidReportType type = HidReportType::Output;
    std::uint8_t report_id = 0;
    std::vector<std::uint8_t> bytes;  // as passed to set_report: led by the id unless it is 0
    std::string thread;               // the writing thread's name
};

inline std::size_t record_bytes(const OutputReport& r) {
    return sizeof(OutputReport) + heap_bytes(r.bytes) + heap_bytes(r.thread);
}

class SimHid;

// Answers the output reports written to one node, like a device's firmware would: it runs on the
// writing thread, may inject input reports (delivered later on the device's queue) and may
// replace the write's return code.
class NodeModel {
public:
    virtual ~NodeModel() = default;
    virtual std::optional<IOReturn> on_output_report(SimHid& hid, std::uint64_t registry_entry_id,
                                                     const OutputReport& report) = 0;
};

// A node's properties for a HID interface, the usual keys filled in.
PropertyMap hid_properties(std::uint16_t vendor_id, std::uint16_t product_id, std::uint16_t usage_page,
                           std::uint16_t usage, std::string product = "Sim HID device",
                           std::int64_t max_input_report_size = 64);
// A "DeviceUsagePairs" array value.
PropertyValue usage_pairs(const std::vector<std::pair<std::int64_t, std::int64_t>>& page_usage_pairs);

class SimHid final : public Hid {
public:
    SimHid();
    ~SimHid() override;
    SimHid(const SimHid&) = delete;
    SimHid& operator=(const SimHid&) = delete;

    // --- test controls
    std::uint64_t attach(NodeSpec spec);
    // Removal: manager removal callbacks, device removal callbacks; writes then fail with
    // kIOReturnBadArgument and held writes are released with that code.
    void detach(std::uint64_t registry_entry_id);
    // Delivers another matching callback for the node's manager device references; with
    // `new_entry_id` the node's service reports that id from then on.
    void rematch(std::uint64_t registry_entry_id, std::uint64_t new_entry_id = 0);
    std::uint64_t add_registry_entry(RegistryEntrySpec spec);
    void set_property(std::uint64_t registry_entry_id, std::string key, PropertyValue value);
    void remove_property(std::uint64_t registry_entry_id, std::string_view key);
    void set_faults(std::uint64_t registry_entry_id, NodeFaults faults);
    void inject_input(std::uint64_t registry_entry_id, std::vector<std::uint8_t> report);
    // Every later write answers `code` (until changed); queued one-shot codes go first.
    void set_write_result(std::uint64_t registry_entry_id, IOReturn code);
    void push_write_result(std::uint64_t registry_entry_id, IOReturn code);
    // Held writes block in set_report until released (or the node is detached).
    void hold_writes(std::uint64_t registry_entry_id);
    void release_writes(std::uint64_t registry_entry_id);
    std::size_t held_write_count(std::uint64_t registry_entry_id) const;
    // Blocks until `count` writes are held on the node.
    void wait_for_held_writes(std::uint64_t registry_entry_id, std::size_t count) const;
    void set_model(std::uint64_t registry_entry_id, std::shared_ptr<NodeModel> model);
    // The newest kRequestLogLimit reports written to the node.
    std::vector<OutputReport> writes(std::uint64_t registry_entry_id) const;
    void set_device_list_absent(bool absent);
    void set_input_monitoring_access(AccessStatus status);
    void set_access_request_result(bool granted);
    // Runs inside open_device, after the open took effect, on the opening thread.
    void set_open_hook(std::function<void(std::uint64_t registry_entry_id)> hook);
    // Runs at the start of every call of that name (e.g. "copy_devices"), on the calling thread.
    void set_call_hook(std::string call, std::function<void()> hook);
    // Waits until every callback queued so far on the managers' and devices' queues has run.
    void drain();

    // --- observation
    CallLog& calls() { return calls_; }
    // Device references made by create_device and not yet released.
    std::size_t live_device_refs() const;
    // Device objects of the node that are open.
    std::size_t open_device_count(std::uint64_t registry_entry_id) const;
    std::size_t live_manager_count() const;

    // --- Hid
    HidManagerRef create_manager() override;
    void set_manager_dispatch_queue(HidManagerRef manager, std::shared_ptr<DispatchQueue> queue) override;
    void set_device_matching_all(HidManagerRef manager) override;
    void register_device_matching_callback(HidManagerRef manager,
                                           std::function<void(HidDeviceRef device)> callback) override;
    void register_device_removal_callback(HidManagerRef manager,
                                          std::function<void(HidDeviceRef device)> callback) override;
    void activate_manager(HidManagerRef manager) override;
    void set_manager_cancel_handler(HidManagerRef manager, std::function<void()> handler) override;
    void cancel_manager(HidManagerRef manager) override;
    void release_manager(HidManagerRef manager) override;
    std::optional<std::vector<HidDeviceRef>> copy_devices(HidManagerRef manager) override;
    std::optional<PropertyValue> get_property(HidDeviceRef device, std::string_view key) override;
    ServiceRef get_service(HidDeviceRef device) override;
    std::optional<std::uint64_t> get_registry_entry_id(ServiceRef service) override;
    ServiceRef get_matching_service(std::uint64_t registry_entry_id) override;
    void release_object(ServiceRef service) override;
    std::optional<PropertyValue> search_property(ServiceRef service, std::string_view plane, std::string_view key,
                                                 std::uint32_t options) override;
    HidDeviceRef create_device(ServiceRef service) override;
    void retain_device(HidDeviceRef device) override;
    void release_device(HidDeviceRef device) override;
    IOReturn open_device(HidDeviceRef device, std::uint32_t options) override;
    IOReturn close_device(HidDeviceRef device, std::uint32_t options) override;
    void set_device_dispatch_queue(HidDeviceRef device, std::shared_ptr<DispatchQueue> queue) override;
    void register_input_report_callback(HidDeviceRef device, std::span<std::uint8_t> buffer,
                                        std::function<void(std::span<const std::uint8_t> report)> callback) override;
    void register_device_removal_callback(HidDeviceRef device, std::function<void()> callback) override;
    void activate_device(HidDeviceRef device) override;
    void set_device_cancel_handler(HidDeviceRef device, std::function<void()> handler) override;
    void cancel_device(HidDeviceRef device) override;
    IOReturn set_report(HidDeviceRef device, HidReportType type, std::uint8_t report_id,
                        std::span<const std::uint8_t> bytes) override;
    AccessStatus check_input_monitoring_access() override;
    bool request_input_monitoring_access() override;

private:
    struct Node;
    struct Manager;
    struct Device;
    struct State;

    void record(std::string_view name, std::string args = {});

    std::shared_ptr<State> state_;
    CallLog calls_;
};

}  // namespace quilmet::platform::sim
