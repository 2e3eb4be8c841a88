/*
 * Turns agent requests and responses into wire bytes and back. A method value travels as its
 * variant index followed by the fields of that alternative, and one pair of templates does this
 * for requests and responses alike. The envelope functions further down bind the generic message
 * code to the agent's own types.
 */
#include "quilmet/ipc/agent.hpp"

#include <tuple>
#include <utility>

namespace quilmet::ipc {

namespace {

template <class Alternative>
void encode_fields(Writer& w, const Alternative& alternative) {
    std::apply([&](const auto&... field) { (encode(w, field), ...); }, alternative.fields());
}

// Fields in wire order; the first failure stops the reading.
template <class Alternative>
DecodeStatus decode_fields(Reader& r, Alternative& alternative) {
    DecodeStatus status = ok;
    // The && fold stores each result in status and stops at the first false one, so status ends as
    // that failure, or as ok when there are no fields.
    std::apply([&](auto&... field) { (void)((status = decode(r, field), static_cast<bool>(status)) && ...); },
               alternative.fields());
    return status;
}

template <class Variant>
void encode_method(Writer& w, const Variant& value) {
    // The index is the alternative's position in the variant, so reordering the alternatives
    // changes the wire format.
    w.write_variant_index(static_cast<std::uint32_t>(value.index()));
    std::visit([&](const auto& alternative) { encode_fields(w, alternative); }, value);
}

template <class Variant>
DecodeStatus decode_method(Reader& r, Variant& out) {
    std::uint32_t index = 0;
    QUILMET_TRY_VOID(r.read_variant_index(index, AGENT_METHOD_COUNT));
    // The alternative has to be in place before the visit, which decodes into its fields.
    emplace_alternative(out, index);
    return std::visit([&](auto& alternative) { return decode_fields(r, alternative); }, out);
}

}  // namespace

std::string_view method_name(const AgentRequest& request) {
    return method_name(request.method());
}

void encode(Writer& w, const AgentRequest& v) {
    encode_method(w, v.value);
}
DecodeStatus decode(Reader& r, AgentRequest& v) {
    return decode_method(r, v.value);
}
void encode(Writer& w, const AgentResponse& v) {
    encode_method(w, v.value);
}
DecodeStatus decode(Reader& r, AgentResponse& v) {
    return decode_method(r, v.value);
}

// A steady clock, so changes to the wall clock do not move deadlines.
Instant monotonic_now() {
    return std::chrono::steady_clock::now();
}

Result<void, IoError> encode_agent_client_message(FrameWriter& frames, RequestEnvelope&& envelope,
                                                  const MonotonicNow& now) {
    return encode_client_message(frames, std::move(envelope), now);
}

Result<RequestEnvelope, DecodeError> decode_request_envelope(std::span<const std::uint8_t> payload,
                                                             Instant now) {
    return decode_request_payload<AgentRequest>(payload, now);
}

std::vector<std::uint8_t> encode_response_envelope(const ResponseEnvelope& envelope) {
    return encode_to_bytes(envelope);
}

Result<ResponseEnvelope, DecodeError> decode_response_envelope(std::span<const std::uint8_t> payload) {
    return decode_from_bytes<ResponseEnvelope>(payload);
}

}  // namespace quilmet::ipc
