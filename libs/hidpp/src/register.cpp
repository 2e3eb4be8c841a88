/*
 * Reads and writes HID++ registers by sending one message and waiting for the reply that belongs
 * to it. The public coroutines build the message together with a RegisterReplyMatch describing the
 * expected answer, and the two request helpers send it with a matcher made from that state.
 * match_register_reply lets both the normal answer and the matching error through, and
 * decode_register_reply then separates them. The protocol probe has a matcher of its own, as its
 * answer can come in two formats.
 */
#include "quilmet/hidpp/register.hpp"

#include <algorithm>

namespace quilmet::hidpp {

namespace {

// Captures the state by value because the matcher outlives this call: it is run later, against
// incoming messages.
ReplyMatcher register_matcher(RegisterReplyMatch state) {
    return [state](const HidppMessage& m) { return match_register_reply(state, m); };
}

asio::awaitable<Result<HidppMessage, RegisterError>> register_request(std::shared_ptr<HidppChannel> channel,
                                                                      HidppMessage message,
                                                                      RegisterReplyMatch state) {
    // Has to come before std::move(channel) below, after which the pointer may be empty. The
    // public functions leave index_zero out of the state they pass, so this is where it gets its
    // value.
    state.index_zero = !is_receiver_node(*channel);
    auto answer = co_await request_hidpp_reply(std::move(channel), message, register_matcher(state), kRequestTimeout,
                                               false);
    co_return decode_register_reply(std::move(answer));
}

asio::awaitable<Result<HidppMessage, RegisterError>> register_request_timed_from_send(
    std::shared_ptr<HidppChannel> channel, HidppMessage message, RegisterReplyMatch state, Duration timeout) {
    // Filled in before the channel is moved, as in register_request.
    state.index_zero = !is_receiver_node(*channel);
    auto answer =
        co_await request_timed_from_send(std::move(channel), message, register_matcher(state), timeout);
    co_return decode_register_reply(std::move(answer));
}

}  // namespace

bool match_register_reply(const RegisterReplyMatch& state, const HidppMessage& message) {
    if (!answer_index_matches(state.device_index, message.device_index(), state.index_zero)) return false;
    if (message.byte1() == state.sub_id && message.byte2() == state.address) {
        // The page test applies only to long reads with page_check set. If page 0x03 was
        // requested, a reply starting with 0x05 does not match, so the request keeps waiting
        // instead of returning another page's data.
        return !(state.sub_id == kReadLongRegister && state.page_check) || message.params()[0] == state.page;
    }
    // An error reply carries the request one place further on: the error id in byte 1, the
    // original sub-id in byte 2 and the register address in params[0]. Comparing both keeps an
    // error about another register from ending this request.
    return message.byte1() == kRegisterErrorSubId && message.byte2() == state.sub_id &&
           message.params()[0] == state.address;
}

// Relies on the matcher having checked index, sub-id and address already, and only tells errors
// from answers.
Result<HidppMessage, RegisterError> decode_register_reply(RequestResult answer) {
    if (!answer) return err(RegisterError(RegisterError::Channel{std::move(answer).error()}));
    const HidppMessage& m = *answer;
    if (m.byte1() == kRegisterErrorSubId) {
        // The error code follows the address, in params[1]. A code that register_error_code does
        // not know becomes UnsupportedResponse.
        if (auto code = register_error_code(m.params()[1])) return err(RegisterError(RegisterError::RegisterAccess{*code}));
        return err(RegisterError(RegisterError::UnsupportedResponse{}));
    }
    return m;
}

asio::awaitable<Result<void, RegisterError>> write_short_register(std::shared_ptr<HidppChannel> channel,
                                                                  std::uint8_t device_index, std::uint8_t address,
                                                                  ShortRegisterValue value) {
    auto reply = co_await register_request(std::move(channel),
                                           HidppMessage::make_short(device_index, kWriteShortRegister, address, value),
                                           {kWriteShortRegister, device_index, address});
    // The content of a successful reply is ignored: for a write, a matching answer that is not an
    // error is the confirmation.
    if (!reply) co_return err(std::move(reply).error());
    co_return ok;
}

asio::awaitable<Result<void, RegisterError>> write_short_register_timed_from_send(
    std::shared_ptr<HidppChannel> channel, std::uint8_t device_index, std::uint8_t address,
    ShortRegisterValue value, Duration timeout) {
    auto reply = co_await register_request_timed_from_send(
        std::move(channel), HidppMessage::make_short(device_index, kWriteShortRegister, address, value),
        {kWriteShortRegister, device_index, address}, timeout);
    if (!reply) co_return err(std::move(reply).error());
    co_return ok;
}

asio::awaitable<Result<void, RegisterError>> write_long_register(std::shared_ptr<HidppChannel> channel,
                                                                 std::uint8_t device_index, std::uint8_t address,
                                                                 LongRegisterValue value) {
    // Differs from the short write in both the message form and the sub-id, and the sub-id must be
    // the same in message and match state or the answer would not be recognised.
    auto reply = co_await register_request(std::move(channel),
                                           HidppMessage::make_long(device_index, kWriteLongRegister, address, value),
                                           {kWriteLongRegister, device_index, address});
    if (!reply) co_return err(std::move(reply).error());
    co_return ok;
}

asio::awaitable<Result<ShortRegisterValue, RegisterError>> request_inventory_reply(
    std::shared_ptr<HidppChannel> channel, std::uint8_t device_index, std::uint8_t address, ShortRegisterValue params) {
    auto reply = co_await register_request(std::move(channel),
                                           HidppMessage::make_short(device_index, kReadShortRegister, address, params),
                                           {kReadShortRegister, device_index, address});
    if (!reply) co_return err(std::move(reply).error());
    ShortRegisterValue out{};
    // Takes only as many bytes as a short register holds, so the rest of a long-form reply is left
    // out.
    std::copy_n(reply->params().begin(), out.size(), out.begin());
    co_return out;
}

// The request is a short message even though the register is long, since its parameters only
// select what to read. page is compared only when page_check is true.
asio::awaitable<Result<LongRegisterValue, RegisterError>> request_register_reply_v10(
    std::shared_ptr<HidppChannel> channel, std::uint8_t device_index, std::uint8_t address, ShortRegisterValue params,
    bool page_check, std::uint8_t page) {
    auto reply = co_await register_request(std::move(channel),
                                           HidppMessage::make_short(device_index, kReadLongRegister, address, params),
                                           {kReadLongRegister, device_index, address, page_check, page});
    if (!reply) co_return err(std::move(reply).error());
    // A short reply leaves bytes 3..15 zero.
    LongRegisterValue out{};
    auto p = reply->params();
    std::copy(p.begin(), p.end(), out.begin());
    co_return out;
}

asio::awaitable<Result<LongRegisterValue, RegisterError>> read_long_register_unpaged(
    std::shared_ptr<HidppChannel> channel, std::uint8_t device_index, std::uint8_t address, ShortRegisterValue params) {
    // With the check off, the page argument of 0 is a filler and is not compared.
    co_return co_await request_register_reply_v10(std::move(channel), device_index, address, params, false, 0);
}

asio::awaitable<Result<LongRegisterValue, RegisterError>> read_long_register(
    std::shared_ptr<HidppChannel> channel, std::uint8_t device_index, std::uint8_t address, ShortRegisterValue params) {
    // params[0] serves as both the page sent and the page the reply must begin with.
    co_return co_await request_register_reply_v10(std::move(channel), device_index, address, params, true, params[0]);
}

// Accepts either a reply that repeats the request's feature index and function byte, or a short
// message in the register error format. Both end the wait; telling them apart is left to the
// caller.
bool match_protocol_probe_reply(const ProtocolProbeMatch& state, const HidppMessage& message) {
    const V20Header& r = state.request;
    if (answer_index_matches(r.device_index, message.device_index(), state.index_zero) &&
        message.byte1() == r.feature_index && message.byte2() == r.function_byte()) {
        return true;
    }
    // Packs the function into the high four bits and the software id into the low four: function 1
    // with id 0x0A gives 0x1A. The error form has its own software id and device index in the
    // state, separate from those in the request header.
    const auto fn_sw = static_cast<std::uint8_t>((r.function & 0x0F) << 4 | (state.error_software_id & 0x0F));
    return !message.is_long() && answer_index_matches(state.error_device_index, message.device_index(), state.index_zero) &&
           message.byte1() == kRegisterErrorSubId && message.byte2() == 0x00 && message.params()[0] == fn_sw;
}

}  // namespace quilmet::hidpp
