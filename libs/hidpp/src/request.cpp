/*
 * Carries a request from message to reply. The message is fitted to the channel, an entry is put
 * in the channel's pending table, the message is sent, and the reply comes back through a oneshot
 * whose sending end sits in that entry. Registration comes before sending, so a quick reply
 * already finds its entry. A request whose header is taken parks until the table wakes it. The two
 * request functions differ in when their timeout starts: one counts from the call, the other from
 * the completed send.
 */
#include "quilmet/hidpp/request.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "quilmet/runtime/log.hpp"
#include "trace.hpp"

namespace quilmet::hidpp {

namespace {

constexpr std::string_view kChannelTarget = "hidpp::channel";
constexpr std::string_view kPendingTarget = "hidpp::channel::pending";

std::vector<log::Field> header_fields(const Header& h, bool with_func) {
    std::vector<log::Field> f{{"dev", unsigned{h[0]}}, {"feat", unsigned{h[1]}}};
    if (with_func) f.emplace_back("func", unsigned{h[2]});
    return f;
}

// True once whoever awaits this coroutine asked it to stop. Waits below swallow cancellation
// into a value, so every step after a wait checks this before touching the table again. A
// macro, not a coroutine: co_awaiting anything but this_coro state after a cancellation throws.
#define QUILMET_HIDPP_CANCELLED() \
    ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)

// Compares the timeout with the room left before the largest time point, since adding first could
// overflow. With a maximum of 1000 and now at 900, a timeout of 50 gives 950, while 200 exceeds
// the 100 left and takes the fallback.
TimePoint deadline_after(const runtime::Clock& clock, Duration timeout) {
    const TimePoint now = clock.now();
    if (timeout > TimePoint::max() - now) return now + kUnrepresentableDeadlineFallback;
    return now + timeout;
}

// Registers the entry, parking while its header is taken. Empty when cancelled while parked:
// then the table is as it was (a wake signal left behind is dropped at the next wake-up).
asio::awaitable<std::optional<PendingRegistration>> register_parked(const HidppChannel& channel,
                                                                    PendingEntry entry, ReplyReceiver reply) {
    using namespace asio::experimental::awaitable_operators;
    auto& clock = channel.clock();
    // Copied out first, because the entry is moved into the table on each try and both values are
    // needed afterwards.
    const std::uint64_t id = entry.request_id;
    const Header header = entry.header;
    // Being woken is no promise of a place: another request may have taken the header first, so
    // each round tries to register afresh.
    while (true) {
        const TimePoint now = clock.now();
        WakeReceiver wake;
        RegistrationResult result;
        {
            // The lock lives only in this block. It must not be held across the waits below, or
            // nobody could change the table and wake this request.
            auto locked = channel.pending_table()->lock_table();
            result = prune_and_match_pending(*locked, std::move(entry), now);
            if (!std::holds_alternative<Registered>(result)) {
                // Queued before the lock goes, so a wake-up between here and the wait is kept.
                auto [tx, rx] = detail::make_oneshot<void>();
                locked->parked_waiters.push_back(std::move(tx));
                wake = std::move(rx);
            }
        }
        // The registration now owns the receiving end and the duty to withdraw the entry, so the
        // caller must keep it until the reply is in.
        if (std::holds_alternative<Registered>(result)) {
            co_return PendingRegistration(channel.pending_table(), std::move(reply), id, channel.clock());
        }
        if (auto* in_flight = std::get_if<HeaderInFlight>(&result)) {
            // A refused entry comes back inside the result and has to be restored for the next
            // try.
            entry = std::move(in_flight->entry);
            QUILMET_HIDPP_TRACE(kPendingTarget, "hidpp request parked — same header in flight",
                                header_fields(header, true));
            // No timer here: the wait ends with a wake-up or a cancellation, so a time limit must
            // come from the caller.
            co_await wake.wait();
        } else {
            auto& outstanding = std::get<RepliesOutstanding>(result);
            entry = std::move(outstanding.entry);
            QUILMET_HIDPP_TRACE(kPendingTarget,
                                "hidpp request parked — replies with its header are still outstanding",
                                header_fields(header, true));
            // Turns the table's deadline into a sleep: with a deadline of 5 s and now at 3 s, it
            // sleeps 2 s. A deadline already reached gives zero, and the loop retries at once.
            const Duration remaining = std::max(Duration::zero(), outstanding.deadline - now);
            // Whichever comes first ends the wait. The timer matters because outstanding replies
            // may never arrive, and then their deadline is what frees the header.
            co_await (wake.wait() || sleep_until(clock, clock.now() + remaining));
        }
        if (QUILMET_HIDPP_CANCELLED()) co_return std::nullopt;
    }
}

// The entry gets its own copy of the message, so the caller keeps the one it is about to send.
PendingEntry make_entry(std::uint64_t request_id, ReplyMatcher matcher, const HidppMessage& message,
                        bool repeatable, ReplySender reply_slot) {
    return PendingEntry{
        .matcher = std::move(matcher),
        .request_id = request_id,
        .extra_reply_count = 0,
        .reply_slot = std::move(reply_slot),
        .header = message.header(),
        .message = message,
        .repeatable = repeatable,
    };
}

// The start of every request: the message fitted to the channel's report sizes, then traced.
Result<HidppMessage, HidppError> fit_and_trace(const HidppChannel& channel, const HidppMessage& message) {
    auto fitted = fit_to_channel(channel, message);
    if (fitted) QUILMET_HIDPP_TRACE(kChannelTarget, "hidpp request", header_fields((*fitted).header(), true));
    return fitted;
}

// What is neither a message nor an error is a closed submission, which counts as no response.
RequestOutcome to_outcome(SubmissionResult result) {
    if (auto* m = std::get_if<HidppMessage>(&result.value)) return {RequestOutcome::Response{*m}};
    if (auto* e = std::get_if<HidppError>(&result.value)) return {RequestOutcome::Failed{std::move(*e)}};
    return {RequestOutcome::NoResponse{}};
}

// The reply against the deadline timer: the timer winning is a time-out.
RequestOutcome race_outcome(std::variant<SubmissionResult, bool> raced) {
    // Index 1 is the timer because it stands on the right of the || that made this variant.
    // Swapping those operands would swap the meaning here.
    if (raced.index() == 1) return {RequestOutcome::Timeout{}};
    return to_outcome(std::move(std::get<0>(raced)));
}

// The deadline of a plain request, shared with its timer's handler and the caller's
// cancellation handler, which may run after the request has moved on.
struct SubmissionStop {
    asio::cancellation_signal submission;  // cancels the submission
    asio::cancellation_signal timer;       // cancels the timer
    // Tells an expired deadline from other endings, as a cancelled submission by itself looks
    // merely closed.
    bool timed_out = false;
    bool settled = false;  // the submission has completed: nothing emits into it any more
};

}  // namespace

