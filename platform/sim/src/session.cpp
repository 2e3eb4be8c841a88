/*
 * Keeps a settable picture of one login session behind the calls that read it: sysctl values by
 * name, the audit session id and the session dictionary. The constructor seeds the state, partly
 * from the host's /proc, and the setters replace it piece by piece. The three reading calls log
 * themselves in calls_ and take a queued failure before they look at the state. mutex_ guards the
 * stored values and is taken inside each setter and reader, so code that calls one of them from
 * another method gives up the lock first.
 */
#include "quilmet/platform/sim/session.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>

#include "quilmet/platform/installed.hpp"

namespace quilmet::platform::sim {

namespace {

// Returns nullopt when the file cannot be opened and an empty string when it holds only blanks.
// Reading to end of stream matters here, since files under /proc report a size of zero.
std::optional<std::string> read_trimmed(const char* path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The process's audit session id; without audit sessions (the kernel's "unset" value) the session
// id of the process.
std::uint32_t own_audit_session_id() {
    if (auto text = read_trimmed("/proc/self/sessionid")) {
        std::uint32_t id = 0;
        const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), id);
        // The number must fill the whole text and fit 32 bits. Empty text, trailing characters or
        // the unset value 4294967295 all fall through to getsid.
        if (ec == std::errc() && end == text->data() + text->size() && id != 0xFFFFFFFFu) return id;
    }
    return static_cast<std::uint32_t>(getsid(0));
}

CFValue console_dictionary(bool on_console) {
    return CFValue{CFValueDictionary{CFEntry{std::string(kCGSSessionOnConsoleKey), CFValue{on_console}}}};
}

}  // namespace

SimSession::SimSession()
    : audit_session_id_(own_audit_session_id()), session_dictionary_(console_dictionary(true)) {
    // Gives both time values an entry from the start; without one, sysctl_by_name would answer
    // ENOENT for them.
    set_sleep_wake_times(0, 0);
    // As the system reports a string value: its bytes and the terminating NUL.
    if (auto boot_id = read_trimmed("/proc/sys/kernel/random/boot_id"); boot_id && !boot_id->empty()) {
        // A boot id of 36 characters becomes 37 bytes. If the host's file is absent or blank, the
        // name gets no entry here.
        std::vector<std::uint8_t> bytes(boot_id->begin(), boot_id->end());
        bytes.push_back(0);
        values_["kern.bootsessionuuid"] = std::move(bytes);
    }
}

// Lays the value out as 64-bit seconds at offset 0 and 32-bit microseconds at offset 8, in host
// byte order. The last four of the 16 bytes stay zero as padding.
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
    // For example, 1'500'000 splits into 1 second and 500'000 microseconds.
    values_["kern.sleeptime"] = timeval_bytes(sleep_us / 1'000'000, static_cast<std::int32_t>(sleep_us % 1'000'000));
    values_["kern.waketime"] = timeval_bytes(wake_us / 1'000'000, static_cast<std::int32_t>(wake_us % 1'000'000));
}

// Moves both times on by one second, which keeps the distance between them. It counts from
// sleep_us_ and wake_us_, so bytes that set_sysctl stored under the two names are overwritten.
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

// Overrides the size that sysctl_by_name returns for a name, without changing the value; nullopt
// lifts the override. A name that has no value still fails with ENOENT.
void SimSession::set_sysctl_reported_size(std::string name, std::optional<std::size_t> size) {
    std::lock_guard lock(mutex_);
    if (size) {
        reported_sizes_[std::move(name)] = *size;
    } else {
        reported_sizes_.erase(name);
    }
}

void SimSession::set_audit_session_id(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    audit_session_id_ = id;
}

void SimSession::set_session_dictionary(std::optional<CFValue> dictionary) {
    std::lock_guard lock(mutex_);
    session_dictionary_ = std::move(dictionary);
}

void SimSession::set_on_console(bool on_console) {
    set_session_dictionary(console_dictionary(on_console));
}

std::optional<std::size_t> SimSession::sysctl_by_name(std::string_view name, std::span<std::uint8_t> buffer) {
    calls_.record("sysctlbyname", std::string(name));
    if (auto code = calls_.take_failure("sysctlbyname")) {
        // The queued code becomes errno, as a failing system call would leave it.
        errno = static_cast<int>(*code);
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    if (it == values_.end()) {
        errno = ENOENT;
        return std::nullopt;
    }
    // An override skips the ENOMEM check: what fits is copied and the set size is returned as is.
    // With a 16-byte value, a 16-byte buffer and an override of 8, all 16 bytes are written and 8
    // is returned.
    if (auto reported = reported_sizes_.find(name); reported != reported_sizes_.end()) {
        std::memcpy(buffer.data(), it->second.data(), std::min(it->second.size(), buffer.size()));
        return reported->second;
    }
    // A value exactly as long as the buffer still fits; a longer one fails with nothing written.
    if (it->second.size() > buffer.size()) {
        errno = ENOMEM;
        return std::nullopt;
    }
    std::memcpy(buffer.data(), it->second.data(), it->second.size());
    return it->second.size();
}

std::int32_t SimSession::session_get_info(std::uint32_t& session_id) {
    calls_.record("SessionGetInfo");
    // On a queued failure session_id keeps the caller's value.
    if (auto code = calls_.take_failure("SessionGetInfo")) return static_cast<std::int32_t>(*code);
    std::lock_guard lock(mutex_);
    session_id = audit_session_id_;
    return 0;
}

CFDictionaryRef SimSession::copy_current_session_dictionary() {
    calls_.record("CGSessionCopyCurrentDictionary");
    if (calls_.take_failure("CGSessionCopyCurrentDictionary")) return 0;
    std::optional<CFValue> dictionary;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock so that make_value, a call into another object, runs without it.
        dictionary = session_dictionary_;
    }
    // Built in the CoreFoundation stand-in the caller releases it with.
    auto cf = std::dynamic_pointer_cast<SimCoreFoundation>(Installed<CoreFoundation>::get());
    // The cast gives null when the installed CoreFoundation is not the simulated one, and the
    // caller then gets 0, just as when no dictionary is set.
    if (!dictionary || !cf) return 0;
    return cf->make_value(*dictionary);
}

}  // namespace quilmet::platform::sim
