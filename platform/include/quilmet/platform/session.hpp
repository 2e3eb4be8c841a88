#pragma once
// What the agent needs of the login session and the machine's state: sysctl values by name (the
// sleep and wake times among them).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quilmet::platform {

class Session {
public:
    virtual ~Session() = default;
    // sysctlbyname into `buffer`: the size of the value, or nullopt when the call fails (also when the
    // value does not fit).
    virtual std::optional<std::size_t> sysctl_by_name(std::string_view name, std::span<std::uint8_t> buffer) = 0;
};

}  // namespace quilmet::platform
