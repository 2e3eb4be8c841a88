#pragma once
// The two envelopes of the agent socket. A request envelope carries a request (context, id,
// message) or the cancellation of one; a response envelope carries the id and the message or a
// server error. Both are generic over the message so the envelope rules stand apart from the
// method table.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <variant>
#include <vector>

#include "quilmet/ipc/codec.hpp"
#include "quilmet/ipc/frame.hpp"
#include "quilmet/ipc/io_error.hpp"

namespace quilmet::ipc {

using Instant = std::chrono::steady_clock::time_point;
// Reads the monotonic clock; injectable so tests freeze time.
using MonotonicNow = std::function<Instant()>;

// A 128-bit trace id; on the wire 16 bytes, least significant first.
struct TraceId {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    friend bool operator==(const TraceId&, const TraceId&) = default;
};

enum class Sampling : std::uint8_t { Sampled = 0, NotSampled = 1 };

template <>
inline constexpr std::uint32_t enum_variant_count<Sampling> = 2;

struct TraceContext {
    TraceId trace_id;
    std::uint64_t span_id = 0;
    Sampling sampling = Sampling::Sampled;
    friend bool operator==(const TraceContext&, const TraceContext&) = default;
};

void encode(Writer& w, const TraceId& v);
DecodeStatus decode(Reader& r, TraceId& v);
void encode(Writer& w, const TraceContext& v);
DecodeStatus decode(Reader& r, TraceContext& v);

// The deadline is an absolute monotonic instant here and the time remaining on the wire.
struct RequestContext {
    Instant deadline{};
    TraceContext trace;
    friend bool operator==(const RequestContext&, const RequestContext&) = default;
};

// The time left until `deadline` at `now`; zero once it has passed.
WireDuration time_remaining(Instant deadline, Instant now);
// `now` plus the time remaining, clamped to the clock's last instant rather than wrapping.
Instant deadline_after(Instant now, WireDuration remaining);

void encode(Writer& w, const RequestContext& v, Instant now);
DecodeStatus decode(Reader& r, RequestContext& v, Instant now);

template <class Message>
struct RequestEnvelopeOf {
    struct Request {
        RequestContext context;
        std::uint64_t request_id = 0;
        Message message{};
        friend bool operator==(const Request&, const Request&) = default;
    };
    struct Cancel {
        TraceContext trace;
        std::uint64_t request_id = 0;
        friend bool operator==(const Cancel&, const Cancel&) = default;
    };
    std::variant<Request, Cancel> value;
    friend bool operator==(const RequestEnvelopeOf&, const RequestEnvelopeOf&) = default;
};

template <class Message>
void encode(Writer& w, const RequestEnvelopeOf<Message>& v, Instant now) {
    using Env = RequestEnvelopeOf<Message>;
    w.write_variant_index(static_cast<std::uint32_t>(v.value.index()));
    if (const auto* req = std::get_if<typename Env::Request>(&v.value)) {
        encode(w, req->context, now);
        w.write_varint(req->request_id);
        encode(w, req->message);
    } else {
        const auto& cancel = std::get<typename Env::Cancel>(v.value);
        encode(w, cancel.trace);
        w.write_varint(cancel.request_id);
    }
}

template <class Message>
DecodeStatus decode(Reader& r, RequestEnvelopeOf<Message>& v, Instant now) {
    using Env = RequestEnvelopeOf<Message>;
    std::uint32_t index = 0;
    QUILMET_TRY_VOID(r.read_variant_index(index, 2));
    if (index == 0) {
        typename Env::Request req;
        QUILMET_TRY_VOID(decode(r, req.context, now));
        QUILMET_TRY_VOID(r.read_u64(req.request_id));
        QUILMET_TRY_VOID(decode(r, req.message));
        v.value = std::move(req);
    } else {
        typename Env::Cancel cancel;
        QUILMET_TRY_VOID(decode(r, cancel.trace));
        QUILMET_TRY_VOID(r.read_u64(cancel.request_id));
        v.value = std::move(cancel);
    }
    return ok;
}

// One payload; the deadline becomes time remaining at the moment of writing.
template <class Message>
std::vector<std::uint8_t> encode_request_payload(const RequestEnvelopeOf<Message>& v, const MonotonicNow& now) {
    std::vector<std::uint8_t> out;
    {
        Writer w(out);
        encode(w, v, now());
    }
    return out;
}

// Decodes one request payload, which must be consumed whole; `now` is the arrival instant.
template <class Message>
Result<RequestEnvelopeOf<Message>, DecodeError> decode_request_payload(std::span<const std::uint8_t> payload,
                                                                      Instant now) {
    Reader r(payload);
    RequestEnvelopeOf<Message> v;
    if (auto s = decode(r, v, now); !s) return err(std::move(s).error());
    if (auto s = r.finish(); !s) return err(std::move(s).error());
    return v;
}

// Appends one frame carrying the envelope to the connection's write buffer, encoded in place.
// Its only failure is "frame size too big", and then nothing is appended; the envelope is
// released either way.
template <class Message>
Result<void, IoError> encode_client_message(FrameWriter& frames, RequestEnvelopeOf<Message>&& envelope,
                                            const MonotonicNow& now) {
    const RequestEnvelopeOf<Message> owned = std::move(envelope);
    return frames.encode_frame([&](Writer& w) { encode(w, owned, now()); });
}

template <class Message>
struct ResponseEnvelopeOf {
    std::uint64_t request_id = 0;
    Result<Message, RpcServerError> result = WireDefault<Message>::make();
    friend bool operator==(const ResponseEnvelopeOf&, const ResponseEnvelopeOf&) = default;
};

template <class Message>
void encode(Writer& w, const ResponseEnvelopeOf<Message>& v) {
    w.write_varint(v.request_id);
    encode(w, v.result);
}

template <class Message>
DecodeStatus decode(Reader& r, ResponseEnvelopeOf<Message>& v) {
    QUILMET_TRY_VOID(r.read_u64(v.request_id));
    return decode(r, v.result);
}

}  // namespace quilmet::ipc

// The trace id as logs show it: lower-case hex, no leading zeros beyond two digits.
template <>
struct fmt::formatter<quilmet::ipc::TraceId> {
    constexpr auto parse(format_parse_context& ctx) { return ctx.begin(); }
    template <class Ctx>
    auto format(const quilmet::ipc::TraceId& id, Ctx& ctx) const {
        if (id.high == 0) return fmt::format_to(ctx.out(), "{:02x}", id.low);
        return fmt::format_to(ctx.out(), "{:x}{:016x}", id.high, id.low);
    }
};