// Owns the registration while waiting. An empty wait, including a cancelled one, yields
// SubmissionClosed, and the registration is retired before either result is returned.
asio::awaitable<SubmissionResult> await_pending_reply(PendingRegistration registration) {
    auto reply = co_await registration.reply().wait();
    registration.retire();
    if (reply) co_return SubmissionResult{*reply};
    co_return SubmissionResult{SubmissionClosed{}};
}

// Registers, sends and waits, with no deadline of its own. The channel is taken by reference, so
// the caller must keep it alive until this completes.
asio::awaitable<SubmissionResult> run_parked_request(std::uint64_t request_id, const HidppChannel& channel,
                                                     ReplyMatcher matcher, HidppMessage message,
                                                     bool repeatable) {
    auto [reply_tx, reply_rx] = detail::make_oneshot<HidppMessage>();
    auto registration = co_await register_parked(
        channel, make_entry(request_id, std::move(matcher), message, repeatable, std::move(reply_tx)),
        std::move(reply_rx));
    // Cancelled while parked, so nothing has been sent.
    if (!registration) co_return SubmissionResult{SubmissionClosed{}};
    auto sent = co_await send_hidpp_message(request_id, channel, message);
    if (!sent)
        co_return SubmissionResult{std::move(sent).error()};  // the registration withdraws on the way out
    co_return co_await await_pending_reply(std::move(*registration));
}

