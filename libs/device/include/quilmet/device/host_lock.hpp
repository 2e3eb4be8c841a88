#pragma once
// The cross-process lock on one receiver's register phase: a non-blocking flock of the node's
// lock file in "quilmet-locks", polled every 20 ms up to a budget. The lock belongs to the open
// file, so two takers in one process exclude each other as two processes do.

#include <asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quilmet/device/inventory/probe_records.hpp"
#include "quilmet/hid/lock_file.hpp"
#include "quilmet/hid/node.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::device {

inline constexpr std::string_view kHostLockTarget = "quilmet_device::host_lock";
inline constexpr runtime::Duration kHostLockPollInterval = std::chrono::milliseconds(20);
// The budget of pairing, the unpair write and the route opener.
inline constexpr runtime::Duration kHostLockBudget = std::chrono::seconds(8);
// What pairing and the unpair write fail with when the lock stays held elsewhere.
inline constexpr std::string_view kHostLockHeldText = "the receiver's registers are held by another Quilmet process";

// A held lock, or none when the lock folder or file was unusable (the taker goes on without
// cross-process exclusion). Dropping it closes the file, which releases the lock; the file stays.
struct HostLock {
    std::optional<hid::LockFile> file;
    bool holds_file() const { return file.has_value(); }
};

// Where the lock files live and which clock times the polls; tests give their own.
struct HostLockPlace {
    const runtime::Clock* clock = &runtime::real_clock();
    std::optional<std::filesystem::path> dir;  // none: hid_lock_dir() at each attempt
};

// One attempt first, then one every 20 ms while the lock is busy and the clock, read right after
// a busy attempt, is before now + budget. None when another holder kept it past the budget.
asio::awaitable<std::optional<HostLock>> acquire_host_lock(std::string node_key, runtime::Duration budget,
                                                           HostLockPlace place = {});
// The probe's taker: the candidate's node key with the pass's host lock budget.
asio::awaitable<std::optional<HostLock>> acquire_probe_host_lock(const hid::HidNodeInfo& candidate,
                                                                 const ProbeBudgets& budgets, HostLockPlace place = {});

}  // namespace quilmet::device
