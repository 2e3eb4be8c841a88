/*
 * Opens agent connections and makes calls over them. Starting a client creates the call and
 * cancellation queues, gives their receiving ends and the stream to a dispatch task, and keeps the
 * sending ends in the client's shared state. A call takes the next id, queues itself with a reply
 * slot and waits; giving up the wait withdraws it. The version probe at the end runs a connect and
 * one call against a common time limit.
 */
#include "quilmet/ipc/client.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <random>
#include <utility>
#include <variant>

namespace quilmet::ipc {

namespace {

// One engine serves the whole process, seeded on first use. The lock is needed because calls may
// come from several threads and the engine is not synchronised.
std::uint64_t random_span_id() {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    return engine();
}

// Withdraws a call whose caller stops waiting: first the reply slot closes, so the dispatch sees
// the caller as gone, then the id goes on the cancellation queue (dropped when that has closed).
class CallWithdrawal {
  public:
    CallWithdrawal(std::uint64_t id, CallCancelSender cancellations,
                   runtime::OneshotReceiver<CallResult> reply)
        : id_(id), cancellations_(std::move(cancellations)), reply_(std::move(reply)) {}
    CallWithdrawal(const CallWithdrawal&) = delete;
    CallWithdrawal& operator=(const CallWithdrawal&) = delete;
    ~CallWithdrawal() {
        // Still armed means that the call's coroutine ended without an outcome, for instance
        // because it was cancelled while waiting for queue room or for the reply.
        if (!armed_) return;
        // In the other order the dispatch could take the id, find no entry, and then write the
        // queued call because its reply slot was still open.
        reply_.reset();
        (void)cancellations_.send(id_);
    }

    runtime::OneshotReceiver<CallResult>& reply() { return *reply_; }
    void disarm() { armed_ = false; }

  private:
    std::uint64_t id_;
    CallCancelSender cancellations_;
    std::optional<runtime::OneshotReceiver<CallResult>> reply_;
    bool armed_ = true;
};

}  // namespace

struct AgentClient::Shared {
    Shared(CallSender c, CallCancelSender x, std::function<std::uint64_t()> random,
           std::optional<runtime::PeerCredentials> p)
        : calls(std::move(c)), cancellations(std::move(x)), random_span_id(std::move(random)), peer(p) {}

