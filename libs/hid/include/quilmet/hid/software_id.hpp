#pragma once
// HID++ software-id leases: each open HID++ channel gets an id 1..15 that no other channel of
// this process (the lease table) nor, through lock files, of another agent process holds on the
// same node. Id 0 is never leased: devices send their own notifications with it.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "quilmet/hid/lock_file.hpp"

namespace quilmet::hid {

inline constexpr std::uint8_t kMaxSoftwareId = 15;
inline constexpr std::string_view kAllSoftwareIdsLeasedText =
    "all 15 HID++ software ids on this node are leased by this or other Quilmet processes — refusing an open "
    "that would share one";
inline constexpr std::string_view kLockDirUnusableText =
    "HID++ software-id lock directory unusable — ids are unique to this process only, so another Quilmet process "
    "opening the same device may cross-match replies";

// The lock file of one lease: the node key, "-sw-" and the id as two digits.
std::string software_id_lock_file_name(std::string_view node_key, std::uint8_t id);

class SoftwareIdLeaseTable;

// One leased software id; dropping it releases the lease: the pair leaves the table, then the
// lock file closes (which ends its flock). Never copied.
class SoftwareIdLease {
public:
    SoftwareIdLease(std::shared_ptr<SoftwareIdLeaseTable> table, std::string node_key, std::uint8_t id,
                    std::optional<LockFile> lock_file);
    ~SoftwareIdLease();
    SoftwareIdLease(const SoftwareIdLease&) = delete;
    SoftwareIdLease& operator=(const SoftwareIdLease&) = delete;

    const std::string& node_key() const { return node_key_; }
    std::uint8_t software_id() const { return software_id_; }
    // Absent when the lock directory proved unusable.
    const std::optional<LockFile>& lock_file() const { return lock_file_; }

private:
    std::string node_key_;
    std::uint8_t software_id_;
    std::optional<LockFile> lock_file_;
    std::shared_ptr<SoftwareIdLeaseTable> table_;
};

// The (node key, id) pairs of this process's live leases, and the once-only warning flag of an
// unusable lock directory. The agent uses one per process; tests make their own over a
// directory of their own.
class SoftwareIdLeaseTable : public std::enable_shared_from_this<SoftwareIdLeaseTable> {
public:
    // `lock_dir` is asked once per lease search.
    explicit SoftwareIdLeaseTable(std::function<std::filesystem::path()> lock_dir);
    static std::shared_ptr<SoftwareIdLeaseTable> over_directory(std::filesystem::path dir);
    // The process's table over hid_lock_dir(); created on first use, never freed.
    static std::shared_ptr<SoftwareIdLeaseTable> process();

    // The lowest id not in the table and not locked by another holder, or none when all 15 are
    // taken. An unusable lock directory gives the id without a lock file (and one warning).
    std::unique_ptr<SoftwareIdLease> lease(std::string_view key_text);

    bool contains(std::string_view node_key, std::uint8_t id) const;
    std::size_t size() const;
    std::filesystem::path lock_dir() const { return lock_dir_(); }

private:
    friend class SoftwareIdLease;
    void release(const std::string& node_key, std::uint8_t id);

    std::function<std::filesystem::path()> lock_dir_;
    mutable std::mutex mutex_;
    std::set<std::pair<std::string, std::uint8_t>, std::less<>> pairs_;
    std::atomic<bool> warned_{false};
};

}  // namespace quilmet::hid
