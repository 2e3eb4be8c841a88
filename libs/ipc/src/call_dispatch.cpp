/*
 * Runs the client side of one agent connection in a single task that polls the stream, the call
 * queue, the cancellation queue and the deadline timers. A queued call is entered in the in-flight
 * table and then framed into the writer; a response, a cancellation or an expiry takes the entry
 * out again. The loop alternates one read step and one write step until neither makes progress. A
 * connection error ends the loop, and the task then fails the calls in the table and the queue
 * before it drops the dispatch.
 */
#include "quilmet/ipc/call_dispatch.hpp"

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <stdexcept>

#include "quilmet/runtime/task.hpp"

namespace quilmet::ipc {

namespace {

// Ids come from one counter per connection, so a duplicate means the bookkeeping is broken:
// nothing sound can follow.
[[noreturn]] void request_ids_not_unique() {
    // Throwing first makes the error the current exception, so a terminate handler can read its
    // message.
    try {
        throw std::logic_error("Request IDs should be unique");
    } catch (...) {
        std::terminate();  // the panic hook logs the message
    }
}

RpcChannelError channel_error(RpcChannelErrorKind kind, IoError cause) {
    return RpcChannelError::make(kind, std::move(cause));
}

}  // namespace

std::string_view rpc_call_error_kind_name(RpcCallErrorKind kind) {
    switch (kind) {
        case RpcCallErrorKind::Shutdown:
            return "RpcCallError::Shutdown";
        case RpcCallErrorKind::Send:
            return "RpcCallError::Send";
        case RpcCallErrorKind::Channel:
            return "RpcCallError::Channel";
        case RpcCallErrorKind::DeadlineExceeded:
            return "RpcCallError::DeadlineExceeded";
        case RpcCallErrorKind::Server:
            return "RpcCallError::Server";
    }
    // Reached by a value that none of the cases names.
    return "RpcCallError";
}

void log_in_call(const CallSpan& span, log::Level level, std::string_view message) {
    // Checked first, so the fields are not built for a level that is switched off.
    if (!log::enabled(level, CLIENT_TARGET)) return;
    log::write(level, CLIENT_TARGET, message,
               {log::Field("rpc.trace_id", span.trace_id), log::Field("otel.name", span.method)});
}

// --- InFlightCalls ---------------------------------------------------------------------------

InFlightCalls::Insert InFlightCalls::insert_call(std::uint64_t request_id, const RequestContext& context,
                                                 CallSpan span, CallCompletion completion) {
    // Checked before the timer queue is touched, so a duplicate id leaves the existing entry and
    // its deadline as they were.
    if (entries_.contains(request_id)) return Insert::AlreadyExists;
    // The queue rounds up to the millisecond and files a passed deadline as due at once.
    const auto key = timers_.insert(request_id, context.deadline);
    if (!key) return Insert::AlreadyExists;  // a full timer queue: cannot happen below MAX_TIMERS
    // The entry keeps the timer key, because completing or cancelling the call must remove its
    // deadline as well.
    entries_.emplace(request_id, Entry{context, std::move(span), std::move(completion), *key});
    return Insert::Inserted;
}

// Takes the entry out, removes its deadline and sends the result to the caller. The span goes back
// for logging; an id without an entry, such as a reply that arrives after a cancellation or an
// expiry, gives nullopt and the result is dropped.
std::optional<CallSpan> InFlightCalls::complete_call(std::uint64_t request_id, CallResult result) {
    auto it = entries_.find(request_id);
    if (it == entries_.end()) {
        log::debug(CLIENT_TARGET, fmt::format("No in-flight request found for request_id = {}.", request_id));
        return std::nullopt;
    }
    Entry entry = std::move(it->second);
    entries_.erase(it);
    shrink();
    (void)timers_.remove(entry.timer);
    (void)std::move(entry.completion).send(std::move(result));  // a caller who has gone drops it
    return std::move(entry.span);
}

// Takes the entry out without sending a result. The context is handed back because the cancel
// frame carries the trace of the original call.
std::optional<InFlightCalls::Cancelled> InFlightCalls::cancel_call(std::uint64_t request_id) {
    auto it = entries_.find(request_id);
    if (it == entries_.end()) return std::nullopt;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    shrink();
    (void)timers_.remove(entry.timer);
    return Cancelled{entry.context, std::move(entry.span)};
}

// Expires at most one call per poll. The write step reports Progress for it, so the loop comes
// back for the next one until the timers are pending or empty.
InFlightCalls::ExpiredPoll InFlightCalls::poll_expired(const WaiterPtr& waiter) {
    // The waiter is not registered here. A call written later counts as progress, so the loop
    // polls again and registers it then.
    if (timers_.empty()) return NoDeadline{};
    const auto id = timers_.poll_expired(waiter);
    if (!id) return Pending{};
    if (auto it = entries_.find(*id); it != entries_.end()) {
        Entry entry = std::move(it->second);
        entries_.erase(it);
        log_in_call(entry.span, log::Level::Error, "DeadlineExceeded");
        shrink();
        (void)std::move(entry.completion).send(err(RpcCallError::deadline_exceeded()));
    }
    return Expired{*id};
}

// Gives storage back after a burst, but never below room for 1000 entries.
void InFlightCalls::shrink() {
    // For 50 entries the target is 1000 buckets, and for 300 entries it is 3000.
    const std::size_t target = std::max<std::size_t>(1000, 10 * entries_.size());
    if (entries_.bucket_count() <= target) return;
    // rehash rounds up to its own bucket sizes: cutting again for a target as large gains nothing.
    if (entries_.bucket_count() == shrunk_buckets_ && shrunk_for_ <= target) return;
    entries_.rehash(target);
    // Both the target and the bucket count it produced are kept, so the check above can tell that
    // a repeated rehash would bring nothing.
    shrunk_for_ = target;
    shrunk_buckets_ = entries_.bucket_count();
}

// --- CallDispatch ----------------------------------------------------------------------------

CallDispatch::CallDispatch(std::unique_ptr<ByteStream> stream, CallReceiver calls,
                           CallCancelReceiver cancellations, DispatchConfig config,
                           const runtime::Clock& clock)
    : stream_(std::move(stream)),
      calls_(std::move(calls)),
      cancellations_(std::move(cancellations)),
      config_(config),
      clock_(&clock),
      now_([c = &clock] { return c->now(); }),
      in_flight_(clock) {}

// Returns when the connection ends, fails, or has nothing to do until a wake-up. A failed read
// step returns before the write step runs, so nothing more is written after it.
DispatchLoopOutcome CallDispatch::poll_dispatch_loop(const WaiterPtr& waiter) {
    for (;;) {
        std::optional<RpcChannelError> failure;
        const ReadStepOutcome read = poll_read_step(waiter, failure);
        if (read == ReadStepOutcome::Failed) return std::move(*failure);
        const WriteStepOutcome write = poll_write_step(waiter, failure);
        if (write == WriteStepOutcome::Failed) return std::move(*failure);
        // The end of the read side ends the loop whatever is still in flight, since no reply can
        // come any more.
        if (read == ReadStepOutcome::Finished) {
            log::debug(CLIENT_TARGET, "Shutdown: read half closed, so shutting down.");
            return DispatchEnded{};
        }
        if (write == WriteStepOutcome::Finished) {
            // With calls still in flight the loop goes on reading for their replies, and ends once
            // replies or expiries have emptied the table.
            if (in_flight_.is_empty()) {
                log::debug(CLIENT_TARGET, "Shutdown: write half closed, and no requests in flight.");
                return DispatchEnded{};
            }
            log::debug(CLIENT_TARGET, fmt::format("Shutdown: write half closed, and {} requests in flight.",
                                                  in_flight_.len()));
        }
        // Progress on either side repeats both steps, since one can unblock the other: a reply
        // frees a place in the table for a queued call.
        if (read == ReadStepOutcome::Progress || write == WriteStepOutcome::Progress) continue;
        return DispatchPending{};
    }
}

// Handles at most one response per call, so that reading and writing take turns. A complete frame
// already buffered is used first; the stream is read only when there is none.
ReadStepOutcome CallDispatch::poll_read_step(const WaiterPtr& waiter,
                                             std::optional<RpcChannelError>& failure) {
    if (read_finished_) return ReadStepOutcome::Finished;
    for (;;) {
        auto frame = reader_.next_frame();
        if (!frame) {
            failure = channel_error(RpcChannelErrorKind::Read, std::move(frame).error());
            return ReadStepOutcome::Failed;
        }
        if (*frame) {
            auto envelope = decode_response_envelope(**frame);
            // A frame that does not decode fails the whole connection, whereas an error carried
            // inside a valid envelope fails just the call it answers.
            if (!envelope) {
                failure = channel_error(RpcChannelErrorKind::Read, io_error_from_decode(envelope.error()));
                return ReadStepOutcome::Failed;
            }
            CallResult result = envelope->result
                                    ? CallResult(std::move(*envelope->result))
                                    : CallResult(err(RpcCallError::server_error(envelope->result.error())));
            // A reply whose call has left the table is dropped, but it still counts as progress,
            // as more frames may be buffered behind it.
            if (auto span = in_flight_.complete_call(envelope->request_id, std::move(result))) {
                log_in_call(*span, log::Level::Debug, "ReceiveResponse");
            }
            return ReadStepOutcome::Progress;
        }
        // A prepare is followed by commit when bytes arrived and by idle when the stream had none
        // or has ended.
        auto got = stream_->poll_read(reader_.prepare(), waiter);
        if (!got) {
            reader_.idle();
            return ReadStepOutcome::Pending;
        }
        if (!*got) {
            failure = channel_error(RpcChannelErrorKind::Read, std::move(*got).error());
            return ReadStepOutcome::Failed;
        }
        // Zero bytes mark the end of the stream, which is an orderly finish between two frames and
        // a Read error within one.
        if (**got == 0) {
            reader_.idle();
            if (auto end = reader_.finish(); !end) {  // the stream ended inside a frame
                failure = channel_error(RpcChannelErrorKind::Read, std::move(end).error());
                return ReadStepOutcome::Failed;
            }
            // Remembered, so later passes do not poll the ended stream again.
            read_finished_ = true;
            return ReadStepOutcome::Finished;
        }
        reader_.commit(**got);
    }
}

// Does one piece of work per call, in a fixed order: a queued call, then a cancellation, then an
// expiry. The flush comes last and is reached when none of them made progress, so several frames
// can gather in the writer and go out together.
WriteStepOutcome CallDispatch::poll_write_step(const WaiterPtr& waiter,
                                               std::optional<RpcChannelError>& failure) {
    const Stage requests = request_stage(waiter, failure);
    if (requests == Stage::Failed) return WriteStepOutcome::Failed;
    if (requests == Stage::Progress) return WriteStepOutcome::Progress;
    const Stage cancels = cancellation_stage(waiter, failure);
    if (cancels == Stage::Failed) return WriteStepOutcome::Failed;
    if (cancels == Stage::Progress) return WriteStepOutcome::Progress;
    // No frame tells the agent of an expiry.
    if (std::holds_alternative<InFlightCalls::Expired>(in_flight_.poll_expired(waiter))) {
        return WriteStepOutcome::Progress;
    }
    std::optional<IoError> error;
    const Io flushed = flush_frames(waiter, error);
    // While either queue may still bring work, the step stays Idle even after a complete flush,
    // and a failure is of kind Flush. Once both are closed, the same failure is of kind Close.
    if (requests == Stage::Pending || cancels == Stage::Pending) {
        if (flushed == Io::Failed) {
            failure = channel_error(RpcChannelErrorKind::Flush, std::move(*error));
            return WriteStepOutcome::Failed;
        }
        return WriteStepOutcome::Idle;
    }
    // Both queues are closed and drained. Closing this writer only writes out what is buffered.
    switch (flushed) {
        case Io::Pending:
            return WriteStepOutcome::Idle;
        case Io::Failed:
            failure = channel_error(RpcChannelErrorKind::Close, std::move(*error));
            return WriteStepOutcome::Failed;
        case Io::Ready:
            break;
    }
    return WriteStepOutcome::Finished;
}

CallDispatch::Stage CallDispatch::request_stage(const WaiterPtr& waiter,
                                                std::optional<RpcChannelError>& failure) {
    // With max_in_flight at 2, a third call stays in the queue until one of the two entries
    // leaves. The result is Pending even if the queue has closed meanwhile, which keeps the write
    // step from finishing with calls still unread.
    if (in_flight_.len() >= config_.max_in_flight) {
        // No wake-up is left with the call queue: an entry leaving the table wakes the task.
        log::debug(CLIENT_TARGET, fmt::format("At in-flight request capacity ({}/{}).", in_flight_.len(),
                                              config_.max_in_flight));
        return Stage::Pending;
    }
    // Asked before a call is taken, so that while the stream accepts no bytes the calls stay in
    // the queue.
    if (auto blocked = unwritable_stage(waiter, failure)) return *blocked;
    for (;;) {
        auto next = calls_.poll_recv(waiter);
        if (!next) return Stage::Pending;
        if (!*next) return Stage::Closed;
        QueuedCall call = std::move(**next);
        // Skipped calls do not count as progress; the loop goes straight to the next one and never
        // enters them in the table.
        if (call.completion.is_closed()) {  // the caller gave up while the call was queued
            log_in_call(call.span, log::Level::Debug, "AbortRequest");
            continue;
        }
        write_call(std::move(call));
        return Stage::Progress;
    }
}

// Not held back by the in-flight limit: a cancellation takes an entry out, which makes room for a
// waiting call.
CallDispatch::Stage CallDispatch::cancellation_stage(const WaiterPtr& waiter,
                                                     std::optional<RpcChannelError>& failure) {
    if (auto blocked = unwritable_stage(waiter, failure)) return *blocked;
    for (;;) {
        auto next = cancellations_.poll_recv(waiter);
        if (!next) return Stage::Pending;
        if (!*next) return Stage::Closed;
        const std::uint64_t id = **next;
        // Answered, expired or never written: nothing to tell the agent.
        auto cancelled = in_flight_.cancel_call(id);
        if (!cancelled) continue;
        RequestEnvelope envelope;
        envelope.value = RequestEnvelope::Cancel{cancelled->context.trace, id};
        // Unlike a call that cannot be framed, a cancellation that cannot be framed ends the
        // connection.
        if (auto appended = encode_agent_client_message(writer_, std::move(envelope), now_); !appended) {
            failure = channel_error(RpcChannelErrorKind::Write, std::move(appended).error());
            return Stage::Failed;
        }
        log_in_call(cancelled->span, log::Level::Debug, "CancelRequest");
        return Stage::Progress;
    }
}

// Enters the call in the table and appends its frame to the writer. The bytes leave later, through
// ensure_writable or flush_frames.
void CallDispatch::write_call(QueuedCall call) {
    const std::uint64_t id = call.request_id;
    RequestEnvelope envelope;
    envelope.value = RequestEnvelope::Request{call.context, id, std::move(call.request)};
    // Registered before the frame exists, so the entry is there before any reply can be.
    if (in_flight_.insert_call(id, call.context, call.span, std::move(call.completion)) ==
        InFlightCalls::Insert::AlreadyExists) {
        request_ids_not_unique();
    }
    auto appended = encode_agent_client_message(writer_, std::move(envelope), now_);
    if (appended) {
        log_in_call(call.span, log::Level::Debug, "SendRequest");
        return;
    }
    // Only this call fails; its entry and deadline go again.
    (void)in_flight_.complete_call(id, err(RpcCallError::send_failed(std::move(appended).error())));
}

// An empty result means that a frame may be appended; otherwise the calling stage returns the
// value as its own outcome.
std::optional<CallDispatch::Stage> CallDispatch::unwritable_stage(const WaiterPtr& waiter,
                                                                  std::optional<RpcChannelError>& failure) {
    switch (ensure_writable(waiter, failure)) {
        case Io::Failed:
            return Stage::Failed;
        case Io::Pending:
            return Stage::Pending;
        case Io::Ready:
            break;
    }
    return std::nullopt;
}

// Returns Ready without touching the stream unless the writer asks for a flush. When it does, the
// whole buffer must go out before another frame is added, which limits how far the buffer grows
// while the agent reads slowly.
CallDispatch::Io CallDispatch::ensure_writable(const WaiterPtr& waiter,
                                               std::optional<RpcChannelError>& failure) {
    if (!writer_.should_flush()) return Io::Ready;
    while (!writer_.empty()) {
        auto written = stream_->poll_write(writer_.pending(), waiter);
        // Bytes already accepted have been consumed, so the next poll resumes with the rest.
        if (!written) {
            write_waiting_ = true;
            return Io::Pending;
        }
        // A write of zero bytes is treated as an error, since repeating it could loop without end.
        if (!*written || **written == 0) {
            IoError cause = *written ? write_zero_error() : std::move(*written).error();
            // The kind depends on whether an earlier attempt had to wait: a failure on the first
            // attempt is Ready, one after a wait is Flush. The flag is cleared once the buffer has
            // drained.
            const auto kind = write_waiting_ ? RpcChannelErrorKind::Flush : RpcChannelErrorKind::Ready;
            failure = channel_error(kind, std::move(cause));
            return Io::Failed;
        }
        writer_.consume(**written);
    }
    write_waiting_ = false;
    return Io::Ready;
}

// Writes out the buffer whether or not the writer asks for it, then flushes the stream itself. It
// hands back the bare IoError, because the write step chooses between Flush and Close.
CallDispatch::Io CallDispatch::flush_frames(const WaiterPtr& waiter, std::optional<IoError>& failure) {
    while (!writer_.empty()) {
        auto written = stream_->poll_write(writer_.pending(), waiter);
        if (!written) return Io::Pending;
        if (!*written || **written == 0) {
            failure = *written ? write_zero_error() : std::move(*written).error();
            return Io::Failed;
        }
        writer_.consume(**written);
    }
    write_waiting_ = false;
    auto flushed = stream_->poll_flush(waiter);
    if (!flushed) return Io::Pending;
    if (!*flushed) {
        failure = std::move(*flushed).error();
        return Io::Failed;
    }
    return Io::Ready;
}

// --- the dispatch task -----------------------------------------------------------------------

bool DispatchTask::poll(const WaiterPtr& waiter) {
    // The dispatch is gone once the task has finished, so a further poll must stop here.
    if (finished_) return true;
    // After a connection error the loop is not polled again; later polls continue with fail_calls.
    if (!terminal_error_) {
        auto outcome = dispatch_->poll_dispatch_loop(waiter);
        if (std::holds_alternative<DispatchPending>(outcome)) return false;
        // An orderly end leaves terminal_error_ empty, so the task goes directly to finish.
        if (auto* error = std::get_if<RpcChannelError>(&outcome)) terminal_error_ = std::move(*error);
    }
    if (terminal_error_ && !fail_calls(waiter)) return false;
    finish();
    return true;
}

// Runs again on every poll while a reserved queue slot is still unfilled.
bool DispatchTask::fail_calls(const WaiterPtr& waiter) {
    log::debug(CLIENT_TARGET, rpc_call_error_kind_name(RpcCallErrorKind::Channel));
    // Closed before draining, so that no new calls keep arriving and the queue can run empty.
    dispatch_->calls().close();
    // Builds a separate error for each call and leaves terminal_error_ in place for the closing
    // log line.
    const auto channel = [this] { return RpcCallError::channel_failed(*terminal_error_); };
    for (const CallSpan& span : dispatch_->in_flight().complete_all_calls(channel)) {
        log_in_call(span, log::Level::Warn, rpc_call_error_kind_name(RpcCallErrorKind::Channel));
    }
    for (;;) {
        auto next = dispatch_->calls().poll_recv(waiter);
        if (!next) return false;
        // The queue is closed and drained, so no caller is left waiting in it.
        if (!*next) return true;
        QueuedCall call = std::move(**next);
        if (call.completion.is_closed()) {
            log_in_call(call.span, log::Level::Debug, "AbortRequest");
            continue;
        }
        log_in_call(call.span, log::Level::Warn, rpc_call_error_kind_name(RpcCallErrorKind::Channel));
        (void)std::move(call.completion).send(err(channel()));
    }
}

void DispatchTask::finish() {
    // Completions still held end without a result: their callers see Shutdown.
    dispatch_.reset();
    finished_ = true;
    if (terminal_error_) log::warn(CLIENT_TARGET, fmt::format("Connection broken: {}", *terminal_error_));
}

namespace {

// The coroutine owns the task while the poll function borrows a plain pointer to it, so the
// pointer stays valid for the whole wait. An error of the wait lands in ec instead of being
// thrown, and the coroutine then ends and destroys the task.
asio::awaitable<void> run_call_dispatch_task(std::unique_ptr<DispatchTask> task) {
    std::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto poll = [t = task.get()](const WaiterPtr& waiter) -> std::optional<bool> {
        // A value ends the wait; the empty optional below keeps it going until the next wake-up.
        if (t->poll(waiter)) return true;
        return std::nullopt;
    };
    (void)co_await runtime::detail::async_wait<bool>(token, std::move(poll));
}

}  // namespace

void spawn_call_dispatch_task(const asio::any_io_executor& executor, std::unique_ptr<CallDispatch> dispatch) {
    (void)runtime::spawn_task(executor,
                              run_call_dispatch_task(std::make_unique<DispatchTask>(std::move(dispatch))));
}

}  // namespace quilmet::ipc
