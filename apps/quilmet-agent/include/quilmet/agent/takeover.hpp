#pragma once
// One agent per user. The first step of the agent's main: take the single-instance lock; when
// another agent holds it, ask that agent for its protocol version; an older one is asked to end
// (SIGTERM) and its lock is waited for, a newer or equal one, or one that cannot be asked, stays
// in charge and this process ends.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quilmet/core/config/build_profile.hpp"
#include "quilmet/core/config/environment.hpp"
#include "quilmet/core/single_instance.hpp"
#include "quilmet/ipc/client.hpp"
#include "quilmet/ipc/local_socket.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/process_table.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::agent {

inline constexpr std::string_view kAgentTarget = "quilmet_agent";
inline constexpr std::string_view kTakeoverTarget = "quilmet_agent::takeover";
// The agent's process name; only processes of exactly this name are older copies of it.
inline constexpr std::string_view kAgentProcessName = "quilmet-agent";

// What the holder answered on the agent socket.
struct HolderAnswer {
    std::uint32_t version = 0;
    // The pid on the other end of the connection, when the socket tells it.
    std::optional<std::uint32_t> peer_pid;
};

// Why the holder could not be asked. None of these is logged: the holder stays in charge.
struct ProbeFailure {
    enum class Kind : std::uint8_t { Connect, Call, Timeout };
    Kind kind = Kind::Connect;
    std::string message;
};

// Asks the lock holder for its protocol version; blocks until it has an answer or gives up.
using HolderProbe = std::function<Result<HolderAnswer, ProbeFailure>()>;

// Asks the agent on the socket (nothing: the agent socket of this process's environment) for its
// protocol version, on a run time of its own.
Result<HolderAnswer, ProbeFailure> query_holder_protocol_version(std::optional<ipc::LocalSocketName> socket);
Result<HolderAnswer, ProbeFailure> query_holder_protocol_version();

// The client's answer as the takeover reads it.
Result<HolderAnswer, ProbeFailure> holder_probe_result(
    Result<ipc::ProtocolVersionAnswer, ipc::ClientError> answer);

// Runs an asynchronous probe (`make()` returns an asio::awaitable of the probe's result) to its
// end on a single-threaded run time of its own, which is gone before this returns. The real
// probe plugs in as `run_probe_on_own_runtime([] { return <the client's query>(); })`.
namespace detail {
// co_spawn's completion needs a default-constructible result.
template <class Awaitable>
asio::awaitable<std::optional<Result<HolderAnswer, ProbeFailure>>> optional_probe(Awaitable probe) {
    auto result = co_await std::move(probe);
    co_return std::optional<Result<HolderAnswer, ProbeFailure>>(std::move(result));
}
}  // namespace detail

template <class MakeProbe>
Result<HolderAnswer, ProbeFailure> run_probe_on_own_runtime(MakeProbe make) {
    std::optional<Result<HolderAnswer, ProbeFailure>> outcome;
    {
        asio::io_context context(1);
        asio::co_spawn(
            context, detail::optional_probe(make()),
            [&outcome](std::exception_ptr error, std::optional<Result<HolderAnswer, ProbeFailure>> value) {
                if (error || !value) {
                    outcome = err(ProbeFailure{ProbeFailure::Kind::Call, "the probe failed"});
                } else {
                    outcome = std::move(value);
                }
            });
        context.run();
    }
    if (!outcome) return err(ProbeFailure{ProbeFailure::Kind::Call, "the probe did not finish"});
    return std::move(*outcome);
}

struct TakeoverPorts {
    std::function<Result<core::LockHandle, core::LockError>()> acquire_lock;
    HolderProbe probe = [] { return query_holder_protocol_version(); };
    const runtime::ProcessTable* processes = &runtime::system_process_table();
    const runtime::Clock* clock = &runtime::real_clock();
    std::uint32_t self_pid = 0;
    std::uint32_t self_uid = 0;
};

// This process's pid and uid, the system's process table and the real clock, and the lock of the
// given profile and directories.
TakeoverPorts takeover_ports(core::config::BuildProfile profile, const core::config::Environment& env,
                             const core::config::UserDatabase& users);

// Whether a process is an older copy of this agent that may be signalled: the same real user,
// exactly the agent's name, not this process, and the holder itself when its pid is known.
bool is_stale_agent_candidate(const runtime::ProcessIdentity& process, std::uint32_t self_pid,
                              std::uint32_t self_uid, std::optional<std::uint32_t> holder_pid);

// The lock, or none when another agent stays in charge or the lock could not be taken (the
// process then ends with status 0).
std::optional<core::LockHandle> claim_single_instance(const TakeoverPorts& ports);
std::optional<core::LockHandle> claim_single_instance(core::config::BuildProfile profile,
                                                      const core::config::Environment& env,
                                                      const core::config::UserDatabase& users);
std::optional<core::LockHandle> claim_single_instance();

// The signals and lock attempts after the holder was found older.
std::optional<core::LockHandle> take_over_stale_agent(const TakeoverPorts& ports,
                                                      std::optional<std::uint32_t> holder_pid);

}  // namespace quilmet::agent
