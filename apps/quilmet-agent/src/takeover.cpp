/*
 * Lets one agent hold the single-instance lock and replaces a holder that speaks an older
 * protocol. claim_single_instance tries the lock, asks a holder for its version, and hands an
 * older one to take_over_stale_agent, which sends SIGTERM and retries the lock. A returned handle
 * means this process goes on as the agent; nullopt means the claim was lost. Lock, probe, process
 * list and clock are reached through TakeoverPorts, so the sequence itself does not depend on
 * where they come from.
 */
#include "quilmet/agent/takeover.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include "quilmet/core/config/paths.hpp"
#include "quilmet/ipc/protocol.hpp"
#include "quilmet/runtime/log.hpp"

namespace quilmet::agent {

namespace {

using namespace std::chrono_literals;

// Twenty tries with a 200 ms pause after each failed one give the old agent about 4 seconds to let
// go.
constexpr int kLockAttempts = 20;
constexpr runtime::Duration kLockRetryPause = 200ms;

void log_holder_in_charge(const std::filesystem::path& lock_path) {
    log::info(kAgentTarget, "another quilmet-agent is already running — exiting",
              {{"path", core::config::display_path(lock_path)}});
}

}  // namespace

Result<HolderAnswer, ProbeFailure> holder_probe_result(
    Result<ipc::ProtocolVersionAnswer, ipc::ClientError> answer) {
    if (answer) {
        std::optional<std::uint32_t> peer;
        // Zero and negative pids are dropped before the cast, which would turn -1 into 4294967295.
        // An empty peer later widens the search to every agent process of this user.
        if (answer->peer_pid && *answer->peer_pid > 0) peer = static_cast<std::uint32_t>(*answer->peer_pid);
        return HolderAnswer{answer->version, peer};
    }
    const auto& error = answer.error();
    const auto kind = [&] {
        switch (error.kind) {
            case ipc::ClientErrorKind::Connect:
                return ProbeFailure::Kind::Connect;
            case ipc::ClientErrorKind::Call:
                return ProbeFailure::Kind::Call;
            case ipc::ClientErrorKind::Timeout:
                // Leaves the switch for the return after it, which also catches a kind outside the
                // enum.
                break;
        }
        return ProbeFailure::Kind::Timeout;
    }();
    return err(ProbeFailure{kind, fmt::format("{}", error)});
}

namespace {
asio::awaitable<Result<HolderAnswer, ProbeFailure>> probe_holder(std::optional<ipc::LocalSocketName> socket) {
    ipc::ProbeOptions options;
    options.socket = std::move(socket);
    auto answer = co_await ipc::query_agent_protocol_version(std::move(options));
    co_return holder_probe_result(std::move(answer));
}
}  // namespace

Result<HolderAnswer, ProbeFailure> query_holder_protocol_version(std::optional<ipc::LocalSocketName> socket) {
    // The lambda borrows the local socket; that works because the probe's result is returned from
    // this very call.
    return run_probe_on_own_runtime([&socket] { return probe_holder(std::move(socket)); });
}

Result<HolderAnswer, ProbeFailure> query_holder_protocol_version() {
    return query_holder_protocol_version(std::nullopt);
}

TakeoverPorts takeover_ports(core::config::BuildProfile profile, const core::config::Environment& env,
                             const core::config::UserDatabase& users) {
    TakeoverPorts ports;
    // env and users are captured by reference, so both must outlive the returned ports. The
    // overload that builds ports from a profile uses them up within one call.
    ports.acquire_lock = [profile, &env, &users] {
        return core::acquire_single_instance_lock(profile, env, users);
    };
    // The holder is asked on the socket of the same profile and environment as the lock.
    if (auto path = core::config::agent_socket_path(profile, env, users)) {
        if (auto name = ipc::local_socket_name(*path)) {
            ports.probe = [socket = *name] { return query_holder_protocol_version(socket); };
        }
    }
    ports.self_pid = static_cast<std::uint32_t>(::getpid());
    ports.self_uid = static_cast<std::uint32_t>(::getuid());
    return ports;
}

// This process carries the agent name too, hence the pid test. With self 500 and holder 420, an
// agent at 420 matches and one at 431 does not; without a holder pid both match. Name and user are
// checked even when the pid is known, so a pid that now belongs to another program is left alone.
bool is_stale_agent_candidate(const runtime::ProcessIdentity& process, std::uint32_t self_pid,
                              std::uint32_t self_uid, std::optional<std::uint32_t> holder_pid) {
    if (process.pid == self_pid || process.name != kAgentProcessName) return false;
    if (process.uid != self_uid) return false;
    return !holder_pid || process.pid == *holder_pid;
}

// If no candidate is found, the old agent has probably gone and the lock is tried anyway. If
// candidates exist, at least one must have taken the signal.
std::optional<core::LockHandle> take_over_stale_agent(const TakeoverPorts& ports,
                                                      std::optional<std::uint32_t> holder_pid) {
    bool seen = false;
    bool delivered = false;
    for (const auto& process : ports.processes->snapshot()) {
        if (!is_stale_agent_candidate(process, ports.self_pid, ports.self_uid, holder_pid)) continue;
        seen = true;
        if (ports.processes->kill(process.pid, SIGTERM)) {
            log::info(kTakeoverTarget, "sent SIGTERM to the stale agent", {{"pid", process.pid}});
            delivered = true;
        } else {
            log::warn(kTakeoverTarget, "could not signal the stale agent", {{"pid", process.pid}});
        }
    }
    if (!seen) {
        log::info(kTakeoverTarget, "stale agent already gone — trying for its lock");
    } else if (!delivered) {
        return std::nullopt;
    }

    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        auto lock = ports.acquire_lock();
        if (lock) {
            log::info(kAgentTarget, "replaced a stale agent — continuing as the new one");
            return std::move(lock).value();
        }
        // Only a lock still held by another process is worth waiting for; any other error ends the
        // takeover at once.
        if (!lock.error().is<core::LockError::HeldByOther>()) {
            log::warn(kTakeoverTarget, "single-instance retry failed during takeover",
                      {{"error", lock.error()}});
            return std::nullopt;
        }
        ports.clock->sleep_for(kLockRetryPause);
    }
    log::warn(kTakeoverTarget, "stale agent did not release the lock — giving up the takeover");
    return std::nullopt;
}