    CallSender calls;
    CallCancelSender cancellations;
    // Each started client has its own counter and its own dispatch, so ids are unique within a
    // connection: the first calls get 0, 1, 2.
    std::atomic<std::uint64_t> next_id{0};
    std::function<std::uint64_t()> random_span_id;
    std::optional<runtime::PeerCredentials> peer;
};

const std::optional<runtime::PeerCredentials>& AgentClient::peer() const {
    return shared_->peer;
}

std::optional<pid_t> AgentClient::peer_pid() const {
    // A pid of 0 counts as unknown.
    if (!shared_->peer || shared_->peer->pid == 0) return std::nullopt;
    return shared_->peer->pid;
}

AgentClient start_agent_client(const asio::any_io_executor& executor, std::unique_ptr<ByteStream> stream,
                               ClientOptions options, std::optional<runtime::PeerCredentials> peer) {
    // The call queue is bounded, so callers wait when it is full.
    auto [call_tx, call_rx] = runtime::bounded_channel<QueuedCall>(options.dispatch.call_queue_capacity);
    // Unbounded, because cancellations are sent from a destructor, which cannot wait for room.
    auto [cancel_tx, cancel_rx] = runtime::unbounded_channel<std::uint64_t>();
    // The dispatch keeps a pointer to the clock, so the clock must outlive the connection's task.
    auto dispatch = std::make_unique<CallDispatch>(std::move(stream), std::move(call_rx),
                                                   std::move(cancel_rx), options.dispatch, *options.clock);
    spawn_call_dispatch_task(executor, std::move(dispatch));
    auto shared = std::make_shared<AgentClient::Shared>(std::move(call_tx), std::move(cancel_tx),
                                                        std::move(options.random_span_id), peer);
    if (!shared->random_span_id) shared->random_span_id = random_span_id;
    return AgentClient(std::move(shared));
}

asio::awaitable<Result<AgentClient, IoError>> connect_agent_client(LocalSocketName name,
                                                                   ClientOptions options) {
    auto fd = co_await async_connect_local_socket(std::move(name), *options.clock);
    if (!fd) co_return err(std::move(fd).error());
    std::optional<runtime::PeerCredentials> peer;
    // Failing to read the credentials does not fail the connection; the client then reports no
    // peer.
    if (auto credentials = runtime::peer_credentials(*fd)) peer = *credentials;
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    // The stream and the dispatch task share this strand, so their handlers do not run at the same
    // time even when the executor has several threads.
    const asio::any_io_executor strand = asio::make_strand(executor);
    auto stream = std::make_unique<SocketStream>(strand, *fd);
    co_return start_agent_client(strand, std::move(stream), std::move(options), peer);
}

asio::awaitable<Result<AgentClient, IoError>> connect_agent_client(ClientOptions options) {
    auto name = agent_socket_name();
    if (!name) co_return err(std::move(name).error());
    auto client = co_await connect_agent_client(std::move(*name), std::move(options));
    co_return client;
}

// The client is taken by reference and the coroutine starts only when awaited, so the client must
// still exist then.
asio::awaitable<CallResult> call_agent_rpc(const AgentClient& client, RequestContext context,
                                           AgentRequest request) {
    const auto& shared = client.shared_;
    // Each call gets its own span id, while the trace id stays the caller's.
    context.trace.span_id = shared->random_span_id();
    // Relaxed order is enough, as the counter has to give distinct values and orders no other
    // data.
    const std::uint64_t id = shared->next_id.fetch_add(1, std::memory_order_relaxed);
    CallSpan span{fmt::format("{}", context.trace.trace_id), std::string(method_name(request))};
    auto [completion, reply] = runtime::oneshot<CallResult>();
    // Set up before the first wait, so a caller who gives up while the queue is full is covered
    // too.
    CallWithdrawal withdrawal(id, shared->cancellations, std::move(reply));
    {
        // A sender of its own for the wait, released once the call is queued.
        CallSender sender = shared->calls;
        QueuedCall call{context, std::move(span), id, std::move(request), std::move(completion)};
        auto send = sender.send(std::move(call));
        auto sent = co_await std::move(send);
        if (!sent) {
            // The call never entered the queue, so there is nothing to withdraw.
            withdrawal.disarm();
            co_return CallResult(err(RpcCallError::shutdown()));
        }
    }
    auto token = asio::use_awaitable;
    std::optional<CallResult> result = co_await withdrawal.reply().async_recv(token);
    // The wait is over and the dispatch no longer holds this call, so a cancellation would find no
    // entry.
    withdrawal.disarm();
    if (!result) co_return CallResult(err(RpcCallError::shutdown()));  // released without a result
    co_return std::move(*result);
}

namespace {

asio::awaitable<Result<ProtocolVersionAnswer, ClientError>> ask_protocol_version(ProbeOptions options) {
    // Taken before options.client is moved from; the reference is to the clock itself and stays
    // valid.
    const runtime::Clock& clock = *options.client.clock;
    // A placeholder that both branches below replace.
    Result<AgentClient, IoError> client = err(IoError{});
    if (options.socket) {
        client = co_await connect_agent_client(std::move(*options.socket), std::move(options.client));
    } else {
        client = co_await connect_agent_client(std::move(options.client));
    }
    if (!client) co_return err(ClientError::connect_failed(std::move(client).error()));
    // The program carries no trace of its own: trace id 0, not sampled.
    RequestContext context{clock.now() + PROBE_REQUEST_DEADLINE,
                           TraceContext{TraceId{}, 0, Sampling::NotSampled}};
    CallResult result = co_await call_agent_rpc(*client, context, request::ProtocolVersion{});
    if (!result) co_return err(ClientError::call_failed(std::move(result).error()));
    if (const auto* version = result->get_if<response::ProtocolVersion>())
        co_return ProtocolVersionAnswer{version->version, client->peer_pid()};
    // A reply of another method's kind breaks the protocol; it fails the call, nothing more.
    co_return err(ClientError::call_failed(RpcCallError::server_error(
        RpcServerError{IoErrorKind::InvalidData, "the reply does not answer Agent.protocol_version"})));
}

}  // namespace

asio::awaitable<Result<ProtocolVersionAnswer, ClientError>> query_agent_protocol_version(
    ProbeOptions options) {
    using namespace asio::experimental::awaitable_operators;
    const runtime::Clock& clock = *options.client.clock;
    // One limit covers connecting and the call together, and it is fixed before the options are
    // moved away.
    const runtime::Instant limit = clock.now() + PROBE_LIMIT;
    // Whichever ends first cancels the other: an abandoned call withdraws itself.
    auto ask = ask_protocol_version(std::move(options));
    auto expire = clock.async_sleep_until(limit, asio::use_awaitable);
    // Index 0 is the probe and index 1 the sleep. The probe returns its failures as values, so a
    // refused connection also wins the race and is reported at once instead of after the limit.
    auto raced = co_await (std::move(ask) || std::move(expire));
    if (raced.index() == 1) co_return err(ClientError::timeout());
    co_return std::move(std::get<0>(raced));
}

}  // namespace quilmet::ipc
