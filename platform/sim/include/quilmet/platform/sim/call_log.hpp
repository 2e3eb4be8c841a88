#pragma once
// What every stand-in area records and how a test makes a call fail: the log of calls made (name,
// arguments, thread) and one-shot or persistent failures keyed by call name.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quilmet::platform::sim {

struct Call {
    std::string name;
    std::string args;
    std::string thread;
};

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
    std::vector<Call> calls_;
    std::map<std::string, Failure, std::less<>> failures_;
};

}  // namespace quilmet::platform::sim
