#pragma once
// The process environment and the user database, behind small interfaces so that directory and
// profile rules can be checked without touching the real process state.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quilmet::core::config {

class Environment {
public:
    virtual ~Environment() = default;
    // The variable's raw bytes, or none when it is not set.
    virtual std::optional<std::string> var(std::string_view name) const = 0;
};

// The environment of this process (getenv).
const Environment& process_environment();

// A fixed set of variables.
class MapEnvironment final : public Environment {
public:
    MapEnvironment() = default;
    MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
    std::optional<std::string> var(std::string_view name) const override;
    void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }

private:
    std::map<std::string, std::string, std::less<>> vars_;
};

class UserDatabase {
public:
    virtual ~UserDatabase() = default;
    // The home directory field of the process's real user, possibly empty; none when the lookup
    // fails or finds no entry.
    virtual std::optional<std::string> current_user_home() const = 0;
};

// getpwuid_r for getuid().
const UserDatabase& system_user_database();

// A user database with one answer.
class FixedUserDatabase final : public UserDatabase {
public:
    explicit FixedUserDatabase(std::optional<std::string> home) : home_(std::move(home)) {}
    std::optional<std::string> current_user_home() const override { return home_; }

private:
    std::optional<std::string> home_;
};

}  // namespace quilmet::core::config
