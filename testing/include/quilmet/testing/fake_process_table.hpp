#pragma once
// A process table that tests fill by hand: nothing reaches the machine's real processes. Each
// signal is recorded; a process can refuse signals, or end on one.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "quilmet/runtime/process_table.hpp"

namespace quilmet::testing {

class FakeProcessTable final : public runtime::ProcessTable {
  public:
    struct Signal {
        std::uint32_t pid;
        int signal;
        friend bool operator==(const Signal&, const Signal&) = default;
    };

    // Adds or replaces a process.
    void add(runtime::ProcessIdentity process);
    void remove(std::uint32_t pid);
    // kill() fails with EPERM for this pid (the process stays).
    void refuse_signals(std::uint32_t pid);
    // The process ends when it receives this signal.
    void end_on(std::uint32_t pid, int signal);

    std::vector<Signal> signals() const;
    std::size_t snapshot_count() const;

    std::vector<runtime::ProcessIdentity> snapshot() const override;
    std::optional<runtime::ProcessIdentity> lookup(std::uint32_t pid) const override;
    Result<void, std::error_code> kill(std::uint32_t pid, int signal) const override;

  private:
    mutable std::mutex mutex_;
    mutable std::map<std::uint32_t, runtime::ProcessIdentity> processes_;  // a signal can end one
    std::set<std::uint32_t> refusing_;
    std::set<std::pair<std::uint32_t, int>> ending_;
    mutable std::vector<Signal> signals_;
    mutable std::size_t snapshots_ = 0;
};

}  // namespace quilmet::testing
