/*
 * Encodes and decodes the trace and deadline data that goes with a request. A deadline is a
 * reading of the local monotonic clock, which means nothing to a peer, so it travels as the time
 * remaining and is turned back into a deadline from the receiver's own now. Fields must be read in
 * the order they are written.
 */
#include "quilmet/ipc/envelope.hpp"

#include <array>
#include <limits>

namespace quilmet::ipc {

// Fixed at 16 bytes: the low half, then the high half, each with its lowest byte first.
void encode(Writer& w, const TraceId& v) {
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<std::uint8_t>(v.low >> (8 * i));
        bytes[8 + i] = static_cast<std::uint8_t>(v.high >> (8 * i));
    }
    w.write_bytes(bytes);
}

DecodeStatus decode(Reader& r, TraceId& v) {
    std::array<std::uint8_t, 16> bytes{};
    QUILMET_TRY_VOID(r.read_bytes(bytes));
    // Cleared first because the loop only ORs bits in.
    v = TraceId{};
    for (int i = 0; i < 8; ++i) {
        v.low |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
        v.high |= static_cast<std::uint64_t>(bytes[8 + i]) << (8 * i);
    }
    return ok;
}

void encode(Writer& w, const TraceContext& v) {
    encode(w, v.trace_id);
    w.write_varint(v.span_id);
    encode(w, v.sampling);
}

DecodeStatus decode(Reader& r, TraceContext& v) {
    QUILMET_TRY_VOID(decode(r, v.trace_id));
    QUILMET_TRY_VOID(r.read_u64(v.span_id));
    return decode(r, v.sampling);
}

// A deadline already past gives zero, so no negative count reaches the unsigned fields.
WireDuration time_remaining(Instant deadline, Instant now) {
    if (deadline <= now) return WireDuration{};
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    return WireDuration{static_cast<std::uint64_t>(left / 1'000'000'000),
                        static_cast<std::uint32_t>(left % 1'000'000'000)};
}

// Clamps to Instant::max() instead of overflowing. Seconds are checked before they are multiplied,
// then the nanoseconds against what is left: with 5.3 s of headroom, 5.4 s passes the first check
// and is clamped by the second.
Instant deadline_after(Instant now, WireDuration remaining) {
    using Rep = Instant::duration::rep;
    using Period = Instant::duration::period;
    static_assert(std::is_same_v<Period, std::nano>, "the monotonic clock counts nanoseconds");
    const Rep headroom = Instant::max().time_since_epoch().count() - now.time_since_epoch().count();
    const auto max_secs = static_cast<std::uint64_t>(headroom / 1'000'000'000);
    if (remaining.secs > max_secs) return Instant::max();
    const Rep whole = static_cast<Rep>(remaining.secs) * 1'000'000'000;
    if (static_cast<Rep>(remaining.nanos) > headroom - whole) return Instant::max();
    return now + Instant::duration(whole + static_cast<Rep>(remaining.nanos));
}

void encode(Writer& w, const RequestContext& v, Instant now) {
    w.write_duration(time_remaining(v.deadline, now));
    encode(w, v.trace);
}

DecodeStatus decode(Reader& r, RequestContext& v, Instant now) {
    WireDuration remaining;
    QUILMET_TRY_VOID(r.read_duration(remaining));
    v.deadline = deadline_after(now, remaining);
    return decode(r, v.trace);
}

}  // namespace quilmet::ipc
