/*
 * Lists the HID nodes the manager sees and remembers them for later lookup. enumerate_hid_nodes
 * does the work: it reads the info of each device, turns it into records and swaps a fresh node
 * table in under table_mutex_. The two coroutines run it and hand out HidNodeInfo values, which
 * find_node later turns back into the matching record. A node can therefore be found only after an
 * enumeration has listed it, and both device I/O gate checks must pass before the table changes.
 */
#include "quilmet/hid/backend.hpp"

#include <fmt/format.h>

#include "quilmet/hid/transport.hpp"
#include "quilmet/korvane/device_info.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::hid {

// A null lease table falls back to the process-wide one, so backends built without a table of
// their own share one set of leases.
HidBackend::HidBackend(std::shared_ptr<korvane::HidManager> manager, runtime::DeviceIoGateReceiver gate,
                       std::shared_ptr<NativeRecorder> recorder, std::shared_ptr<SoftwareIdLeaseTable> leases)
    : manager_(std::move(manager)),
      gate_(std::move(gate)),
      recorder_(std::move(recorder)),
      leases_(leases ? std::move(leases) : SoftwareIdLeaseTable::process()) {}

std::shared_ptr<HidBackend> HidBackend::shared() {
    static auto backend =
        std::make_shared<HidBackend>(korvane::HidManager::shared(), runtime::subscribe_device_io_gate());
    return backend;
}

Result<std::vector<std::shared_ptr<HidNodeRecord>>, NodeIoError> HidBackend::enumerate_hid_nodes() {
    if (!runtime::device_io_resumed_now(gate_)) return err(NodeIoError::backend(std::string(kIoSuspendedText)));
    auto devices = manager_->copy_devices();
    // No device set at all: nothing can be listed, which is a failure rather than an empty list.
    if (!devices) return err(NodeIoError::backend("Failed to get devices"));

    std::vector<korvane::DeviceInfoRecord> infos;
    for (auto device : *devices) {
        // One device can yield several records, and one whose info cannot be read is skipped
        // without failing the pass.
        auto read = korvane::read_device_info(manager_->hid(), device);
        if (!read) continue;
        for (auto& r : *read) infos.push_back(std::move(r));
    }
    for (const auto& r : infos) {
        if (r.vendor_id != kLogitechVendorId || !log::enabled(log::Level::Debug, kTransportTarget)) continue;
        // "matched" tests the usage pair alone, so a light interface that enumerate_hidpp_nodes
        // drops still logs true.
        log::debug(kTransportTarget, "logitech HID node",
                   {{"name", r.name},
                    {"pid", fmt::format("{:04x}", r.product_id)},
                    {"usage_page", fmt::format("0x{:04x}", r.usage_page)},
                    {"usage_id", fmt::format("0x{:04x}", r.usage_id)},
                    {"matched", is_hidpp_candidate(r.usage_page, r.usage_id)}});
    }
    std::vector<std::shared_ptr<HidNodeRecord>> records;
    records.reserve(infos.size());
    for (auto& r : infos) {
        records.push_back(std::make_shared<HidNodeRecord>(HidNodeRecord{std::move(r.name), std::move(r.manufacturer),
                                                                        std::move(r.serial_number), r.registry_entry_id,
                                                                        r.product_id, r.vendor_id, r.usage_id,
                                                                        r.usage_page, manager_}));
    }
    // I/O may have been suspended while the devices were read; the pass is then thrown away and
    // the previous table stays.
    if (!runtime::device_io_resumed_now(gate_)) return err(NodeIoError::backend(std::string(kIoSuspendedText)));
    std::map<HidNodeKey, std::shared_ptr<HidNodeRecord>> table;
    // Of two records with equal keys the later one stays in the table, while the returned list
    // keeps both.
    for (const auto& r : records) table.insert_or_assign(node_key(*r), r);
    {
        std::lock_guard lock(table_mutex_);
        node_table_.swap(table);
    }
    return records;
}

asio::awaitable<Result<std::vector<HidNodeInfo>, NodeIoError>> HidBackend::enumerate_all_nodes() {
    auto records = enumerate_hid_nodes();
    if (!records) co_return err(std::move(records).error());
    std::vector<HidNodeInfo> out;
    for (const auto& r : *records) out.push_back(to_hid_node_info(*r));
    co_return out;
}

asio::awaitable<Result<std::vector<HidNodeInfo>, NodeIoError>> HidBackend::enumerate_hidpp_nodes() {
    auto records = enumerate_hid_nodes();
    if (!records) co_return err(std::move(records).error());
    std::vector<HidNodeInfo> out;
    for (const auto& r : *records) {
        // The filter shapes only this answer; the table filled by the call above holds the dropped
        // nodes too.
        if (r->vendor_id == kLogitechVendorId && is_hidpp_candidate(r->usage_page, r->usage_id) &&
            !is_litra_light_interface(r->product_id, r->usage_page, r->usage_id)) {
            out.push_back(to_hid_node_info(*r));
        }
    }
    co_return out;
}

korvane::HotplugStream HidBackend::watch_hid_devices() { return manager_->watch_hid_devices(); }

// Gives null for a node absent from the last successful enumeration; a record already handed out
// stays valid when the table is replaced.
std::shared_ptr<HidNodeRecord> HidBackend::find_node(const HidNodeInfo& info) {
    std::lock_guard lock(table_mutex_);
    auto it = node_table_.find(node_key(info));
    return it == node_table_.end() ? nullptr : it->second;
}

}  // namespace quilmet::hid
