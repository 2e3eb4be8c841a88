#pragma once
// What every stand-in area records and how a test makes a call fail: the log of calls made (name,
// arguments, thread) and one-shot or persistent failures keyed by call name.
//
// Every log of the stand-in keeps only its newest records: an agent run for hours against it
// would otherwise grow without end (each request to a node is logged).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quilmet::platform::sim {

// The requests kept per node (what the control channel's `requests` answers).
inline constexpr std::size_t kRequestLogLimit = 4096;
// The calls a stand-in area keeps.
inline constexpr std::size_t kCallLogLimit = 16384;

// A log that drops its oldest record once it holds `limit`. Not locked: its owner's lock guards it.
template <class T>
class BoundedLog {
public:
    explicit BoundedLog(std::size_t limit) : limit_(limit) {}

    void push(T record) {
        if (limit_ == 0) return;
        if (records_.size() == limit_) records_.pop_front();
        records_.push_back(std::move(record));
    }
    std::vector<T> snapshot() const { return std::vector<T>(records_.begin(), records_.end()); }
    void clear() { records_.clear(); }
    std::size_t size() const { return records_.size(); }
    auto begin() const { return records_.begin(); }
    auto end() const { return records_.end(); }

private:
    std::size_t limit_;
    std::deque<T> records_;
};

struct Call {
    std::string name;
    std::string args;
    std::string thread;
};

// The newest kCallLogLimit calls.
class CallLog {
public:
    void record(std::string_view name, std::string args = {});
    std::vector<Call> calls() const;
    std::vector<Call> calls(std::string_view name) const;
    std::size_t count(std::string_view name) const;
    void clear();

    // The next `times` calls of `name` (or every call, when times is 0) fail with `code`, once
    // `after` calls have gone through.
    void fail(std::string_view name, std::int64_t code, unsigned times = 1, unsigned after = 0);
    void clear_failures();
    // The failure code for this call of `name`, if one is set; consumes one of a counted failure.
    std::optional<std::int64_t> take_failure(std::string_view name);

private:
    struct Failure {
        std::int64_t code;
        unsigned remaining;  // 0: every call
        unsigned succeeding;  // calls that still go through first
    };
    mutable std::mutex mutex_;
    BoundedLog<Call> calls_{kCallLogLimit};
    std::map<std::string, Failure, std::less<>> failures_;
};

}  // namespace quilmet::platform::sim
