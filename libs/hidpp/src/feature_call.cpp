/*
 * Carries HID++ 2.0 calls from a feature handle to a decoded reply. call_feature_function and
 * send_feature_request build a header and a short or long message; request_v20_reply sends it with
 * a matcher made from that header, then hands the answer to decode_v20_reply. The matchers accept
 * error frames as well as replies, so a refusal ends the request at once, and the decoder sorts
 * the two apart. The same header value has to serve for sending, matching and decoding.
 */
#include "quilmet/hidpp/feature_call.hpp"

#include <algorithm>

#include "quilmet/hidpp/register.hpp"
#include "quilmet/hidpp/request.hpp"

namespace quilmet::hidpp {

V20Message V20Message::make_short(V20Header header, const std::array<std::uint8_t, 3>& params) {
    V20Message m;
    m.header_ = header;
    std::copy(params.begin(), params.end(), m.params_.begin());
    return m;
}

V20Message V20Message::make_long(V20Header header, const std::array<std::uint8_t, 16>& params) {
    V20Message m;
    m.header_ = header;
    m.long_ = true;
    m.params_ = params;
    return m;
}

// The function sits in the high nibble of byte 2 and the software id in the low one: 0x1A is
// function 1 with software id 10.
V20Message V20Message::from_hidpp(const HidppMessage& message) {
    V20Message m;
    m.header_ = V20Header{message.device_index(), message.byte1(), static_cast<std::uint8_t>(message.byte2() >> 4),
                          static_cast<std::uint8_t>(message.byte2() & 0x0F)};
    m.long_ = message.is_long();
    auto p = message.params();
    std::copy(p.begin(), p.end(), m.params_.begin());
    return m;
}

HidppMessage V20Message::to_hidpp() const {
    const std::uint8_t b2 = header_.function_byte();
    if (long_) return HidppMessage::make_long(header_.device_index, header_.feature_index, b2, params());
    return HidppMessage::make_short(header_.device_index, header_.feature_index, b2, params());
}

// Build one header per request and keep it: the software id comes from take(), so a second header
// may not match the reply to the first. The function shares a byte with that id and is cut to four
// bits, so 0x12 would go out as 2.
V20Header build_v20_header(const FeatureHandle& handle, std::uint8_t function) {
    return V20Header{handle.device_index(), handle.feature_index(), static_cast<std::uint8_t>(function & 0x0F),
                     handle.channel()->software_id().take()};
}

namespace {

// An error frame for the request: the HID++ 2.0 one (feature index 0xFF) or the HID++ 1.0 one
// (sub id 0x8F) of a receiver that cannot reach the device; both echo the feature index and
// the function/software-id byte. The device index is compared by the caller.
bool is_error_answer(const V20Header& h, const HidppMessage& m) {
    return (m.byte1() == kFeatureErrorIndex || m.byte1() == kRegisterErrorSubId) && m.byte2() == h.feature_index &&
           m.params()[0] == h.function_byte();
}

bool is_reply(const V20Header& h, const HidppMessage& m) {
    return m.byte1() == h.feature_index && m.byte2() == h.function_byte();
}

}  // namespace

bool match_v20_reply(std::uint32_t header, const HidppMessage& message, bool index_zero) {
    const V20Header h = V20Header::unpack(header);
    if (!answer_index_matches(h.device_index, message.device_index(), index_zero)) return false;
    return is_error_answer(h, message) || is_reply(h, message);
}

bool match_v20_reply_echo(const V20EchoMatch& state, const HidppMessage& message) {
    const V20Header h = V20Header::unpack(state.header);
    if (!answer_index_matches(h.device_index, message.device_index(), state.index_zero)) return false;
    // An error frame echoes the feature index and function byte, not the request's params, so it
    // is accepted before the echo is compared.
    if (is_error_answer(h, message)) return true;
    if (!is_reply(h, message)) return false;
    auto p = message.params();
    // Tells apart replies that share a header but answer different params. The echo must not be
    // longer than the params of a reply.
    return std::equal(state.echo.begin(), state.echo.end(), p.begin());
}

FeatureResult decode_v20_reply(RequestResult answer, std::uint32_t header) {
    if (!answer) return err(FeatureError(FeatureError::Channel{std::move(answer).error()}));
    const HidppMessage& m = *answer;
    const V20Header h = V20Header::unpack(header);
    // A request to feature index 0x8F is answered by a reply whose byte 1 is 0x8F too.
    if (m.byte1() == kRegisterErrorSubId && is_error_answer(h, m) && !is_reply(h, m)) {
        // The receiver's own HID++ 1.0 refusal: it could not reach the device (unknown, asleep,
        // out of range). Its code is no HID++ 2.0 code, so callers see the device not answering.
        if (register_error_code(m.params()[1]))
            return err(FeatureError(HidppError(HidppError::NoResponse{})));
        return err(FeatureError(FeatureError::UnsupportedResponse{}));
    }
    if (m.byte1() == kFeatureErrorIndex) {
        // Code 8 gives a Feature error with Busy; 10 and above have no name and give
        // UnsupportedResponse.
        if (auto code = feature_error_code(m.params()[1])) return err(FeatureError(FeatureError::Feature{*code}));
        return err(FeatureError(FeatureError::UnsupportedResponse{}));
    }
    return V20Message::from_hidpp(m);
}

asio::awaitable<FeatureResult> request_v20_reply(std::shared_ptr<HidppChannel> channel, V20Message message,
                                                 bool repeatable) {
    const std::uint32_t header = message.header().packed();
    // Worked out before channel is moved into the request below. It is true when the channel is
    // not a receiver node.
    const bool index_zero = !is_receiver_node(*channel);
    auto answer = co_await request_hidpp_reply(
        std::move(channel), message.to_hidpp(),
        [header, index_zero](const HidppMessage& m) { return match_v20_reply(header, m, index_zero); },
        kRequestTimeout, repeatable);
    co_return decode_v20_reply(std::move(answer), header);
}

asio::awaitable<FeatureResult> call_v20_function(std::shared_ptr<HidppChannel> channel, V20Message message) {
    co_return co_await request_v20_reply(std::move(channel), message, false);
}

// The handle and params are taken by value so that they live in the coroutine's frame while it is
// suspended, whatever happens to the caller's originals.
asio::awaitable<FeatureResult> call_feature_function(FeatureHandle handle, std::uint8_t function,
                                                     std::array<std::uint8_t, 3> params, bool repeatable) {
    const V20Header header = build_v20_header(handle, function);
    co_return co_await request_v20_reply(handle.channel(), V20Message::make_short(header, params), repeatable);
}

// Uses the long form, which carries 16 param bytes. It goes through call_v20_function and is
// therefore sent as not repeatable.
asio::awaitable<FeatureResult> send_feature_request(FeatureHandle handle, std::uint8_t function,
                                                    std::array<std::uint8_t, 16> params) {
    const V20Header header = build_v20_header(handle, function);
    co_return co_await call_v20_function(handle.channel(), V20Message::make_long(header, params));
}

}  // namespace quilmet::hidpp
