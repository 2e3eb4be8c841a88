#pragma once
// The calling side of one connection, without I/O of its own: callers put calls on a bounded call
// queue and ids of abandoned calls on an unbounded cancellation queue; the dispatch writes each
// call as a request frame, keeps it in flight under its id with a deadline timer, hands each reply
// to its caller, writes a cancel frame for an abandoned call in flight, and turns a transport
// failure into one shared error per call. Only the connection's dispatch task touches it.

#include <fmt/format.h>

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "quilmet/ipc/agent.hpp"
#include "quilmet/ipc/envelope.hpp"
#include "quilmet/ipc/frame.hpp"
#include "quilmet/ipc/io_error.hpp"
#include "quilmet/ipc/request_channel.hpp"
#include "quilmet/runtime/bounded_channel.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/hash.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/timer_queue.hpp"

namespace quilmet::ipc {

inline constexpr std::string_view CLIENT_TARGET = "quilmet_ipc::client";

struct DispatchConfig {
    std::size_t max_in_flight = 1000;
    std::size_t call_queue_capacity = 100;
};

// What a call ends with instead of a response.
enum class RpcCallErrorKind : std::uint8_t { Shutdown, Send, Channel, DeadlineExceeded, Server };

// "RpcCallError::Channel" and so on: the qualified name the dispatch logs.
std::string_view rpc_call_error_kind_name(RpcCallErrorKind kind);

struct RpcCallError {
    RpcCallErrorKind kind = RpcCallErrorKind::Shutdown;
    std::optional<IoError> send;             // Send: owned by this call
    std::optional<RpcChannelError> channel;  // Channel: the cause is shared by every call it failed
    std::optional<RpcServerError> server;    // Server

    static RpcCallError shutdown() { return {}; }
    static RpcCallError send_failed(IoError error) {
        return {RpcCallErrorKind::Send, std::move(error), {}, {}};
    }
    static RpcCallError channel_failed(RpcChannelError error) {
        return {RpcCallErrorKind::Channel, {}, std::move(error), {}};
    }
    static RpcCallError deadline_exceeded() { return {RpcCallErrorKind::DeadlineExceeded, {}, {}, {}}; }
    static RpcCallError server_error(RpcServerError error) {
        return {RpcCallErrorKind::Server, {}, {}, std::move(error)};
    }
};

// The name the caller-side descriptions use.
using CallError = RpcCallError;

using CallResult = Result<AgentResponse, RpcCallError>;
using CallCompletion = runtime::OneshotSender<CallResult>;

// The log scope of one call: every event about the call carries its trace id and method.
struct CallSpan {
    std::string trace_id;
    std::string method;
};

void log_in_call(const CallSpan& span, log::Level level, std::string_view message);

// One call handed over by a caller.
struct QueuedCall {
    RequestContext context;
    CallSpan span;
    std::uint64_t request_id = 0;
    AgentRequest request;
    CallCompletion completion;
};

using CallSender = runtime::BoundedSender<QueuedCall>;
using CallReceiver = runtime::BoundedReceiver<QueuedCall>;
using CallCancelSender = runtime::UnboundedSender<std::uint64_t>;
using CallCancelReceiver = runtime::Receiver<std::uint64_t>;

// The calls written whose replies are awaited, each with an armed deadline.
class InFlightCalls {
  public:
    using TimerKey = runtime::TimerQueue<std::uint64_t>::Key;
    enum class Insert { Inserted, AlreadyExists };
    struct Cancelled {
        RequestContext context;
        CallSpan span;
    };
    struct Expired {
        std::uint64_t request_id = 0;
    };
    struct NoDeadline {};
    struct Pending {};
    using ExpiredPoll = std::variant<Expired, NoDeadline, Pending>;

    // The deadline timer counts from this moment.
    explicit InFlightCalls(const runtime::Clock& clock) : timers_(clock) {}
    InFlightCalls(InFlightCalls&&) noexcept = default;
    InFlightCalls& operator=(InFlightCalls&&) = delete;

    // Arms the deadline and adds the entry; an id already in the table changes nothing.
    Insert insert_call(std::uint64_t request_id, const RequestContext& context, CallSpan span,
                       CallCompletion completion);
    // Removes the entry and hands the result to its caller (dropped when the caller has gone);
    // the entry's span, or nothing (logged) when the id is not in flight.
    std::optional<CallSpan> complete_call(std::uint64_t request_id, CallResult result);
    // Removes the entry without a result; nothing, silently, when the id is not in flight.
    std::optional<Cancelled> cancel_call(std::uint64_t request_id);
    // The next id whose deadline passed; a call still in the table ends with DeadlineExceeded.
    ExpiredPoll poll_expired(const WaiterPtr& waiter);

    // Disarms every deadline and ends every entry with `make()`, in the table's own order; the
    // entries' spans come back.
    template <class Maker>
    std::vector<CallSpan> complete_all_calls(Maker&& make);

    std::size_t len() const { return entries_.size(); }
    bool is_empty() const { return entries_.empty(); }
    // Room the map holds (its bucket count), which removals cut back.
    std::size_t capacity() const { return entries_.bucket_count(); }

  private:
    struct Entry {
        RequestContext context;
        CallSpan span;
        CallCompletion completion;
        TimerKey timer;
    };
    void shrink();

