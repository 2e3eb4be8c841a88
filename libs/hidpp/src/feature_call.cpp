#include "quilmet/hidpp/feature_call.hpp"

#include <algorithm>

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

V20Header build_v20_header(const FeatureHandle& handle, std::uint8_t function) {
    return V20Header{handle.device_index(), handle.feature_index(), static_cast<std::uint8_t>(function & 0x0F),
                     handle.channel()->software_id().take()};
}

bool match_v20_reply(std::uint32_t header, const HidppMessage& message) {
    const V20Header h = V20Header::unpack(header);
    if (message.device_index() != h.device_index) return false;
    const std::uint8_t fn_sw = h.function_byte();
    if (message.byte1() == kFeatureErrorIndex) {
        if (message.byte2() == h.feature_index && message.params()[0] == fn_sw) return true;
    }
    return message.byte1() == h.feature_index && message.byte2() == fn_sw;
}

bool match_v20_reply_echo(const V20EchoMatch& state, const HidppMessage& message) {
    const V20Header h = V20Header::unpack(state.header);
    if (message.device_index() != h.device_index) return false;
    const std::uint8_t fn_sw = h.function_byte();
    if (message.byte1() == kFeatureErrorIndex && message.byte2() == h.feature_index &&
        message.params()[0] == fn_sw) {
        return true;
    }
    if (message.byte1() != h.feature_index || message.byte2() != fn_sw) return false;
    auto p = message.params();
    return std::equal(state.echo.begin(), state.echo.end(), p.begin());
}

FeatureResult decode_v20_reply(RequestResult answer) {
    if (!answer) return err(FeatureError(FeatureError::Channel{std::move(answer).error()}));
    const HidppMessage& m = *answer;
    if (m.byte1() == kFeatureErrorIndex) {
        if (auto code = feature_error_code(m.params()[1])) return err(FeatureError(FeatureError::Feature{*code}));
        return err(FeatureError(FeatureError::UnsupportedResponse{}));
    }
    return V20Message::from_hidpp(m);
}

asio::awaitable<FeatureResult> request_v20_reply(std::shared_ptr<HidppChannel> channel, V20Message message,
                                                 bool repeatable) {
    const std::uint32_t header = message.header().packed();
    auto answer = co_await request_hidpp_reply(
        std::move(channel), message.to_hidpp(),
        [header](const HidppMessage& m) { return match_v20_reply(header, m); }, kRequestTimeout, repeatable);
    co_return decode_v20_reply(std::move(answer));
}

asio::awaitable<FeatureResult> call_v20_function(std::shared_ptr<HidppChannel> channel, V20Message message) {
    co_return co_await request_v20_reply(std::move(channel), message, false);
}

asio::awaitable<FeatureResult> call_feature_function(FeatureHandle handle, std::uint8_t function,
                                                     std::array<std::uint8_t, 3> params, bool repeatable) {
    const V20Header header = build_v20_header(handle, function);
    co_return co_await request_v20_reply(handle.channel(), V20Message::make_short(header, params), repeatable);
}

asio::awaitable<FeatureResult> send_feature_request(FeatureHandle handle, std::uint8_t function,
                                                    std::array<std::uint8_t, 16> params) {
    const V20Header header = build_v20_header(handle, function);
    co_return co_await call_v20_function(handle.channel(), V20Message::make_long(header, params));
}

}  // namespace quilmet::hidpp
