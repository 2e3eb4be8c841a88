/*
 * Keeps a mutex-guarded log of simulated calls, with arguments and calling thread's name, and a
 * table of failures to inject by call name. Readers get copies, so they can inspect them while
 * other threads go on recording.
 */
#include "quilmet/platform/sim/call_log.hpp"

#include "quilmet/runtime/thread.hpp"

namespace quilmet::platform::sim {

void CallLog::record(std::string_view name, std::string args) {
    std::lock_guard lock(mutex_);
    calls_.push({std::string(name), std::move(args), std::string(runtime::current_thread_name())});
}

std::vector<Call> CallLog::calls() const {
    std::lock_guard lock(mutex_);
    return calls_.snapshot();
}

std::vector<Call> CallLog::calls(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::vector<Call> out;
    for (const auto& c : calls_) {
        if (c.name == name) out.push_back(c);
    }
    return out;
}

std::size_t CallLog::count(std::string_view name) const { return calls(name).size(); }

void CallLog::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

void CallLog::fail(std::string_view name, std::int64_t code, unsigned times, unsigned after) {
    std::lock_guard lock(mutex_);
    failures_.insert_or_assign(std::string(name), Failure{code, times, after});
}

void CallLog::clear_failures() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

// Uses up one step of the failure planned for name. With succeeding = 1 and remaining = 2, the
// first call passes, the next two get the code and the fourth passes again.
std::optional<std::int64_t> CallLog::take_failure(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto it = failures_.find(name);
    if (it == failures_.end()) return std::nullopt;
    if (it->second.succeeding > 0) {
        --it->second.succeeding;
        return std::nullopt;
    }
    auto code = it->second.code;
    // A remaining of 0 from the start is never counted down, so that failure lasts until
    // clear_failures() or a new fail().
    if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
    return code;
}

}  // namespace quilmet::platform::sim