RequestResult finish_hidpp_request(RequestOutcome outcome, RequestOutcomeGuard& guard, std::uint8_t dev,
                                   std::uint8_t feat) {
    // Set before anything is reported, so the guard does not add a Dropped outcome to the one
    // given here.
    guard.reported = true;
    auto observe = [&](RequestOutcomeCode code) {
        if (guard.observer) {
            notify_channel_observers(*guard.observer, ChannelObservation::of_request(guard.request_id, code));
        }
    };
    // Shared ending of the unsuccessful outcomes: the observer hears the code, the trace gets the
    // error text, and only then is the error moved out.
    auto fail = [&](RequestOutcomeCode code, HidppError e) -> RequestResult {
        observe(code);
        QUILMET_HIDPP_TRACE(kPendingTarget, "hidpp no response",
                            {{"dev", unsigned{dev}}, {"feat", unsigned{feat}}, {"error", debug_text(e)}});
        return err(std::move(e));
    };
    if (auto* r = std::get_if<RequestOutcome::Response>(&outcome.value)) {
        observe(RequestOutcomeCode::Response);
        QUILMET_HIDPP_TRACE(kPendingTarget, "hidpp response",
                            {{"dev", unsigned{dev}}, {"feat", unsigned{feat}}});
        return r->message;
    }
    if (auto* f = std::get_if<RequestOutcome::Failed>(&outcome.value)) {
        return fail(RequestOutcomeCode::Failed, std::move(f->error));
    }
    if (std::holds_alternative<RequestOutcome::NoResponse>(outcome.value)) {
        return fail(RequestOutcomeCode::NoResponse, HidppError::NoResponse{});
    }
    return fail(RequestOutcomeCode::Timeout, HidppError::Timeout{});
}

asio::awaitable<RequestResult> request_hidpp_reply(std::shared_ptr<HidppChannel> channel,
                                                   HidppMessage message, ReplyMatcher matcher,
                                                   Duration timeout, bool repeatable) {
    using namespace asio::experimental::awaitable_operators;
    // A message that does not fit ends here, before an id is taken, so observers hear nothing of
    // it.
    auto fitted = fit_and_trace(*channel, message);
    if (!fitted) co_return err(std::move(fitted).error());
    const HidppMessage msg = std::move(fitted).value();
    const Header header = msg.header();

    // Relaxed order is enough: the ids only have to differ, and no other data is published through
    // the counter.
    const std::uint64_t id = channel->next_request_id.fetch_add(1, std::memory_order_relaxed);
    RequestOutcomeGuard guard(channel->observer(), id);
    auto& clock = channel->clock();
    // Fixed before the submission starts, so time spent parked counts. With a 2 s timeout and 1.5
    // s of parking, 0.5 s is left for sending and the reply.
    const TimePoint deadline = deadline_after(clock, timeout);

    // One timer, no race: its expiry cancels the submission, as the caller giving up does. A
    // cancelled submission has withdrawn its request by the time it completes.
    auto stop = std::make_shared<SubmissionStop>();
    const auto executor = co_await asio::this_coro::executor;
    clock.async_sleep_until(
        deadline, asio::bind_cancellation_slot(stop->timer.slot(),
                                               asio::bind_executor(executor, [stop](std::error_code ec) {
                                                   // An error code means the timer was cancelled. A
                                                   // timer that expired just as the submission finished
                                                   // may still have this handler queued, and settled
                                                   // makes it do nothing.
                                                   if (ec || stop->settled) return;
                                                   // Set before the emit, which runs the cancellation
                                                   // handler at once, so the flag is in place by the
                                                   // time the submission completes.
                                                   stop->timed_out = true;
                                                   stop->submission.emit(asio::cancellation_type::terminal);
                                               })));
    auto caller = (co_await asio::this_coro::cancellation_state).slot();
    // The submission listens to its own slot and not to the caller's, so a caller's cancellation
    // has to be passed on by hand. Without a connected slot there is nothing to forward.
    if (caller.is_connected()) {
        caller.assign([stop](asio::cancellation_type type) {
            if (!stop->settled) stop->submission.emit(type);
        });
    }
    auto submission =
        asio::co_spawn(executor, run_parked_request(id, *channel, std::move(matcher), msg, repeatable),
                       asio::bind_cancellation_slot(stop->submission.slot(), asio::use_awaitable));
    SubmissionResult submitted = co_await std::move(submission);
    // Must come before the timer is cancelled and before the outcome is worked out, as both
    // handlers test it before emitting.
    stop->settled = true;
    if (caller.is_connected()) caller.clear();
    stop->timer.emit(asio::cancellation_type::terminal);  // a timer still waiting completes now, unheard
    // The caller gave up: no outcome; the guard reports Dropped.
    if (QUILMET_HIDPP_CANCELLED()) co_return err(HidppError(HidppError::Timeout{}));

    // The flag is looked at first, because a submission stopped by the timer comes back closed and
    // would otherwise be reported as NoResponse.
    RequestOutcome outcome =
        stop->timed_out ? RequestOutcome{RequestOutcome::Timeout{}} : to_outcome(std::move(submitted));
    co_return finish_hidpp_request(std::move(outcome), guard, header[0], header[1]);
}

