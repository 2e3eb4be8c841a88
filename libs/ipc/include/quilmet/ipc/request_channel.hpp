#pragma once
// The read side of one serving connection, without I/O of its own: it reads request frames from a
// poll-style byte stream, admits requests into an in-flight table with a deadline timer each,
// aborts those the peer cancels or whose deadline passes, forgets those whose task was abandoned,
// and tells its owner when there is nothing more to read. It never writes to the stream; the
// connection's write step owns the frame writer and releases requests as their replies go out.
// Only the connection's task touches it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "quilmet/ipc/agent.hpp"
#include "quilmet/ipc/envelope.hpp"
#include "quilmet/ipc/frame.hpp"
#include "quilmet/ipc/io_error.hpp"
#include "quilmet/runtime/channel.hpp"
#include "quilmet/runtime/clock.hpp"
#include "quilmet/runtime/detail/wait.hpp"
#include "quilmet/runtime/hash.hpp"
#include "quilmet/runtime/log.hpp"
#include "quilmet/runtime/timer_queue.hpp"

namespace quilmet::ipc {

using runtime::detail::WaiterPtr;

// One connection's bytes, poll-style: each call completes or registers `waiter` to be woken when
// it may complete.
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    // Bytes read into `into` (0: the peer closed its sending side), or nothing yet.
    virtual std::optional<Result<std::size_t, IoError>> poll_read(std::span<std::uint8_t> into,
                                                                  const WaiterPtr& waiter) = 0;
    // Bytes the stream took (at most `bytes.size()`), or nothing yet.
    virtual std::optional<Result<std::size_t, IoError>> poll_write(std::span<const std::uint8_t> bytes,
                                                                   const WaiterPtr& waiter) = 0;
    virtual std::optional<Result<void, IoError>> poll_flush(const WaiterPtr& waiter) = 0;
};

// "failed to write frame to transport": a socket write that took nothing.
IoError write_zero_error();

// The state of one source in one pass of the channel's poll; printed by name.
enum class SourceStatus : std::uint8_t { Ready = 0, Pending = 1, Closed = 2 };

std::string_view source_status_name(SourceStatus status);

// The abort switch of one request: the table's handle and the task's registration share it.
// Setting it stops the task at its current wait (through the canceller the spawn installed).
class AbortSwitch {
  public:
    void abort();
    bool is_aborted() const { return aborted_.load(std::memory_order_acquire); }
    // Installs what stops the running task; runs it at once when the switch is already set.
    void set_canceller(std::function<void()> canceller);

  private:
    std::atomic<bool> aborted_{false};
    std::mutex mutex_;
    std::function<void()> canceller_;
};

using AbortHandle = std::shared_ptr<AbortSwitch>;

using CancellationSender = runtime::UnboundedSender<std::uint64_t>;

// Posts its request id on the cancellation queue when disposed of while armed. Created disarmed.
class RequestCancelGuard {
  public:
    RequestCancelGuard(std::uint64_t request_id, CancellationSender sender)
        : request_id_(request_id), sender_(std::move(sender)) {}
    RequestCancelGuard(RequestCancelGuard&& o) noexcept
        : request_id_(o.request_id_), sender_(std::move(o.sender_)), armed_(std::exchange(o.armed_, false)) {}
    RequestCancelGuard& operator=(RequestCancelGuard&& o) noexcept;
    ~RequestCancelGuard() { post(); }

    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }
    bool armed() const { return armed_; }

  private:
    void post() noexcept;
    std::uint64_t request_id_;
    std::optional<CancellationSender> sender_;
    bool armed_ = false;
};

// What the channel yields for a request it admitted.
struct AdmittedRequest {
    RequestContext context;  // the deadline as a monotonic instant, the derived trace context
    std::uint64_t request_id = 0;
    AgentRequest request;
    AbortHandle abort;  // the task's side of the entry's abort switch
    log::Span span;     // "RPC": every record of the request is written in it
    RequestCancelGuard guard;
};

// The error that ends a connection: a kind and the underlying failure, shared by reference count.
enum class RpcChannelErrorKind : std::uint8_t { Read, Ready, Write, Flush, Close };

std::string_view rpc_channel_error_kind_text(RpcChannelErrorKind kind);

struct RpcChannelError {
    RpcChannelErrorKind kind = RpcChannelErrorKind::Read;
    std::shared_ptr<const IoError> cause;

    static RpcChannelError make(RpcChannelErrorKind kind, IoError cause) {
        return RpcChannelError{kind, std::make_shared<const IoError>(std::move(cause))};
    }
};

// The admitted requests not yet answered, cancelled or expired, each with its deadline timer.
class InFlightTable {
  public:
    using TimerKey = runtime::TimerQueue<std::uint64_t>::Key;
    struct Entry {
        AbortHandle abort;
        TimerKey timer;
        log::Span span;
    };
    enum class Admission { Admitted, Duplicate, Full };

