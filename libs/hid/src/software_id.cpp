/*
 * Leases software ids from 1 to kMaxSoftwareId so that two opens of one HID node do not share one.
 * The table's set of (node key, id) pairs, guarded by its mutex, covers opens through the same
 * table, and a lock file per pair covers everyone else. A lease owns both claims and gives them
 * back when it is destroyed.
 */
#include "quilmet/hid/software_id.hpp"

#include <fmt/format.h>

#include "quilmet/hid/backend.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::hid {

// Ids are padded to two digits: key "node-1" with id 1 gives "node-1-sw-01".
std::string software_id_lock_file_name(std::string_view node_key, std::uint8_t id) {
    return fmt::format("{}-sw-{:02}", node_key, id);
}

// The lease shares ownership of the table because its destructor calls back into it.
SoftwareIdLease::SoftwareIdLease(std::shared_ptr<SoftwareIdLeaseTable> table, std::string node_key, std::uint8_t id,
                                 std::optional<LockFile> lock_file)
    : node_key_(std::move(node_key)), software_id_(id), lock_file_(std::move(lock_file)), table_(std::move(table)) {}

SoftwareIdLease::~SoftwareIdLease() {
    // Out of the table first: an open that finds the id free in between sees the file still
    // locked and moves on to the next id.
    table_->release(node_key_, software_id_);
    lock_file_.reset();
}

SoftwareIdLeaseTable::SoftwareIdLeaseTable(std::function<std::filesystem::path()> lock_dir)
    : lock_dir_(std::move(lock_dir)) {}

std::shared_ptr<SoftwareIdLeaseTable> SoftwareIdLeaseTable::over_directory(std::filesystem::path dir) {
    return std::make_shared<SoftwareIdLeaseTable>([dir = std::move(dir)] { return dir; });
}

// One table is shared by the whole process, while the directory is looked up again on each lease.
std::shared_ptr<SoftwareIdLeaseTable> SoftwareIdLeaseTable::process() {
    static auto table = std::make_shared<SoftwareIdLeaseTable>([] { return hid_lock_dir(); });
    return table;
}

std::unique_ptr<SoftwareIdLease> SoftwareIdLeaseTable::lease(std::string_view key_text) {
    auto node_key = hid_node_lock_key(key_text);
    std::optional<std::uint8_t> taken;
    std::optional<LockFile> file;
    {
        // Held for the whole search so that two opens of one node never pick the same id.
        std::lock_guard lock(mutex_);
        const auto dir = lock_dir_();
        for (std::uint8_t id = 1; id <= kMaxSoftwareId; ++id) {
            // Ids leased from this table are skipped without touching their files.
            if (pairs_.contains(std::pair(node_key, id))) continue;
            auto attempt = lock_node_file(dir, software_id_lock_file_name(node_key, id));
            if (!attempt) {
                // exchange returns the old value, so one table warns about this once.
                if (!warned_.exchange(true)) {
                    log::warn(kTransportTarget, kLockDirUnusableText,
                              {{"dir", dir.string()}, {"error", attempt.error().message}});
                }
                // With no usable lock file the id is still handed out, guarded by the table alone,
                // and the lease carries no file.
                taken = id;
                break;
            }
            // Otherwise the file is locked elsewhere and the search goes on with the next id.
            if (auto* held = std::get_if<LockFile>(&*attempt)) {
                taken = id;
                file.emplace(std::move(*held));
                break;
            }
        }
        if (taken) pairs_.emplace(node_key, *taken);
    }
    // Null means that every id for this node is in use.
    if (!taken) return nullptr;
    return std::make_unique<SoftwareIdLease>(shared_from_this(), std::move(node_key), *taken, std::move(file));
}

bool SoftwareIdLeaseTable::contains(std::string_view node_key, std::uint8_t id) const {
    std::lock_guard lock(mutex_);
    return pairs_.contains(std::pair(std::string(node_key), id));
}

std::size_t SoftwareIdLeaseTable::size() const {
    std::lock_guard lock(mutex_);
    return pairs_.size();
}

void SoftwareIdLeaseTable::release(const std::string& node_key, std::uint8_t id) {
    std::lock_guard lock(mutex_);
    pairs_.erase(std::pair(node_key, id));
}

}  // namespace quilmet::hid