// Starts its timeout only after the send has completed. A request that parks for 3 s with a 2 s
// timeout still gets the full 2 s for its reply. Parking itself has no limit here except the
// caller's cancellation.
asio::awaitable<RequestResult> request_timed_from_send(std::shared_ptr<HidppChannel> channel,
                                                       HidppMessage message, ReplyMatcher matcher,
                                                       Duration timeout) {
    using namespace asio::experimental::awaitable_operators;
    auto fitted = fit_and_trace(*channel, message);
    if (!fitted) co_return err(std::move(fitted).error());
    const HidppMessage msg = std::move(fitted).value();
    const Header header = msg.header();

    const std::uint64_t id = channel->next_request_id.fetch_add(1, std::memory_order_relaxed);
    RequestOutcomeGuard guard(channel->observer(), id);

    auto [reply_tx, reply_rx] = detail::make_oneshot<HidppMessage>();
    auto registration = co_await register_parked(
        *channel, make_entry(id, std::move(matcher), msg, false, std::move(reply_tx)), std::move(reply_rx));
    if (!registration || QUILMET_HIDPP_CANCELLED()) co_return err(HidppError(HidppError::Timeout{}));

    auto sent = co_await send_hidpp_message(id, *channel, msg);
    // Tested before the send result, so a send cut short by the caller counts as dropped and not
    // as failed.
    if (QUILMET_HIDPP_CANCELLED()) co_return err(HidppError(HidppError::Timeout{}));
    if (!sent) {
        registration->retire();
        co_return finish_hidpp_request({RequestOutcome::Failed{std::move(sent).error()}}, guard, header[0],
                                       header[1]);
    }

    auto& clock = channel->clock();
    const TimePoint deadline = deadline_after(clock, timeout);
    // The || cancels the loser and returns only when both sides have finished, so the registration
    // has been retired before the outcome is reported, even on a time-out.
    auto raced = co_await (await_pending_reply(std::move(*registration)) || sleep_until(clock, deadline));
    if (QUILMET_HIDPP_CANCELLED()) co_return err(HidppError(HidppError::Timeout{}));
    co_return finish_hidpp_request(race_outcome(std::move(raced)), guard, header[0], header[1]);
}

}  // namespace quilmet::hidpp
