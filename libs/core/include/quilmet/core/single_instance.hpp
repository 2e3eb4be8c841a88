#pragma once
// One agent per user and build profile: an exclusive advisory lock on "agent.lock" in the
// configuration directory, held for as long as the returned file stays open.

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <variant>

namespace quilmet::core {

// The display shows the path only; the system error stays available through cause().
struct LockError {
    struct ResolvePath {
        friend bool operator==(const ResolvePath&, const ResolvePath&) = default;
    };
    struct Open {
        std::error_code error;
        std::filesystem::path path;
        friend bool operator==(const Open&, const Open&) = default;
    };
    struct HeldByOther {
        std::filesystem::path path;
        friend bool operator==(const HeldByOther&, const HeldByOther&) = default;
    };
    struct Attempt {
        std::error_code error;
        std::filesystem::path path;
        friend bool operator==(const Attempt&, const Attempt&) = default;
    };
    using Variant = std::variant<ResolvePath, Open, HeldByOther, Attempt>;

    template <class V, std::enable_if_t<std::is_constructible_v<Variant, V&&>, int> = 0>
    LockError(V&& v) : value(std::forward<V>(v)) {}  // NOLINT(implicit)

    std::size_t index() const { return value.index(); }
    template <class V>
    bool is() const { return std::holds_alternative<V>(value); }
    template <class V>
    const V* get_if() const { return std::get_if<V>(&value); }
    // The system error behind Open and Attempt.
    std::optional<std::error_code> cause() const;

    friend bool operator==(const LockError&, const LockError&) = default;

    Variant value;
};

std::string fmt_lock_error(const LockError& error);

}  // namespace quilmet::core

template <>
struct fmt::formatter<quilmet::core::LockError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quilmet::core::LockError& v, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(quilmet::core::fmt_lock_error(v), ctx);
    }
};

#include "quilmet/core/config/build_profile.hpp"
#include "quilmet/core/config/environment.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::core {

// The open "agent.lock": the lock is held until this closes (or the process ends).
class LockHandle {
public:
    LockHandle(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    LockHandle(LockHandle&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
    LockHandle& operator=(LockHandle&& o) noexcept;
    LockHandle(const LockHandle&) = delete;
    LockHandle& operator=(const LockHandle&) = delete;
    ~LockHandle();

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

// Takes the exclusive lock on "agent.lock" in the profile's configuration directory, creating the
// directory when missing. Another holder gives HeldByOther. The file is never written.
Result<LockHandle, LockError> acquire_single_instance_lock(config::BuildProfile profile,
                                                           const config::Environment& env,
                                                           const config::UserDatabase& users);
Result<LockHandle, LockError> acquire_single_instance_lock();

}  // namespace quilmet::core
