#pragma once
// What every stand-in area records and how a test makes a call fail: the log of calls made (name,
// arguments, thread) and one-shot or persistent failures keyed by call name.
//
// Every log of the stand-in keeps only its newest records: an agent run for hours against it
// would otherwise grow without end (each request to a node is logged). The call logs are bounded
// in bytes as well: their records are large (a call's arguments and thread name), and an idle
// agent's framework calls must fill them within its first minute, so that its memory levels off
// there instead of rising for half an hour.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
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
// The calls a stand-in area keeps: at most this many bytes of them (see record_bytes). Tests
// read a few hundred calls at most; the busiest areas of an idle agent fill it in seconds.
inline constexpr std::size_t kCallLogBytes = 64 * 1024;

// A log that drops its oldest records once it holds `limit` of them or, with a byte limit, once
// the next record would take the bytes its records hold (`record_bytes(record)`, found beside the
// record's type) past it. A record larger than the whole byte limit is kept alone. Not locked:
// its owner's lock guards it.
template <class T>
class BoundedLog {
public:
    explicit BoundedLog(std::size_t limit, std::size_t byte_limit = std::numeric_limits<std::size_t>::max())
        : limit_(limit), byte_limit_(byte_limit) {}

    void push(T record) {
        if (limit_ == 0) return;
        const std::size_t bytes = record_bytes(record);
        while (!records_.empty() && (records_.size() == limit_ || bytes_ + bytes > byte_limit_)) {
            bytes_ -= record_bytes(records_.front());
            records_.pop_front();
        }
        bytes_ += bytes;
        records_.push_back(std::move(record));
    }
    std::vector<T> snapshot() const { return std::vector<T>(records_.begin(), records_.end()); }
    void clear() {
        records_.clear();
        records_.shrink_to_fit();
        bytes_ = 0;
    }
    std::size_t size() const { return records_.size(); }
    auto begin() const { return records_.begin(); }
    auto end() const { return records_.end(); }

private:
    std::size_t limit_;
    std::size_t byte_limit_;
    std::size_t bytes_ = 0;
    std::deque<T> records_;
};

// The heap a string holds beyond its own object: nothing while it fits in place.
inline std::size_t heap_bytes(const std::string& s) {
    return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}
template <class E>
std::size_t heap_bytes(const std::vector<E>& v) {
    return v.capacity() * sizeof(E);
}

struct Call {
    std::string name;
    std::string args;
    std::string thread;
};

inline std::size_t record_bytes(const Call& c) {
    return sizeof(Call) + heap_bytes(c.name) + heap_bytes(c.args) + heap_bytes(c.thread);
}

// The newest calls, within kCallLogBytes.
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
    BoundedLog<Call> calls_{std::numeric_limits<std::size_t>::max(), kCallLogBytes};
    std::map<std::string, Failure, std::less<>> failures_;
};

}  // namespace quilmet::platform::sim
