#pragma once
// The client of the agent socket: a connection whose dispatch task runs detached on the caller's
// run time, calls made on it from any task, and the protocol-version probe that a starting agent
// sends to the one already running.

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "quilmet/ipc/agent.hpp"
#include "quilmet/ipc/call_dispatch.hpp"
#include "quilmet/ipc/io_error.hpp"
#include "quilmet/ipc/local_socket.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/peer_credentials.hpp"

namespace quilmet::ipc {

// One limit over connecting, asking and the answer.
inline constexpr std::chrono::seconds PROBE_LIMIT{2};
// The deadline the probe's request carries.
inline constexpr std::chrono::seconds PROBE_REQUEST_DEADLINE{10};

struct ClientOptions {
    const runtime::Clock* clock = &runtime::real_clock();
    DispatchConfig dispatch;
    // Span ids of calls; empty: a process-wide random source.
    std::function<std::uint64_t()> random_span_id;
};

// A connected client. Copies share the connection and its request-id counter; the connection
// closes once every copy is gone and no call is in flight.
class AgentClient {
  public:
    // The process on the other end as the kernel recorded it at connect; nothing when not known.
    const std::optional<runtime::PeerCredentials>& peer() const;
    std::optional<pid_t> peer_pid() const;

  private:
    struct Shared;
    explicit AgentClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    friend AgentClient start_agent_client(const asio::any_io_executor& executor,
                                          std::unique_ptr<ByteStream> stream, ClientOptions options,
                                          std::optional<runtime::PeerCredentials> peer);
    friend asio::awaitable<CallResult> call_agent_rpc(const AgentClient& client, RequestContext context,
                                                      AgentRequest request);
    std::shared_ptr<Shared> shared_;
};

// Builds the dispatch over `stream` and starts its task on `executor`, which must be the one the
// stream's readiness waits run on.
AgentClient start_agent_client(const asio::any_io_executor& executor, std::unique_ptr<ByteStream> stream,
                               ClientOptions options = {}, std::optional<runtime::PeerCredentials> peer = {});

// Connects to `name` and starts the dispatch on a strand of the calling coroutine's executor.
asio::awaitable<Result<AgentClient, IoError>> connect_agent_client(LocalSocketName name,
                                                                   ClientOptions options = {});
// The same for the agent socket, its name looked up afresh.
asio::awaitable<Result<AgentClient, IoError>> connect_agent_client(ClientOptions options = {});

// One call: a new span id in the given trace, the next request id, and the result handed back
// unchanged. Abandoning the call (cancelling the awaiting coroutine) withdraws it: the dispatch
// sends the agent a cancel when the request was already written.
asio::awaitable<CallResult> call_agent_rpc(const AgentClient& client, RequestContext context,
                                           AgentRequest request);

enum class ClientErrorKind : std::uint8_t { Connect, Call, Timeout };

// Why the probe has no answer.
struct ClientError {
    ClientErrorKind kind = ClientErrorKind::Timeout;
    std::optional<IoError> connect;
    std::optional<RpcCallError> call;

    static ClientError connect_failed(IoError error) {
        return {ClientErrorKind::Connect, std::move(error), {}};
    }
    static ClientError call_failed(RpcCallError error) {
        return {ClientErrorKind::Call, {}, std::move(error)};
    }
    static ClientError timeout() { return {}; }
};

// The running agent's answer, with the process that gave it.
struct ProtocolVersionAnswer {
    std::uint32_t version = 0;
    std::optional<pid_t> peer_pid;  // nothing when the socket does not tell
};

struct ProbeOptions {
    ClientOptions client;
    // The socket asked; nothing: the agent socket, its name looked up afresh.
    std::optional<LocalSocketName> socket;
};

// Asks the agent on the socket which protocol version it speaks. One attempt under PROBE_LIMIT:
// when the limit passes first the call is withdrawn and the result is Timeout. The dispatch it
// starts runs on the calling coroutine's run time, which should run on until it ends, so that a
// withdrawn call's cancel reaches the agent.
asio::awaitable<Result<ProtocolVersionAnswer, ClientError>> query_agent_protocol_version(
    ProbeOptions options = {});

}  // namespace quilmet::ipc

template <>
struct fmt::formatter<quilmet::ipc::ClientError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quilmet::ipc::ClientError& e, Ctx& ctx) const {
        using K = quilmet::ipc::ClientErrorKind;
        switch (e.kind) {
            case K::Connect:
                return fmt::format_to(ctx.out(), "could not connect to the agent: {}",
                                      e.connect ? e.connect->message : std::string());
            case K::Call:
                if (e.call) return fmt::format_to(ctx.out(), "the call failed: {}", *e.call);
                return fmt::format_to(ctx.out(), "the call failed");
            case K::Timeout:
                return fmt::format_to(ctx.out(), "the agent did not answer in time");
        }
        return ctx.out();
    }
};
