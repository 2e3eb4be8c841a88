#pragma once
// The stand-in session area: sysctl values that tests set. The sleep and wake times start at 0 and
// move when a test "sleeps" the machine; any value can be made to fail or to come in another size.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quilmet/platform/session.hpp"
#include "quilmet/platform/sim/call_log.hpp"

namespace quilmet::platform::sim {

class SimSession final : public Session {
public:
    SimSession();

    // --- test controls
    // kern.sleeptime and kern.waketime as 16-byte time values (seconds, microseconds).
    void set_sleep_wake_times(std::int64_t sleep_us, std::int64_t wake_us);
    // One sleep and wake: both times move forward by a second.
    void sleep_and_wake();
    void set_sysctl(std::string name, std::vector<std::uint8_t> bytes);
    void remove_sysctl(const std::string& name);
    CallLog& calls() { return calls_; }

    // A 16-byte time value as the system lays it out.
    static std::vector<std::uint8_t> timeval_bytes(std::int64_t seconds, std::int32_t microseconds);

    // --- Session
    std::optional<std::size_t> sysctl_by_name(std::string_view name, std::span<std::uint8_t> buffer) override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> values_;
    std::int64_t sleep_us_ = 0;
    std::int64_t wake_us_ = 0;
    CallLog calls_;
};

}  // namespace quilmet::platform::sim
