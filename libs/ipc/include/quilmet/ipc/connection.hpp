#pragma once
// The task of one serving connection: it alternates a read step (the next admitted request from
// the request channel) and a write step (one finished reply into the write buffer, or a flush of
// it), starts one request task per admitted request, and ends at the first error or when both
// directions are finished. The connection task is the only code that touches the channel and the
// stream; request tasks reach it only through the reply queue and their guards.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "quilmet/ipc/agent.hpp"
#include "quilmet/ipc/request_channel.hpp"
#include "quilmet/runtime/bounded_channel.hpp"

namespace quilmet::ipc {

inline constexpr std::size_t RESPONSE_QUEUE_CAPACITY = 100;

using ResponseSender = runtime::BoundedSender<ResponseEnvelope>;
using ResponseReceiver = runtime::BoundedReceiver<ResponseEnvelope>;

// The agent's implementation of the service: shared handles only, so a copy per connection and
// per request costs reference counts.
class AgentHandler {
  public:
    virtual ~AgentHandler() = default;
    // The reply of one request; nothing when the method has no handler (the request then gets no
    // reply). Cancelled at its current wait when the request is aborted.
    virtual asio::awaitable<std::optional<AgentResponse>> serve(RequestContext context,
                                                                AgentRequest request) = 0;
    // What the request task calls: `serve` inside the request's span, which a handler passes on
    // to its own records. By default the span is left out.
    virtual asio::awaitable<std::optional<AgentResponse>> serve_in_span(log::Span span,
                                                                        RequestContext context,
                                                                        AgentRequest request) {
        (void)span;
        return serve(std::move(context), std::move(request));
    }
};

using AgentHandlerPtr = std::shared_ptr<AgentHandler>;

// An admitted request whose guard is armed, with a sender of the connection's reply queue.
struct RequestJob {
    AdmittedRequest admitted;
    ResponseSender responses;
};

// The body of one request task: runs the handler unless aborted, then queues the reply.
asio::awaitable<void> run_agent_request_task(RequestJob job, AgentHandlerPtr handler, std::string target);

// Starts the request task on its own strand of `executor` (the pool, not the connection's lane),
// detached; the request's abort switch can stop it from then on.
void spawn_request(const asio::any_io_executor& executor, RequestJob job, AgentHandlerPtr handler,
                   std::string target);

struct ConnectionFinished {};
struct ConnectionPending {};
using NextRequest = std::variant<ConnectionPending, RequestJob, ConnectionFinished, RpcChannelError>;

// The connection's state, used by its task alone.
class Connection {
  public:
    explicit Connection(RequestChannel channel, std::size_t response_capacity = RESPONSE_QUEUE_CAPACITY);

    // Passes of read step then write step until one returns.
    NextRequest next_request(const WaiterPtr& waiter);

    RequestChannel& channel() { return channel_; }
    // A sender of the reply queue (tests queue replies through it).
    ResponseSender response_sender() const { return responses_tx_; }

  private:
    Connection(RequestChannel channel, std::pair<ResponseSender, ResponseReceiver> responses);
    struct Progress {};
    struct WriteFinished {};
    struct WritePending {};
    using WriteOutcome = std::variant<Progress, WriteFinished, WritePending, RpcChannelError>;
    enum class Flush { Done, Pending, Failed };

    NextRequest read_step(const WaiterPtr& waiter);
    WriteOutcome write_step(bool read_finished, const WaiterPtr& waiter);
    // Writes the buffer out, then flushes the stream.
    Flush flush(const WaiterPtr& waiter, std::optional<IoError>& failure);

    RequestChannel channel_;
    ResponseReceiver responses_rx_;
    ResponseSender responses_tx_;
};

// The connection task: drives `connection` on the calling coroutine's executor (a strand of the
// pool) and spawns request tasks on `pool`. Logs "Requests stream errored out: {}" on failure.
asio::awaitable<void> drive_connection(std::unique_ptr<Connection> connection, AgentHandlerPtr handler,
                                       asio::any_io_executor pool);

}  // namespace quilmet::ipc
