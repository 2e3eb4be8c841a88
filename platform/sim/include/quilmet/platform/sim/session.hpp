#pragma once
// The stand-in session area: sysctl values that tests set. The sleep and wake times start at 0 and
// move when a test "sleeps" the machine; any value can be made to fail or to come in another size.
// "kern.bootsessionuuid" starts as the kernel's boot id, the audit session id as the process's
// (its audit session, else its session id), and the console session dictionary says the session
// is on the console. Failures: "sysctlbyname" (the code becomes errno), "SessionGetInfo" (the code
// is the status), "CGSessionCopyCurrentDictionary" (no dictionary).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quilmet/platform/session.hpp"
#include "quilmet/platform/sim/call_log.hpp"
#include "quilmet/platform/sim/core_foundation.hpp"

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
    // The call reports this size for `name` (copying what fits) instead of the value's own.
    void set_sysctl_reported_size(std::string name, std::optional<std::size_t> size);
    void set_audit_session_id(std::uint32_t id);
    // What CGSessionCopyCurrentDictionary builds in the installed CoreFoundation stand-in;
    // nullopt: no dictionary.
    void set_session_dictionary(std::optional<CFValue> dictionary);
    // A dictionary whose console key holds this boolean.
    void set_on_console(bool on_console);
    CallLog& calls() { return calls_; }

    // A 16-byte time value as the system lays it out.
    static std::vector<std::uint8_t> timeval_bytes(std::int64_t seconds, std::int32_t microseconds);

    // --- Session
    std::optional<std::size_t> sysctl_by_name(std::string_view name, std::span<std::uint8_t> buffer) override;
    std::int32_t session_get_info(std::uint32_t& session_id) override;
    CFDictionaryRef copy_current_session_dictionary() override;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::uint8_t>, std::less<>> values_;
    std::map<std::string, std::size_t, std::less<>> reported_sizes_;
    std::int64_t sleep_us_ = 0;
    std::int64_t wake_us_ = 0;
    std::uint32_t audit_session_id_ = 0;
    std::optional<CFValue> session_dictionary_;
    CallLog calls_;
};

}  // namespace quilmet::platform::sim
