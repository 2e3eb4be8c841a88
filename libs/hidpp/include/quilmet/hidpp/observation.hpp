#pragma once
// What a channel shows its optional observer (the raw report recorder): every report sent or
// read, and the one outcome of every request, tied together by the request id.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace quilmet::hidpp {

enum class ObservationKind : std::uint8_t { Sent = 0, Received = 1, Malformed = 2, Foreign = 3, Request = 4 };

// The outcome byte of a Request observation.
enum class RequestOutcomeCode : std::uint8_t { Response = 0, Timeout = 1, Failed = 2, NoResponse = 3, Dropped = 4 };

// A fixed-size record built on the stack; it allocates nothing.
struct ChannelObservation {
    ObservationKind kind = ObservationKind::Sent;
    // Kinds 0-3: the report, report id first, zero-filled after `len`.
    std::array<std::uint8_t, 64> report{};
    std::uint64_t len = 0;
    // Sent / Received: the request it belongs to; Request: always present.
    std::optional<std::uint64_t> request;
    // Request only.
    RequestOutcomeCode outcome = RequestOutcomeCode::Response;

    // A report of kind 0-3; bytes past 64 are not kept (`len` still tells the length).
    static ChannelObservation of_report(ObservationKind kind, std::span<const std::uint8_t> bytes,
                                        std::optional<std::uint64_t> request = std::nullopt);
    static ChannelObservation of_request(std::uint64_t request_id, RequestOutcomeCode outcome);

    // The 16-bit request observation code: 0x04 in the low byte, the outcome in the high byte.
    std::uint16_t request_code() const {
        return static_cast<std::uint16_t>(0x04 | (static_cast<unsigned>(outcome) << 8));
    }
};

// Called from the reader thread and from any request task at once: implementations must be
// thread-safe. A throwing observer is contained by notify_channel_observers.
class ChannelObserver {
public:
    virtual ~ChannelObserver() = default;
    virtual void observe(const ChannelObservation& observation) = 0;
};

// Calls observe with a copy; an exception is swallowed with TRACE
// "channel observer panicked — observation ignored" (target "hidpp::channel::observation").
void notify_channel_observers(ChannelObserver& observer, const ChannelObservation& observation);
inline void notify_channel_observers(const std::shared_ptr<ChannelObserver>& observer,
                                     const ChannelObservation& observation) {
    if (observer) notify_channel_observers(*observer, observation);
}

// Gives the Dropped observation for a request abandoned before its outcome was reported.
void notify_request_dropped(const std::shared_ptr<ChannelObserver>& observer, std::uint64_t request_id);

// One per request from the moment its id is taken: whoever reports the outcome sets `reported`
// first; a guard destroyed unreported gives Dropped, so each id gets exactly one outcome.
struct RequestOutcomeGuard {
    std::shared_ptr<ChannelObserver> observer;
    std::uint64_t request_id = 0;
    bool reported = false;

    RequestOutcomeGuard(std::shared_ptr<ChannelObserver> obs, std::uint64_t id)
        : observer(std::move(obs)), request_id(id) {}
    RequestOutcomeGuard(RequestOutcomeGuard&& o) noexcept
        : observer(std::move(o.observer)), request_id(o.request_id), reported(o.reported) {
        o.reported = true;
    }
    RequestOutcomeGuard(const RequestOutcomeGuard&) = delete;
    RequestOutcomeGuard& operator=(const RequestOutcomeGuard&) = delete;
    RequestOutcomeGuard& operator=(RequestOutcomeGuard&&) = delete;
    ~RequestOutcomeGuard() {
        if (!reported) notify_request_dropped(observer, request_id);
    }
};

}  // namespace quilmet::hidpp
