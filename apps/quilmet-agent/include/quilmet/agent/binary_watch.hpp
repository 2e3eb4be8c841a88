#pragma once
// The binary-update watch: a thread that polls the own executable's size and modification time
// every 10 s and tells the core, through the stop-request channel, when the file was replaced
// (the same changed identity on two polls) or removed (missing on three polls in a row).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <variant>

#include "quilmet/agent/lifecycle/stop_request.hpp"
#include "quilmet/core/config/build_profile.hpp"
#include "quilmet/runtime/clock.hpp"

namespace quilmet::agent::binary_watch {

inline constexpr std::string_view kTarget = "quilmet_agent::binary_watch";
inline constexpr std::string_view kThreadName = "quilmet-binary-watch";
inline constexpr std::chrono::seconds kPollPeriod{10};
inline constexpr std::uint32_t kPollsToConfirmRemoval = 3;
// A path through this folder is a translocated copy, which the system removes by itself.
inline constexpr std::string_view kTranslocationComponent = "AppTranslocation";

struct ExecutableIdentity {
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::uint32_t modified_nanoseconds = 0;
    friend bool operator==(const ExecutableIdentity&, const ExecutableIdentity&) = default;
};

struct Present {
    ExecutableIdentity identity;
};
struct Missing {};
struct Unreadable {};
using ExecutableProbe = std::variant<Present, Missing, Unreadable>;

// stat (following links): Missing on ENOENT, Unreadable on any other failure or a time that
// cannot be represented.
ExecutableProbe read_executable_identity(const std::filesystem::path& path);

// False when a component of `path` is exactly "AppTranslocation".
bool report_removal_for(const std::filesystem::path& path);

using IdentityReader = std::function<ExecutableProbe(const std::filesystem::path&)>;

// What the watch asks of the system; tests replace any of them.
struct BinaryWatchPorts {
    std::function<std::optional<std::filesystem::path>()> executable_path =
        core::config::current_executable_path;
    IdentityReader read_identity = read_executable_identity;
    const runtime::Clock* clock = &runtime::real_clock();
};

// The watch thread's state, owned by it.
struct BinaryWatch {
    std::filesystem::path path;
    ExecutableIdentity baseline;  // read at start-up, never updated
    std::optional<ExecutableIdentity> candidate;
    std::uint32_t missing_polls = 0;
    bool report_removal = true;
    lifecycle::StopRequestSender stop_requests;
    IdentityReader read_identity = read_executable_identity;
    const runtime::Clock* clock = &runtime::real_clock();
};

// Resolves the own path and its baseline, then starts and detaches the watch thread. Every
// failure is logged and the sender dropped; start-up goes on without a watch.
void start_binary_watch(lifecycle::StopRequestSender stop_requests, BinaryWatchPorts ports = {});

// The thread's body: returns once a removal was reported or the core took a change (or is gone).
void run_binary_watch(BinaryWatch watch);

}  // namespace quilmet::agent::binary_watch