std::optional<core::LockHandle> claim_single_instance(const TakeoverPorts& ports) {
    auto first = ports.acquire_lock();
    if (first) return std::move(first).value();
    const auto* held = first.error().get_if<core::LockError::HeldByOther>();
    if (held == nullptr) {
        log::warn(kAgentTarget, "single-instance check failed — exiting", {{"error", first.error()}});
        return std::nullopt;
    }
    const auto lock_path = held->path;

    auto answer = ports.probe();
    // A holder that fails to answer is left running, as is one with an equal or newer version. If
    // this agent spoke version 5, holders at 5 and 6 would stay and one at 4 would be replaced.
    if (!answer || answer->version >= ipc::AGENT_PROTOCOL_VERSION) {
        log_holder_in_charge(lock_path);
        return std::nullopt;
    }
    log::info(kTakeoverTarget, "lock holder speaks an older protocol — taking over",
              {{"skew", ipc::ProtocolMismatch::older(answer->version)}});
    auto lock = take_over_stale_agent(ports, answer->peer_pid);
    // A failed takeover ends like a lost claim: the holder is reported as in charge and the caller
    // gets nullopt.
    if (!lock) log_holder_in_charge(lock_path);
    return lock;
}

std::optional<core::LockHandle> claim_single_instance(core::config::BuildProfile profile,
                                                      const core::config::Environment& env,
                                                      const core::config::UserDatabase& users) {
    return claim_single_instance(takeover_ports(profile, env, users));
}

std::optional<core::LockHandle> claim_single_instance() {
    return claim_single_instance(core::config::build_profile(), core::config::process_environment(),
                                 core::config::system_user_database());
}

}  // namespace quilmet::agent
