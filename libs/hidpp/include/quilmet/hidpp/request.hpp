#pragma once
// The request routine: fit, log, take a request id, register (parking behind a same-header
// request or its outstanding late replies), send, and wait for the reply the matcher accepts,
// under one deadline. Every request id gets exactly one outcome observation.
//
// Cancelling is destroying (or asio-cancelling) the operation: the submission is withdrawn and
// the observer sees Dropped. A request that never ran leaves no trace.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <variant>

#include "quilmet/hidpp/channel.hpp"
#include "quilmet/hidpp/error.hpp"
#include "quilmet/hidpp/message.hpp"
#include "quilmet/hidpp/pending.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::hidpp {

inline constexpr Duration kRequestTimeout = std::chrono::seconds(5);
// A deadline past what the clock can hold is replaced by this much from now (30 years).
inline constexpr Duration kUnrepresentableDeadlineFallback = std::chrono::seconds(946'080'000);

using RequestResult = Result<HidppMessage, HidppError>;

// What ended a request, handed to finish_hidpp_request.
struct RequestOutcome {
    struct Response {
        HidppMessage message;
    };
    struct Failed {
        HidppError error;
    };
    struct NoResponse {};
    struct Timeout {};
    std::variant<Response, Failed, NoResponse, Timeout> value;
};

// A registered request: destroying it withdraws the request (retire_pending_request).
class PendingRegistration {
public:
    PendingRegistration(std::shared_ptr<PendingTable> table, ReplyReceiver reply, std::uint64_t request_id,
                        const runtime::Clock& clock)
        : table_(std::move(table)), reply_(std::move(reply)), request_id_(request_id), clock_(&clock) {}
    PendingRegistration(PendingRegistration&&) noexcept = default;
    PendingRegistration& operator=(PendingRegistration&&) = delete;
    PendingRegistration(const PendingRegistration&) = delete;
    ~PendingRegistration() { retire(); }

    void retire() {
        if (table_) retire_pending_request(*table_, request_id_, clock_->now());
        table_.reset();
    }
    ReplyReceiver& reply() { return reply_; }
    std::uint64_t request_id() const { return request_id_; }

private:
    std::shared_ptr<PendingTable> table_;
    ReplyReceiver reply_;
    std::uint64_t request_id_;
    const runtime::Clock* clock_;
};

// What a submission ends with: the reply, the failed send's error, or the slot closed.
// A struct, not a bare variant: asio's `||` would flatten a variant into the race's result.
struct SubmissionClosed {};
struct SubmissionResult {
    std::variant<HidppMessage, HidppError, SubmissionClosed> value;
};

// Registers (parking as needed), sends, and waits for the reply. `message` is already fitted.
asio::awaitable<SubmissionResult> run_parked_request(std::uint64_t request_id, const HidppChannel& channel,
                                                     ReplyMatcher matcher, HidppMessage message, bool repeatable);

// Waits on the registration's reply slot, then withdraws it.
asio::awaitable<SubmissionResult> await_pending_reply(PendingRegistration registration);

// Marks the guard reported, gives the Request observation, logs "hidpp response" or
// "hidpp no response" and maps the outcome to the caller's result.
RequestResult finish_hidpp_request(RequestOutcome outcome, RequestOutcomeGuard& guard, std::uint8_t dev,
                                   std::uint8_t feat);

// The routine. The deadline covers parking, sending and waiting.
asio::awaitable<RequestResult> request_hidpp_reply(std::shared_ptr<HidppChannel> channel, HidppMessage message,
                                                   ReplyMatcher matcher, Duration timeout = kRequestTimeout,
                                                   bool repeatable = false);

inline asio::awaitable<RequestResult> request_with_timeout(std::shared_ptr<HidppChannel> channel,
                                                           HidppMessage message, ReplyMatcher matcher,
                                                           Duration timeout) {
    return request_hidpp_reply(std::move(channel), message, std::move(matcher), timeout, false);
}

inline asio::awaitable<RequestResult> request(std::shared_ptr<HidppChannel> channel, HidppMessage message,
                                              ReplyMatcher matcher) {
    return request_hidpp_reply(std::move(channel), message, std::move(matcher), kRequestTimeout, false);
}

// The second form: the deadline starts only once the write has completed, so time spent
// parked or writing does not count (the lighting-effects calls).
asio::awaitable<RequestResult> request_timed_from_send(std::shared_ptr<HidppChannel> channel, HidppMessage message,
                                                       ReplyMatcher matcher, Duration timeout = kRequestTimeout);

}  // namespace quilmet::hidpp