    std::size_t shrunk_for_ = 0;  // the target and bucket count of the last cut
    std::size_t shrunk_buckets_ = 0;
    std::unordered_map<std::uint64_t, Entry, runtime::Fnv1a64Hash> entries_;
    runtime::TimerQueue<std::uint64_t> timers_;
};

template <class Maker>
std::vector<CallSpan> InFlightCalls::complete_all_calls(Maker&& make) {
    for (auto& [id, entry] : entries_) (void)timers_.remove(entry.timer);
    auto entries = std::exchange(entries_, {});
    std::vector<CallSpan> spans;
    spans.reserve(entries.size());
    for (auto& [id, entry] : entries) {
        (void)std::move(entry.completion).send(CallResult(err(make())));
        spans.push_back(std::move(entry.span));
    }
    return spans;
}

enum class WriteStepOutcome : std::uint8_t { Progress, Finished, Idle, Failed };
enum class ReadStepOutcome : std::uint8_t { Progress, Pending, Finished, Failed };

struct DispatchEnded {};
struct DispatchPending {};
using DispatchLoopOutcome = std::variant<DispatchPending, DispatchEnded, RpcChannelError>;

// The state of one client connection.
class CallDispatch {
  public:
    CallDispatch(std::unique_ptr<ByteStream> stream, CallReceiver calls, CallCancelReceiver cancellations,
                 DispatchConfig config = {}, const runtime::Clock& clock = runtime::real_clock());
    CallDispatch(CallDispatch&&) = delete;

    // Read step, then write step, until a pass decides to end or to wait.
    DispatchLoopOutcome poll_dispatch_loop(const WaiterPtr& waiter);
    // One reply read and handed to its call. `failure` is set with Failed.
    ReadStepOutcome poll_read_step(const WaiterPtr& waiter, std::optional<RpcChannelError>& failure);
    // At most one unit of work: a call written, a cancellation written or a deadline handled.
    WriteStepOutcome poll_write_step(const WaiterPtr& waiter, std::optional<RpcChannelError>& failure);

    InFlightCalls& in_flight() { return in_flight_; }
    CallReceiver& calls() { return calls_; }
    const DispatchConfig& config() const { return config_; }

  private:
    enum class Stage { Progress, Pending, Closed, Failed };
    enum class Io { Ready, Pending, Failed };

    Stage request_stage(const WaiterPtr& waiter, std::optional<RpcChannelError>& failure);
    Stage cancellation_stage(const WaiterPtr& waiter, std::optional<RpcChannelError>& failure);
    void write_call(QueuedCall call);
    // Writes the buffer out once it holds FRAME_BUFFER_SIZE bytes.
    Io ensure_writable(const WaiterPtr& waiter, std::optional<RpcChannelError>& failure);
    // The stage to return while the buffer cannot take another frame; none once it can.
    std::optional<Stage> unwritable_stage(const WaiterPtr& waiter, std::optional<RpcChannelError>& failure);
    // Writes every buffered byte, then flushes the stream.
    Io flush_frames(const WaiterPtr& waiter, std::optional<IoError>& failure);

    std::unique_ptr<ByteStream> stream_;
    CallReceiver calls_;
    CallCancelReceiver cancellations_;
    DispatchConfig config_;
    const runtime::Clock* clock_;
    MonotonicNow now_;
    FrameReader reader_;
    FrameWriter writer_;
    bool read_finished_ = false;
    bool write_waiting_ = false;  // a write-out is under way since a socket that took no more
    InFlightCalls in_flight_;
};

// The dispatch task's state: running, failing (calls being failed with the stored error) or
// finished. Dropping it drops the dispatch and with it the socket.
class DispatchTask {
  public:
    explicit DispatchTask(std::unique_ptr<CallDispatch> dispatch) : dispatch_(std::move(dispatch)) {}

    // True once finished; the task must not be polled again.
    bool poll(const WaiterPtr& waiter);
    bool finished() const { return finished_; }
    const std::optional<RpcChannelError>& terminal_error() const { return terminal_error_; }

  private:
    bool fail_calls(const WaiterPtr& waiter);
    void finish();

    std::unique_ptr<CallDispatch> dispatch_;
    std::optional<RpcChannelError> terminal_error_;
    bool finished_ = false;
};

// Starts the task driving `dispatch` on `executor`, detached; nothing waits for it.
void spawn_call_dispatch_task(const asio::any_io_executor& executor, std::unique_ptr<CallDispatch> dispatch);

}  // namespace quilmet::ipc

template <>
struct fmt::formatter<quilmet::ipc::RpcCallError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quilmet::ipc::RpcCallError& e, Ctx& ctx) const {
        using K = quilmet::ipc::RpcCallErrorKind;
        switch (e.kind) {
            case K::Shutdown:
                return fmt::format_to(ctx.out(), "the client connection is shut down");
            case K::Send:
                return fmt::format_to(ctx.out(), "could not send the request: {}",
                                      e.send ? e.send->message : std::string());
            case K::Channel:
                if (e.channel) return fmt::format_to(ctx.out(), "{}", *e.channel);
                return fmt::format_to(ctx.out(), "the connection failed");
            case K::DeadlineExceeded:
                return fmt::format_to(ctx.out(), "the request's deadline passed");
            case K::Server:
                if (e.server)
                    return fmt::format_to(ctx.out(), "the server answered with an error: {}", *e.server);
                return fmt::format_to(ctx.out(), "the server answered with an error");
        }
        return ctx.out();
    }
};
