/*
 * Turns a byte stream of frames into admitted requests and tracks those still in flight. One poll
 * combines three sources: cancellations posted by abandoned requests' guards, expired deadlines,
 * and inbound frames, which carry a new request or a peer's cancel. They meet in a table keyed by
 * request id, where an admitted request has an entry, a timer and an abort switch; whichever
 * ending comes first removes the entry, so a later one finds nothing. Polling has to go on after
 * the input ends, since deadlines are handled there too.
 */
#include "quilmet/ipc/request_channel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>

#include "quilmet/runtime/utc_time.hpp"

namespace quilmet::ipc {

IoError write_zero_error() {
    return IoError{IoErrorKind::WriteZero, "failed to write frame to transport"};
}

std::string_view source_status_name(SourceStatus status) {
    switch (status) {
        case SourceStatus::Ready:
            return "Ready";
        case SourceStatus::Pending:
            return "Pending";
        case SourceStatus::Closed:
            return "Closed";
    }
    return "Closed";
}

std::string_view rpc_channel_error_kind_text(RpcChannelErrorKind kind) {
    switch (kind) {
        case RpcChannelErrorKind::Read:
            return "could not read from the transport";
        case RpcChannelErrorKind::Ready:
            return "could not ready the transport for writes";
        case RpcChannelErrorKind::Write:
            return "could not write to the transport";
        case RpcChannelErrorKind::Flush:
            return "could not flush the transport";
        case RpcChannelErrorKind::Close:
            return "could not close the write end of the transport";
    }
    return "could not read from the transport";
}

// Raises the flag before taking the lock, while set_canceller() tests it under that lock. Either
// the stored canceller is found here, or set_canceller() sees the flag and runs its canceller
// itself. With a test outside the lock, a canceller could be stored just after this looked, and
// would not run.
void AbortSwitch::abort() {
    aborted_.store(true, std::memory_order_release);
    std::function<void()> canceller;
    {
        std::lock_guard lock(mutex_);
        canceller = std::move(canceller_);
    }
    // Called outside the lock, so a canceller may come back to this switch without waiting on its
    // own thread.
    if (canceller) canceller();
}

void AbortSwitch::set_canceller(std::function<void()> canceller) {
    {
        std::lock_guard lock(mutex_);
        if (!is_aborted()) {
            canceller_ = std::move(canceller);
            return;
        }
    }
    canceller();
}

void RequestCancelGuard::post() noexcept {
    if (armed_ && sender_) (void)sender_->send(request_id_);  // a gone channel drops it
    armed_ = false;
}

// Posts this guard's own cancel before its id is overwritten; otherwise that request would stay in
// the table until its deadline. Disarming the source keeps two guards from cancelling one request,
// and without the self check a self-assignment would cancel a live one.
RequestCancelGuard& RequestCancelGuard::operator=(RequestCancelGuard&& o) noexcept {
    if (this != &o) {
        post();
        request_id_ = o.request_id_;
        sender_ = std::move(o.sender_);
        armed_ = std::exchange(o.armed_, false);
    }
    return *this;
}

// --- in-flight table -------------------------------------------------------------------------

InFlightTable::~InFlightTable() {
    for (auto& [id, entry] : entries_) entry.abort->abort();
}

InFlightTable::Admission InFlightTable::admit_request(std::uint64_t request_id, runtime::Instant deadline,
                                                      log::Span span, AbortHandle& abort_out) {
    // Tested before a timer is inserted, so a duplicate leaves the first request untouched. A
    // refused timer likewise adds no entry, and abort_out is written on admission alone.
    if (entries_.contains(request_id)) return Admission::Duplicate;
    auto key = timers_.insert(request_id, deadline);
    if (!key) return Admission::Full;
    auto abort = std::make_shared<AbortSwitch>();
    entries_.emplace(request_id, Entry{abort, *key, std::move(span)});
    abort_out = std::move(abort);
    return Admission::Admitted;
}

bool InFlightTable::abort_request(std::uint64_t request_id, std::string_view target) {
    auto it = entries_.find(request_id);
    if (it == entries_.end()) return false;
    // The entry leaves the map before abort() runs a canceller, so code reached from there finds
    // the id gone. A timer left behind would fire under this id and could end a later request that
    // reuses it.
    Entry entry = std::move(it->second);
    entries_.erase(it);
    entry.abort->abort();
    timers_.remove(entry.timer);
    log::debug(entry.span, target, "ReceiveCancel");
    return true;
}

// Ends a request that its own side gave up, so unlike abort_request() it does not trip the abort
// switch.
bool InFlightTable::forget_request(std::uint64_t request_id, std::string_view target) {
    auto it = entries_.find(request_id);
    if (it == entries_.end()) return false;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    timers_.remove(entry.timer);
    log::debug(entry.span, target, "ResponseCancelled");
    return true;
}

// Handles one expired deadline per call. Closed means there are no timers, Pending that none has
// fired, and Ready that one was consumed, even if its id has no entry, so the caller should poll
// again for more.
SourceStatus InFlightTable::take_expired(const WaiterPtr& waiter, std::string_view target) {
    if (timers_.empty()) return SourceStatus::Closed;
    auto fired = timers_.poll_expired(waiter);
    if (!fired) return SourceStatus::Pending;
    auto it = entries_.find(*fired);
    if (it != entries_.end()) {
        Entry entry = std::move(it->second);
        entries_.erase(it);
        entry.abort->abort();
        log::error(entry.span, target, "DeadlineExceeded");
    }
    return SourceStatus::Ready;
}

// Takes a request out without aborting it. An empty result means the id is not in flight, for
// instance because a cancel or the deadline ended it first.
std::optional<log::Span> InFlightTable::release_request(std::uint64_t request_id) {
    auto it = entries_.find(request_id);
    if (it == entries_.end()) return std::nullopt;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    timers_.remove(entry.timer);
    return std::move(entry.span);
}

// --- the channel -----------------------------------------------------------------------------

namespace {

// Drawing a number changes the shared engine, hence the lock around it.
std::uint64_t process_random_u64() {
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::lock_guard lock(mutex);
    return engine();
}

}  // namespace

// Moves a deadline onto the wall clock by adding the time left to wall_now. With wall_now at 1000
// ns, now at 200 and the deadline at 500, the result is 1300 ns after the epoch; a past deadline
// gives wall_now itself. Instant ticks are added as nanoseconds.
std::string deadline_text(runtime::Instant deadline, runtime::Instant now, runtime::WallTime wall_now) {
    using namespace std::chrono;
    const auto wall_ns = duration_cast<nanoseconds>(wall_now.time_since_epoch()).count();
    std::int64_t remaining = 0;
    if (deadline > now) {
        // Unsigned differences: a clamped deadline is the clock's last instant, and the sum must
        // stay inside the wall clock's range.
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        const std::uint64_t left = static_cast<std::uint64_t>(deadline.time_since_epoch().count()) -
                                   static_cast<std::uint64_t>(now.time_since_epoch().count());
        const std::uint64_t room = kMax - static_cast<std::uint64_t>(wall_ns);
        // A far deadline is cut to room, which makes the sum exactly kMax. For a wall time before
        // the epoch, say -5, room comes to kMax + 5, too large for the signed result, so kMax caps
        // it as well.
        remaining = static_cast<std::int64_t>(std::min({left, room, kMax}));
    }
    const nanoseconds total(wall_ns + remaining);
    return runtime::rfc3339_utc(runtime::WallTime(duration_cast<runtime::WallTime::duration>(total)),
                                runtime::nanos_unless_whole);
}

log::Span request_span(const RequestContext& context, runtime::Instant now, const runtime::Clock& clock,
                       std::string_view target) {
    if (!log::enabled(log::Level::Info, target)) return {};  // spares the deadline's text
    return log::Span(log::Level::Info, target, "RPC",
                     {log::Field("rpc.trace_id", context.trace.trace_id),
                      log::Field("rpc.deadline", deadline_text(context.deadline, now, clock.wall_now())),
                      log::quoted("otel.kind", "server")});
}

RequestChannel::RequestChannel(std::unique_ptr<ByteStream> stream, RequestChannelOptions options)
    : RequestChannel(std::move(stream), std::move(options), runtime::unbounded_channel<std::uint64_t>()) {}

// The table is built from the clock in options_, so options_ must be declared before table_ and
// must hold a clock. The channel keeps a sender for admit() to give to new guards.
RequestChannel::RequestChannel(std::unique_ptr<ByteStream> stream, RequestChannelOptions options,
                               std::pair<CancellationSender, runtime::Receiver<std::uint64_t>> cancellations)
    : stream_(std::move(stream)),
      options_(std::move(options)),
      table_(*options_.clock),
      cancellations_(std::move(cancellations.second)),
      cancellation_sender_(std::move(cancellations.first)) {
    if (!options_.random_span_id) options_.random_span_id = process_random_u64;
}

// A pass takes at most one item from a source, so a steady flow of frames cannot hold back
// cancellations and deadlines. Pending is returned after a pass in which no source made progress.
ChannelPoll RequestChannel::poll_request_channel(const WaiterPtr& waiter) {
    const std::string_view target = options_.target;
    for (;;) {
        // 1. One cancellation posted by an abandoned request's guard.
        SourceStatus cancellations = SourceStatus::Closed;
        if (auto posted = cancellations_.poll_recv(waiter); posted && *posted) {
            table_.forget_request(**posted, target);
            cancellations = SourceStatus::Ready;
        }
        // 2. One expired deadline.
        const SourceStatus expiries = table_.take_expired(waiter, target);
        // 3. One inbound frame.
        std::optional<AdmittedRequest> admitted;
        std::optional<RpcChannelError> failure;
        SourceStatus inbound = SourceStatus::Closed;
        switch (poll_inbound(waiter, admitted, failure)) {
            case Inbound::Admitted:
                return std::move(*admitted);
            case Inbound::Failed:
                return std::move(*failure);
            case Inbound::Duplicate:
                // Restarts the outer loop, skipping the combination, because the duplicate's frame
                // is used up and another may be buffered.
                continue;
            case Inbound::Ready:
                inbound = SourceStatus::Ready;
                break;
            case Inbound::Pending:
                inbound = SourceStatus::Pending;
                break;
            case Inbound::Closed:
                inbound = SourceStatus::Closed;
                break;
        }
        // 4. The combination.
        SourceStatus overall = SourceStatus::Pending;
        // The end needs both no timers and no input. With the input closed and one request in
        // flight, expiries is Pending and so is the result; once that entry and its timer go,
        // expiries turns Closed and the channel finishes.
        if (cancellations == SourceStatus::Ready || expiries == SourceStatus::Ready ||
            inbound == SourceStatus::Ready) {
            overall = SourceStatus::Ready;
        } else if (expiries == SourceStatus::Closed && inbound == SourceStatus::Closed) {
            overall = SourceStatus::Closed;
        }
        if (log::enabled(log::Level::Trace, target)) {
            log::write(log::Level::Trace, target,
                       fmt::format("Cancellations: {}, Expired requests: {}, Inbound: {}, Overall: {}",
                                   cancellations, expiries, inbound, overall));
        }
        if (overall == SourceStatus::Ready) continue;
        if (overall == SourceStatus::Closed) return ChannelFinished{};
        return ChannelPending{};
    }
}

// Serves buffered frames before reading, as one read may bring in several. The caller may use
// admitted after Admitted and failure after Failed; the other results leave both unset.
RequestChannel::Inbound RequestChannel::poll_inbound(const WaiterPtr& waiter,
                                                     std::optional<AdmittedRequest>& admitted,
                                                     std::optional<RpcChannelError>& failure) {
    if (input_ended_) return Inbound::Closed;
    for (;;) {
        auto frame = reader_.next_frame();
        if (!frame) {
            failure = RpcChannelError::make(RpcChannelErrorKind::Read, std::move(frame).error());
            return Inbound::Failed;
        }
        if (*frame) {
            auto envelope = decode_request_envelope(**frame, options_.clock->now());
            if (!envelope) {
                failure =
                    RpcChannelError::make(RpcChannelErrorKind::Read, io_error_from_decode(envelope.error()));
                return Inbound::Failed;
            }
            if (auto* request = std::get_if<RequestEnvelope::Request>(&envelope->value))
                return admit(std::move(*request), admitted, failure);
            // A cancel produces nothing to return, so Ready sends the poll loop round again.
            peer_cancel(std::get<RequestEnvelope::Cancel>(envelope->value));
            return Inbound::Ready;
        }
        auto room = reader_.prepare();
        auto read = stream_->poll_read(room, waiter);
        if (!read) {
            reader_.idle();
            return Inbound::Pending;
        }
        if (!*read) {
            failure = RpcChannelError::make(RpcChannelErrorKind::Read, std::move(*read).error());
            return Inbound::Failed;
        }
        // Zero bytes mark the end of the stream. finish() decides whether ending here is an error;
        // input_ended_ is set after it agrees, and later calls then report Closed without reading.
        if (**read == 0) {
            reader_.idle();
            if (auto ended = reader_.finish(); !ended) {
                failure = RpcChannelError::make(RpcChannelErrorKind::Read, std::move(ended).error());
                return Inbound::Failed;
            }
            input_ended_ = true;
            return Inbound::Closed;
        }
        reader_.commit(**read);
    }
}

// Registers the request before building its guard. A guard made for a duplicate would post the
// shared id when abandoned, and so remove the first request's entry.
RequestChannel::Inbound RequestChannel::admit(RequestEnvelope::Request&& request,
                                              std::optional<AdmittedRequest>& admitted,
                                              std::optional<RpcChannelError>& failure) {
    const std::string_view target = options_.target;
    const auto now = options_.clock->now();
    log::Span span = request_span(request.context, now, *options_.clock, target);
    log::trace(span, target, "OpenTelemetry subscriber not installed; making unsampled child context.");
    RequestContext context = request.context;
    context.trace.span_id = options_.random_span_id();
    log::debug(span, target, "ReceiveRequest");
    AbortHandle abort;
    switch (table_.admit_request(request.request_id, context.deadline, span, abort)) {
        case InFlightTable::Admission::Duplicate:
            log::trace(span, target, "DuplicateRequest");
            return Inbound::Duplicate;
        case InFlightTable::Admission::Full:
            failure = RpcChannelError::make(RpcChannelErrorKind::Read,
                                            IoError{IoErrorKind::InvalidData, "too many requests in flight"});
            return Inbound::Failed;
        case InFlightTable::Admission::Admitted:
            break;
    }
    admitted.emplace(AdmittedRequest{context, request.request_id, std::move(request.message),
                                     std::move(abort), std::move(span),
                                     RequestCancelGuard(request.request_id, cancellation_sender_)});
    return Inbound::Admitted;
}

// A miss is ordinary: the cancel may cross the response on its way, or name an id that was not
// admitted.
void RequestChannel::peer_cancel(const RequestEnvelope::Cancel& cancel) {
    if (table_.abort_request(cancel.request_id, options_.target)) return;
    log::trace(options_.target, "Received cancellation, but response handler is already complete.",
               {log::Field("rpc.trace_id", cancel.trace.trace_id)});
}

}  // namespace quilmet::ipc
