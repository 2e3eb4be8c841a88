#pragma once
// The HID backend object: the agent's one way to HID nodes. It lists interfaces (replacing its
// node table on every successful enumeration), finds a listed interface's live record for the
// opens, and hands out hot-plug watchers. The two opens sit above the HID++ stack, so they are
// free functions of quilmet-hid-open: open_hidpp_node_boxed (hid_open/hidpp_node.hpp) and
// open_native_transport_boxed (hid_open/recording.hpp).

#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "quilmet/hid/node.hpp"
#include "quilmet/hid/software_id.hpp"
#include "quilmet/korvane/manager.hpp"
#include "quilmet/runtime/device_io.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::hid {

inline constexpr std::string_view kTransportTarget = "quilmet_hid::transport";

// The raw report recorder (hid_open/recording.hpp); the agent's backend has none.
class NativeRecorder;

class HidBackend {
public:
    // Without `leases` the HID++ opens lease from the process's table (lock files under
    // hid_lock_dir()).
    HidBackend(std::shared_ptr<korvane::HidManager> manager, runtime::DeviceIoGateReceiver gate,
               std::shared_ptr<NativeRecorder> recorder = nullptr,
               std::shared_ptr<SoftwareIdLeaseTable> leases = nullptr);
    // The process-wide backend over the shared manager and the process-wide gate.
    static std::shared_ptr<HidBackend> shared();

    // Every HID interface of every vendor.
    asio::awaitable<Result<std::vector<HidNodeInfo>, NodeIoError>> enumerate_all_nodes();
    // Logitech HID++ candidate interfaces, Litra light interfaces left out.
    asio::awaitable<Result<std::vector<HidNodeInfo>, NodeIoError>> enumerate_hidpp_nodes();
    korvane::HotplugStream watch_hid_devices();

    // The enumeration both operations share; completes without waiting.
    Result<std::vector<std::shared_ptr<HidNodeRecord>>, NodeIoError> enumerate_hid_nodes();
    // The live record of a listed interface, from the last successful enumeration.
    std::shared_ptr<HidNodeRecord> find_node(const HidNodeInfo& info);

    const runtime::DeviceIoGateReceiver& gate() const { return gate_; }
    const std::shared_ptr<korvane::HidManager>& manager() const { return manager_; }
    const std::shared_ptr<NativeRecorder>& recorder() const { return recorder_; }
    const std::shared_ptr<SoftwareIdLeaseTable>& software_id_leases() const { return leases_; }

private:
    std::shared_ptr<korvane::HidManager> manager_;
    runtime::DeviceIoGateReceiver gate_;
    std::shared_ptr<NativeRecorder> recorder_;
    std::shared_ptr<SoftwareIdLeaseTable> leases_;
    std::mutex table_mutex_;
    std::map<HidNodeKey, std::shared_ptr<HidNodeRecord>> node_table_;
};

}  // namespace quilmet::hid
