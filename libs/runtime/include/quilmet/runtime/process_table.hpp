#pragma once
// The machine's running processes as the agent needs them: to find an older copy of itself and
// to stop a helper whose identity it has confirmed. Behind an interface, so that tests never see
// (or signal) the real processes of the machine.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::runtime {

// One running process. Only the pid is always known; the rest is what the system would tell.
struct ProcessIdentity {
    std::uint32_t pid = 0;
    // The process's own name (Linux: /proc/PID/comm, at most 15 bytes).
    std::string name;
    // The real user id.
    std::optional<std::uint32_t> uid;
    // Whole seconds since the Unix epoch.
    std::optional<std::uint64_t> start_time;
    // The executable's path; a replaced image reads with " (deleted)" at its end.
    std::optional<std::filesystem::path> executable;

    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

class ProcessTable {
  public:
    virtual ~ProcessTable() = default;
    // Every running process now (a process that has ended but is not yet reaped is not running).
    virtual std::vector<ProcessIdentity> snapshot() const = 0;
    // One pid, read afresh; none when no process runs under it.
    virtual std::optional<ProcessIdentity> lookup(std::uint32_t pid) const = 0;
    // Sends a signal; the system's error when it is refused or the process is gone.
    virtual Result<void, std::error_code> kill(std::uint32_t pid, int signal) const = 0;
};

// The system's table (Linux: /proc).
const ProcessTable& system_process_table();

// kill(2) on the system's table.
Result<void, std::error_code> kill(std::uint32_t pid, int signal);

// How a process is asked to leave.
struct EvictionPolicy {
    Duration limit{};                    // how long to wait for it to go
    Duration poll{};                     // between checks; zero: no pause
    std::optional<Duration> kill_grace;  // SIGKILL once after this long, when set
    bool evict_unconfirmed = false;      // signal a tenant whose identity cannot be checked

    friend bool operator==(const EvictionPolicy&, const EvictionPolicy&) = default;
};

enum class TerminateOutcome : std::uint8_t { Left, StillRunning };

// SIGTERM, then a check every `poll`: gone, or the pid now running another process (start time
// or executable differ, where both sides know them), counts as left; SIGKILL once at
// `kill_grace`; still running at `limit`.
TerminateOutcome terminate_and_wait(const ProcessTable& table, const Clock& clock,
                                    const ProcessIdentity& target, const EvictionPolicy& policy);

// Paths equal component by component (redundant separators do not matter; nothing is resolved).
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `now` is the process `target` names: false when a start time or an executable known on
// both sides differs.
bool same_process(const ProcessIdentity& target, const ProcessIdentity& now);

}  // namespace quilmet::runtime