    explicit InFlightTable(const runtime::Clock& clock) : timers_(clock) {}
    InFlightTable(InFlightTable&&) noexcept = default;
    InFlightTable& operator=(InFlightTable&&) = delete;
    // Every request still in flight is aborted.
    ~InFlightTable();

    // Enters the request with a fresh abort switch; the duplicate of an id in flight is refused.
    Admission admit_request(std::uint64_t request_id, runtime::Instant deadline, log::Span span,
                            AbortHandle& abort_out);
    // The peer's cancel: aborts the request; false when the id is not in flight.
    bool abort_request(std::uint64_t request_id, std::string_view target);
    // An id posted by a guard: removes the entry without aborting; false when not in flight.
    bool forget_request(std::uint64_t request_id, std::string_view target);
    // A fired timer: its request is aborted with "DeadlineExceeded". Ready when one fired, Pending
    // while timers wait (the earliest wakes `waiter`), Closed when none is armed.
    SourceStatus take_expired(const WaiterPtr& waiter, std::string_view target);
    // For the write step: removes the entry without aborting and hands its span back; nothing
    // when the id is not in flight, and the reply is then discarded.
    std::optional<log::Span> release_request(std::uint64_t request_id);

    std::size_t size() const { return entries_.size(); }

  private:
    std::unordered_map<std::uint64_t, Entry, runtime::Fnv1a64Hash> entries_;
    runtime::TimerQueue<std::uint64_t> timers_;
};

struct RequestChannelOptions {
    const runtime::Clock* clock = &runtime::real_clock();
    // Derived span ids; empty: a process-wide random source.
    std::function<std::uint64_t()> random_span_id;
    std::string target = "quilmet_ipc::server";
};

// What one poll of the channel gives.
struct ChannelFinished {};
struct ChannelPending {};
using ChannelPoll = std::variant<ChannelPending, AdmittedRequest, ChannelFinished, RpcChannelError>;

class RequestChannel {
  public:
    RequestChannel(std::unique_ptr<ByteStream> stream, RequestChannelOptions options = {});
    RequestChannel(RequestChannel&&) noexcept = default;
    RequestChannel& operator=(RequestChannel&&) = delete;
    // Disposal aborts every request in flight (the table goes) and drops queued cancellations.
    ~RequestChannel() = default;

    // Passes until one returns: a request admitted, finished (input ended and nothing in flight),
    // pending (`waiter` is woken by a frame, a cancellation or a timer) or a read error.
    ChannelPoll poll_request_channel(const WaiterPtr& waiter);

    InFlightTable& in_flight() { return table_; }
    const InFlightTable& in_flight() const { return table_; }
    ByteStream& stream() { return *stream_; }
    FrameWriter& writer() { return writer_; }
    const RequestChannelOptions& options() const { return options_; }
    const std::string& target() const { return options_.target; }

  private:
    RequestChannel(std::unique_ptr<ByteStream> stream, RequestChannelOptions options,
                   std::pair<CancellationSender, runtime::Receiver<std::uint64_t>> cancellations);
    enum class Inbound { Ready, Pending, Closed, Admitted, Duplicate, Failed };
    Inbound poll_inbound(const WaiterPtr& waiter, std::optional<AdmittedRequest>& admitted,
                         std::optional<RpcChannelError>& failure);
    Inbound admit(RequestEnvelope::Request&& request, std::optional<AdmittedRequest>& admitted,
                  std::optional<RpcChannelError>& failure);
    void peer_cancel(const RequestEnvelope::Cancel& cancel);

    std::unique_ptr<ByteStream> stream_;
    RequestChannelOptions options_;
    FrameReader reader_;
    FrameWriter writer_;
    bool input_ended_ = false;
    InFlightTable table_;
    runtime::Receiver<std::uint64_t> cancellations_;
    CancellationSender cancellation_sender_;
};

// The deadline as the span shows it: the wall clock's time plus the time still remaining, in RFC
// 3339 UTC with nine fractional digits unless the fraction is zero.
std::string deadline_text(runtime::Instant deadline, runtime::Instant now, runtime::WallTime wall_now);

// The request's "RPC" span at info level: the trace id, the deadline and otel.kind "server"; the
// request task records otel.name. No span when info is off for `target`.
log::Span request_span(const RequestContext& context, runtime::Instant now, const runtime::Clock& clock,
                       std::string_view target);

}  // namespace quilmet::ipc

template <>
struct fmt::formatter<quilmet::ipc::SourceStatus> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(quilmet::ipc::SourceStatus s, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(quilmet::ipc::source_status_name(s), ctx);
    }
};

// The kind's text, then ": " and the cause's text.
template <>
struct fmt::formatter<quilmet::ipc::RpcChannelError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const quilmet::ipc::RpcChannelError& e, Ctx& ctx) const {
        auto out = fmt::format_to(ctx.out(), "{}", quilmet::ipc::rpc_channel_error_kind_text(e.kind));
        if (e.cause) out = fmt::format_to(out, ": {}", *e.cause);
        return out;
    }
};
