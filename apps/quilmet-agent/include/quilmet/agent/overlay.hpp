#pragma once
// The overlay helper ("quilmet-overlay") and its role: where the helper is found, the role files
// (a lock the serving helper keeps locked, a claim in which it says who it is), reading the role,
// asking a stale tenant to leave, and the supervisor thread that keeps one helper of this run
// alive.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/process.hpp"
#include "quilmet/runtime/process_table.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::agent {

inline constexpr std::string_view kOverlayTarget = "quilmet_agent::overlay";
inline constexpr std::string_view kOverlayHelperName = "quilmet-overlay";

using runtime::EvictionPolicy;
using runtime::ProcessIdentity;

// --- Where the helper is -------------------------------------------------------------------

// The helper inside every application bundle that encloses `executable`, innermost bundle first,
// three names per bundle.
std::vector<std::filesystem::path> locate_overlay_helper(const std::filesystem::path& executable);

// The candidates, in order: beside the executable, inside its bundles, then the first regular
// file of the name on `path_variable` (an empty entry is `cwd`). Empty without an executable.
std::vector<std::filesystem::path> find_overlay_helper(const std::optional<std::filesystem::path>& executable,
                                                       const std::optional<std::string>& path_variable,
                                                       const std::filesystem::path& cwd);
// Over this process's executable, PATH and working directory.
std::vector<std::filesystem::path> find_overlay_helper();

// The configuration directory of this process's build profile.
std::optional<std::filesystem::path> current_config_dir();

// --- The role --------------------------------------------------------------------------------

struct OverlayRole {
    std::filesystem::path lock;   // "overlay.lock"
    std::filesystem::path claim;  // "overlay.claim"
};

OverlayRole overlay_role_paths(std::filesystem::path dir);

// A tenant's claim: "run N pid N" and " (image)" when it names one that is valid UTF-8.
struct RoleRecord {
    std::uint64_t run = 0;
    std::uint64_t compat = 0;
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> started_at;
    std::optional<std::filesystem::path> image;

    friend bool operator==(const RoleRecord&, const RoleRecord&) = default;
};

// key=value lines; none when a required key is missing or a number does not parse.
std::optional<RoleRecord> parse_role_claim(std::string_view text);

struct RoleFree {
    friend bool operator==(const RoleFree&, const RoleFree&) = default;
};
struct RoleHeld {
    RoleRecord record;
    friend bool operator==(const RoleHeld&, const RoleHeld&) = default;
};
struct RoleHeldUnidentified {
    friend bool operator==(const RoleHeldUnidentified&, const RoleHeldUnidentified&) = default;
};
// "free", "held by {record}", "held by an unidentified tenant".
using RoleState = std::variant<RoleFree, RoleHeld, RoleHeldUnidentified>;

// Looks at the role files afresh; never creates them and never keeps the lock.
Result<RoleState, std::error_code> read_role(const OverlayRole& role);

// --- Asking a tenant to leave ----------------------------------------------------------------

enum class IdentityVerdict : std::uint8_t { Same, Different, Inconclusive };
std::string_view identity_verdict_name(IdentityVerdict verdict);

// The verdict on the process now behind a recorded tenant's pid; Same when it is confirmed
// (with `evict_unconfirmed`, also when nothing can be compared).
IdentityVerdict judge_tenant(const RoleRecord& record, const ProcessIdentity& process,
                             bool evict_unconfirmed);

struct TakeoverSignal {
    enum class Kind : std::uint8_t { AlreadyGone, Left, Refused, Stubborn };
    Kind kind = Kind::AlreadyGone;
    IdentityVerdict verdict = IdentityVerdict::Same;  // with Refused
    friend bool operator==(const TakeoverSignal&, const TakeoverSignal&) = default;
};
// "AlreadyGone", "Left", "Refused", "Stubborn".
std::string_view takeover_signal_name(TakeoverSignal::Kind kind);

// What asking a tenant to leave needs of the world.
struct EvictionPorts {
    const runtime::ProcessTable* processes = &runtime::system_process_table();
    const runtime::Clock* clock = &runtime::real_clock();
};

TakeoverSignal evict_tenant(const RoleRecord& record, const EvictionPolicy& policy,
                            const EvictionPorts& ports = {});

// The other processes (not `self_pid`) of the snapshot whose executable is `image`.
std::vector<ProcessIdentity> find_process_by_image(const std::vector<ProcessIdentity>& snapshot,
                                                   std::uint32_t self_pid,
                                                   const std::filesystem::path& image);

struct TakeoverProbe {
    enum class Kind : std::uint8_t { NoCandidate, Ambiguous, Left, Stubborn };
    Kind kind = Kind::NoCandidate;
    std::size_t running = 0;                     // with Ambiguous
    std::optional<std::filesystem::path> image;  // the image looked at, but with NoCandidate
    friend bool operator==(const TakeoverProbe&, const TakeoverProbe&) = default;
};

