#include "quilmet/core/single_instance.hpp"

namespace quilmet::core {

std::optional<std::error_code> LockError::cause() const {
    if (const auto* e = get_if<Open>()) return e->error;
    if (const auto* e = get_if<Attempt>()) return e->error;
    return std::nullopt;
}

std::string fmt_lock_error(const LockError& error) {
    if (error.is<LockError::ResolvePath>()) return "could not resolve lock path";
    if (const auto* e = error.get_if<LockError::Open>())
        return fmt::format("could not open lock file at {}", e->path.string());
    if (const auto* e = error.get_if<LockError::HeldByOther>())
        return fmt::format("another instance already holds the lock at {}", e->path.string());
    const auto& e = std::get<LockError::Attempt>(error.value);
    return fmt::format("lock attempt at {} failed", e.path.string());
}

}  // namespace quilmet::core
