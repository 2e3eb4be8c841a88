/*
 * Keeps an in-memory table of processes that tests fill, and answers lookups, snapshots and
 * signals from it without touching real processes. One mutex guards the table, the refusal and
 * ending rules, the recorded signals and the snapshot counter. kill consults the rules set
 * beforehand, records what it delivers and can itself shrink the table.
 */
#include "quilmet/testing/fake_process_table.hpp"

#include <cerrno>

namespace quilmet::testing {

void FakeProcessTable::add(runtime::ProcessIdentity process) {
    std::lock_guard lock(mutex_);
    const auto pid = process.pid;
    // A second add with the same pid replaces the entry.
    processes_.insert_or_assign(pid, std::move(process));
}

void FakeProcessTable::remove(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    // Rules from refuse_signals and end_on stay, so they still hold if the pid is added again.
    processes_.erase(pid);
}

void FakeProcessTable::refuse_signals(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    refusing_.insert(pid);
}

void FakeProcessTable::end_on(std::uint32_t pid, int signal) {
    std::lock_guard lock(mutex_);
    ending_.insert({pid, signal});
}

std::vector<FakeProcessTable::Signal> FakeProcessTable::signals() const {
    std::lock_guard lock(mutex_);
    return signals_;
}

std::size_t FakeProcessTable::snapshot_count() const {
    std::lock_guard lock(mutex_);
    return snapshots_;
}

std::vector<runtime::ProcessIdentity> FakeProcessTable::snapshot() const {
    std::lock_guard lock(mutex_);
    ++snapshots_;
    std::vector<runtime::ProcessIdentity> out;
    for (const auto& [pid, process] : processes_) out.push_back(process);
    return out;
}

std::optional<runtime::ProcessIdentity> FakeProcessTable::lookup(std::uint32_t pid) const {
    std::lock_guard lock(mutex_);
    if (auto it = processes_.find(pid); it != processes_.end()) return it->second;
    return std::nullopt;
}

Result<void, std::error_code> FakeProcessTable::kill(std::uint32_t pid, int signal) const {
    std::lock_guard lock(mutex_);
    // An unknown pid gives ESRCH even when it is marked as refusing. Neither error path records a
    // signal.
    if (!processes_.count(pid)) return err(std::error_code(ESRCH, std::system_category()));
    if (refusing_.count(pid)) return err(std::error_code(EPERM, std::system_category()));
    signals_.push_back({pid, signal});
    // Only the exact pair ends a process: after end_on(7, 15), signal 9 is recorded but pid 7
    // stays.
    if (ending_.count({pid, signal})) processes_.erase(pid);
    return {};
}

}  // namespace quilmet::testing
