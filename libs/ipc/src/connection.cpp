/*
 * Serves one connection: reads requests, runs each in its own task and writes the replies back as
 * frames. drive_connection keeps calling next_request, which pairs a read step with a write step
 * in each pass, and gives the jobs to spawn_request. The tasks return replies through a bounded
 * channel, from which write_step encodes them into the FrameWriter and flush moves them to the
 * stream. A request's guard is armed when it is read and disarmed once its reply is queued or its
 * work was aborted; dropped while armed, it withdraws the request.
 */
#include "quilmet/ipc/connection.hpp"

#include <fmt/format.h>

#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <string>
#include <system_error>

#include "quilmet/runtime/task.hpp"

namespace quilmet::ipc {

// Takes its arguments by value because the coroutine outlives the spawn_request call that starts
// it. Each exit must settle the guard: disarm it if the request was aborted or the reply handed
// over, leave it armed if the handler failed or gave no reply.
asio::awaitable<void> run_agent_request_task(RequestJob job, AgentHandlerPtr handler, std::string target) {
    AdmittedRequest& admitted = job.admitted;
    admitted.span.record(log::quoted("otel.name", method_name(admitted.request)));
    if (admitted.abort->is_aborted()) {
        admitted.guard.disarm();
        co_return;
    }
    std::optional<AgentResponse> response;
    std::exception_ptr failure;
    try {
        response =
            co_await handler->serve_in_span(admitted.span, admitted.context, std::move(admitted.request));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Aborted at a wait: the work has ended. Anything else leaves the guard armed, so the
        // channel forgets the request, and the task reports the panic.
        if (runtime::is_cancellation(failure)) admitted.guard.disarm();
        std::rethrow_exception(failure);
    }
    // No handler for the method: no reply; the armed guard withdraws the request.
    if (!response) co_return;
    if (admitted.abort->is_aborted()) {
        admitted.guard.disarm();
        co_return;
    }
    log::debug(admitted.span, target, "CompleteRequest");
    std::optional<runtime::SendPermit<ResponseEnvelope>> room;
    try {
        auto token = asio::use_awaitable;
        // Waits for a free slot before the reply is moved, so a full queue holds the task here. An
        // abort may arrive during the wait, which is why it is checked again below.
        room = co_await job.responses.async_reserve(token);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (runtime::is_cancellation(failure)) admitted.guard.disarm();
        std::rethrow_exception(failure);
    }
    if (room && !admitted.abort->is_aborted()) {
        std::move(*room).send(ResponseEnvelope{admitted.request_id, std::move(*response)});
        log::debug(admitted.span, target, "BufferResponse");
    }
    // The queued reply now accounts for the request: write_step releases it by its id, so the
    // guard must not withdraw it first.
    admitted.guard.disarm();
}

void spawn_request(const asio::any_io_executor& executor, RequestJob job, AgentHandlerPtr handler,
                   std::string target) {
    AbortHandle abort = job.admitted.abort;
    // One strand per request: the steps of a task run one after another, while different requests
    // may run in parallel on the pool.
    auto strand = asio::make_strand(executor);
    auto task = runtime::spawn_task(
        strand, run_agent_request_task(std::move(job), std::move(handler), std::move(target)));
    abort->set_canceller(
        [task = std::make_shared<runtime::JoinHandle<void>>(std::move(task))] { task->abort(); });
}

Connection::Connection(RequestChannel channel, std::size_t response_capacity)
    : Connection(std::move(channel), runtime::bounded_channel<ResponseEnvelope>(response_capacity)) {}

Connection::Connection(RequestChannel channel, std::pair<ResponseSender, ResponseReceiver> responses)
    : channel_(std::move(channel)),
      responses_rx_(std::move(responses.second)),
      responses_tx_(std::move(responses.first)) {}

// Returns a job, an error, the end, or Pending once neither side can go on. Each pass also tries
// to write, so a steady flow of requests does not hold back the replies.
NextRequest Connection::next_request(const WaiterPtr& waiter) {
    const std::string& target = channel_.target();
    for (;;) {
        NextRequest read = read_step(waiter);
        if (auto* error = std::get_if<RpcChannelError>(&read)) {
            if (log::enabled(log::Level::Trace, target))
                log::write(log::Level::Trace, target, fmt::format("read: {}", *error));
            return read;
        }
        const bool read_finished = std::holds_alternative<ConnectionFinished>(read);
        WriteOutcome write = write_step(read_finished, waiter);
        if (auto* error = std::get_if<RpcChannelError>(&write)) {
            if (log::enabled(log::Level::Trace, target))
                log::write(log::Level::Trace, target, fmt::format("write: {}", *error));
            return std::move(*error);  // a job read in this pass is dropped: its guard posts its id
        }
        if (read_finished && std::holds_alternative<WriteFinished>(write)) {
            log::trace(target, "both sides finished");
            return ConnectionFinished{};
        }
        if (std::holds_alternative<RequestJob>(read)) {
            log::trace(target, "request read");
            return read;
        }
        // The queue gave a reply instead of waiting, so there may be more; returning Pending now
        // could leave them without a wake-up.
        if (std::holds_alternative<Progress>(write)) {
            log::trace(target, "response handled");
            continue;
        }
        if (log::enabled(log::Level::Trace, target)) {
            log::write(log::Level::Trace, target,
                       fmt::format("read pending: {}, write pending: {}",
                                   std::holds_alternative<ConnectionPending>(read),
                                   std::holds_alternative<WritePending>(write)));
        }
        return ConnectionPending{};
    }
}

// Arms the guard before the job leaves, so dropping the job on its way to the task withdraws its
// request. Each job carries a sender, and the replies of all tasks meet in one queue.
NextRequest Connection::read_step(const WaiterPtr& waiter) {
    ChannelPoll polled = channel_.poll_request_channel(waiter);
    if (auto* admitted = std::get_if<AdmittedRequest>(&polled)) {
        admitted->guard.arm();
        log::debug(admitted->span, channel_.target(), "BeginRequest");
        return RequestJob{std::move(*admitted), responses_tx_};
    }
    if (std::holds_alternative<ChannelFinished>(polled)) return ConnectionFinished{};
    if (std::holds_alternative<ChannelPending>(polled)) return ConnectionPending{};
    return std::get<RpcChannelError>(std::move(polled));
}

// Handles at most one reply per call and only appends it to the buffer; bytes go out when the
// buffer wants a flush or the queue is empty. Three short queued replies thus take three Progress
// passes and leave together on the fourth.
Connection::WriteOutcome Connection::write_step(bool read_finished, const WaiterPtr& waiter) {
    FrameWriter& writer = channel_.writer();
    std::optional<IoError> failure;
    // 1. Room in the write buffer: a full one goes out first.
    if (writer.should_flush()) {
        switch (flush(waiter, failure)) {
            case Flush::Done:
                break;
            case Flush::Pending:
                return WritePending{};
            case Flush::Failed:
                return RpcChannelError::make(RpcChannelErrorKind::Ready, std::move(*failure));
        }
    }
    // 2. One finished reply, without waiting.
    if (auto taken = responses_rx_.poll_recv(waiter)) {
        if (*taken) {
            ResponseEnvelope& envelope = **taken;
            auto span = channel_.in_flight().release_request(envelope.request_id);
            if (!span) return Progress{};  // cancelled or expired meanwhile
            log::debug(*span, channel_.target(), "SendResponse");
            auto appended = writer.encode_frame([&](Writer& w) { encode(w, envelope); });
            if (!appended)
                return RpcChannelError::make(RpcChannelErrorKind::Write, std::move(appended).error());
            return Progress{};
        }
        // 4. Closed and empty: cannot happen while the connection holds its own sender.
        switch (flush(waiter, failure)) {
            case Flush::Done:
                return WriteFinished{};
            case Flush::Pending:
                return WritePending{};
            case Flush::Failed:
                return RpcChannelError::make(RpcChannelErrorKind::Flush, std::move(*failure));
        }
    }
    // 5. Nothing queued: flush.
    switch (flush(waiter, failure)) {
        case Flush::Pending:
            return WritePending{};
        case Flush::Failed:
            return RpcChannelError::make(RpcChannelErrorKind::Flush, std::move(*failure));
        case Flush::Done:
            break;
    }
    // The end of reading is not enough: requests still in flight may yet queue replies, so the
    // write side ends when none is left.
    if (read_finished && channel_.in_flight().size() == 0) return WriteFinished{};
    return WritePending{};
}

// Done means the buffer is empty and the stream flushed as well. On Pending the unwritten bytes
// stay in the writer, and the next call goes on from them. failure is set whenever Failed is
// returned, and callers rely on that when they dereference it.
Connection::Flush Connection::flush(const WaiterPtr& waiter, std::optional<IoError>& failure) {
    FrameWriter& writer = channel_.writer();
    ByteStream& stream = channel_.stream();
    log::trace(channel_.target(), "flushing the transport");
    while (!writer.empty()) {
        auto written = stream.poll_write(writer.pending(), waiter);
        if (!written) return Flush::Pending;
        if (!*written) {
            failure = std::move(*written).error();
            return Flush::Failed;
        }
        // With zero bytes taken the buffer would not shrink, and the loop could go on without end.
        if (**written == 0) {
            failure = write_zero_error();
            return Flush::Failed;
        }
        writer.consume(**written);
    }
    auto flushed = stream.poll_flush(waiter);
    if (!flushed) return Flush::Pending;
    if (!*flushed) {
        failure = std::move(*flushed).error();
        return Flush::Failed;
    }
    return Flush::Done;
}

// The coroutine owns the connection, so the raw pointer in the poll lambda stays valid until it
// returns. A channel error ends this connection and is logged, not thrown.
asio::awaitable<void> drive_connection(std::unique_ptr<Connection> connection, AgentHandlerPtr handler,
                                       asio::any_io_executor pool) {
    Connection* conn = connection.get();
    const std::string target = conn->channel().target();
    for (;;) {
        std::error_code ec;
        auto token = asio::redirect_error(asio::use_awaitable, ec);
        auto poll = [conn](const WaiterPtr& waiter) -> std::optional<NextRequest> {
            NextRequest next = conn->next_request(waiter);
            if (std::holds_alternative<ConnectionPending>(next)) return std::nullopt;
            return next;
        };
        NextRequest next = co_await runtime::detail::async_wait<NextRequest>(token, std::move(poll));
        if (ec) co_return;  // the task was cancelled
        if (auto* job = std::get_if<RequestJob>(&next)) {
            // handler and target are copied, since the loop needs them for the next job.
            spawn_request(pool, std::move(*job), handler, target);
            continue;
        }
        if (auto* error = std::get_if<RpcChannelError>(&next)) {
            log::warn(target, fmt::format("Requests stream errored out: {}", *error));
        }
        co_return;
    }
}

}  // namespace quilmet::ipc
