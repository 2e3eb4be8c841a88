#include "quilmet/platform/sim/session.hpp"

#include <cstring>

namespace quilmet::platform::sim {

SimSession::SimSession() { set_sleep_wake_times(0, 0); }

std::vector<std::uint8_t> SimSession::timeval_bytes(std::int64_t seconds, std::int32_t microseconds) {
    std::vector<std::uint8_t> bytes(16, 0);
    std::memcpy(bytes.data(), &seconds, 8);
    std::memcpy(bytes.data() + 8, &microseconds, 4);
    return bytes;
}

void SimSession::set_sleep_wake_times(std::int64_t sleep_us, std::int64_t wake_us) {
    std::lock_guard lock(mutex_);
    sleep_us_ = sleep_us;
    wake_us_ = wake_us;
    values_["kern.sleeptime"] = timeval_bytes(sleep_us / 1'000'000, static_cast<std::int32_t>(sleep_us % 1'000'000));
    values_["kern.waketime"] = timeval_bytes(wake_us / 1'000'000, static_cast<std::int32_t>(wake_us % 1'000'000));
}

void SimSession::sleep_and_wake() {
    std::int64_t sleep = 0;
    std::int64_t wake = 0;
    {
        std::lock_guard lock(mutex_);
        sleep = sleep_us_ + 1'000'000;
        wake = wake_us_ + 1'000'000;
    }
    set_sleep_wake_times(sleep, wake);
}

void SimSession::set_sysctl(std::string name, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    values_[std::move(name)] = std::move(bytes);
}

void SimSession::remove_sysctl(const std::string& name) {
    std::lock_guard lock(mutex_);
    values_.erase(name);
}

std::optional<std::size_t> SimSession::sysctl_by_name(std::string_view name, std::span<std::uint8_t> buffer) {
    calls_.record("sysctlbyname", std::string(name));
    if (calls_.take_failure("sysctlbyname")) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    if (it == values_.end() || it->second.size() > buffer.size()) return std::nullopt;
    std::memcpy(buffer.data(), it->second.data(), it->second.size());
    return it->second.size();
}

}  // namespace quilmet::platform::sim
