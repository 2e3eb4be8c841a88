#pragma once
// What the agent needs of the login session and the machine's state: sysctl values by name (the
// sleep and wake times, the boot session id), the caller's security session, and the console
// session dictionary.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quilmet/platform/core_foundation.hpp"

namespace quilmet::platform {

// The key of the session dictionary whose boolean says whether the session is on the console.
inline constexpr std::string_view kCGSSessionOnConsoleKey = "kCGSSessionOnConsoleKey";

class Session {
public:
    virtual ~Session() = default;
    // sysctlbyname into `buffer`: the size the call reports, or nullopt when the call fails (also
    // when the value does not fit), with errno telling why.
    virtual std::optional<std::size_t> sysctl_by_name(std::string_view name,
                                                      std::span<std::uint8_t> buffer) = 0;
    // SessionGetInfo for the caller's security session, asking for the session id only: the
    // status (0 on success).
    virtual std::int32_t session_get_info(std::uint32_t& session_id) = 0;
    // CGSessionCopyCurrentDictionary: an owned dictionary of the installed CoreFoundation area, or
    // 0 when there is no session.
    virtual CFDictionaryRef copy_current_session_dictionary() = 0;
};

}  // namespace quilmet::platform