// An unidentified tenant found by image: the first candidate with any other process running it;
// exactly one is asked to leave, several are left alone.
TakeoverProbe evict_by_image(const std::vector<std::filesystem::path>& candidates, std::uint32_t self_pid,
                             const EvictionPolicy& policy, const EvictionPorts& ports = {});

// --- The supervisor --------------------------------------------------------------------------

// The policy for stale tenants of the supervisor: 5 s, checks every 100 ms, SIGKILL after 2 s,
// nothing unconfirmed.
EvictionPolicy supervisor_eviction_policy();

struct OverlaySupervisor {
    std::filesystem::path helper;
    OverlayRole role;
    runtime::Duration claim_wait = std::chrono::seconds(15);
    runtime::Duration poll = std::chrono::milliseconds(500);
    runtime::Duration backoff = std::chrono::seconds(2);
    runtime::Duration backoff_initial = std::chrono::seconds(2);
    runtime::Duration backoff_max = std::chrono::seconds(60);
    runtime::Duration stable_run = std::chrono::seconds(30);
    std::optional<runtime::Instant> held_since;
    std::uint64_t own_run = 0;
    std::uint64_t run = 0;
};

namespace event {
struct RoleHeld {
    RoleState reading;
};
struct FinishedRun {
    RoleRecord claim;
};
struct UnidentifiedTenant {};
struct Started {
    std::uint32_t pid = 0;
};
struct Exited {
    runtime::ExitStatus status;
    runtime::Duration ran{};
};
struct StartFailed {
    std::error_code error;
};
struct Backoff {
    runtime::Duration pause{};
};
}  // namespace event

// What the loop reports; each has its status line.
using SupervisorEvent = std::variant<event::RoleHeld, event::FinishedRun, event::UnidentifiedTenant,
                                     event::Started, event::Exited, event::StartFailed, event::Backoff>;

// A started helper: the supervisor waits for it to end.
class HelperChild {
  public:
    virtual ~HelperChild() = default;
    virtual std::uint32_t pid() const = 0;
    virtual Result<runtime::ExitStatus, std::error_code> wait() = 0;
};

// What the supervisor needs of the world; the defaults are the system's.
struct SupervisorPorts {
    std::function<Result<RoleState, std::error_code>(const OverlayRole&)> read_role = agent::read_role;
    // Starts the helper as a child with these variables added to the environment.
    std::function<Result<std::unique_ptr<HelperChild>, std::error_code>(
        const std::filesystem::path& helper, std::vector<std::pair<std::string, std::string>> env)>
        launch;  // empty: spawned with runtime::spawn_child
    std::function<std::vector<std::filesystem::path>()> helper_candidates = [] {
        return find_overlay_helper();
    };
    EvictionPorts eviction;
    std::uint32_t self_pid = 0;  // 0: this process's
};

// Logs one event and does the evictions it calls for; `warned` is kept over a stretch of
// UnidentifiedTenant reports, so that one stretch warns and evicts once.
void evict_stale_overlay(bool& warned, const SupervisorEvent& event, const SupervisorPorts& ports);

// One pass of the loop: read the role and wait, evict or start the helper and wait for it, then
// the pause that follows.
void supervise_once(OverlaySupervisor& supervisor, bool& warned, const SupervisorPorts& ports);

// The body of the thread "quilmet-overlay-supervisor": never returns.
[[noreturn]] void run_overlay_supervisor(OverlaySupervisor supervisor, SupervisorPorts ports = {});

}  // namespace quilmet::agent

template <>
struct fmt::formatter<quilmet::agent::RoleRecord> : fmt::formatter<std::string_view> {
    auto format(const quilmet::agent::RoleRecord& record, fmt::format_context& ctx) const
        -> fmt::format_context::iterator;
};

template <>
struct fmt::formatter<quilmet::agent::RoleState> : fmt::formatter<std::string_view> {
    auto format(const quilmet::agent::RoleState& state, fmt::format_context& ctx) const
        -> fmt::format_context::iterator;
};

// Debug forms: "Refused(Different)", "Ambiguous { running: 2 }".
template <>
struct fmt::formatter<quilmet::agent::TakeoverSignal> : fmt::formatter<std::string_view> {
    auto format(const quilmet::agent::TakeoverSignal& signal, fmt::format_context& ctx) const
        -> fmt::format_context::iterator;
};

template <>
struct fmt::formatter<quilmet::agent::TakeoverProbe> : fmt::formatter<std::string_view> {
    auto format(const quilmet::agent::TakeoverProbe& probe, fmt::format_context& ctx) const
        -> fmt::format_context::iterator;
};

template <>
struct fmt::formatter<quilmet::agent::SupervisorEvent> : fmt::formatter<std::string_view> {
    auto format(const quilmet::agent::SupervisorEvent& event, fmt::format_context& ctx) const
        -> fmt::format_context::iterator;
};
