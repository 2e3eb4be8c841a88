#pragma once
// HID++ 1.0 register requests: write short (0x80), read short (0x81), write long (0x82) and read
// long (0x83), their reply matchers and the 0x8F error frame. Each is one pass through the
// request routine (5 s, never repeatable); parking is by (device index, sub id, address), so a
// read and a write of one register do not wait for each other.
//
// Also the matcher of the protocol-version probe, which must take the 0x8F answer a HID++ 1.0
// device gives to a HID++ 2.0 request.

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>

#include "quilmet/hidpp/channel.hpp"
#include "quilmet/hidpp/error.hpp"
#include "quilmet/hidpp/feature_call.hpp"
#include "quilmet/hidpp/message.hpp"
#include "quilmet/hidpp/request.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::hidpp {

inline constexpr std::uint8_t kWriteShortRegister = 0x80;
inline constexpr std::uint8_t kReadShortRegister = 0x81;
inline constexpr std::uint8_t kWriteLongRegister = 0x82;
inline constexpr std::uint8_t kReadLongRegister = 0x83;
inline constexpr std::uint8_t kRegisterErrorSubId = 0x8F;

using ShortRegisterValue = std::array<std::uint8_t, 3>;
using LongRegisterValue = std::array<std::uint8_t, 16>;

// The state of a register request's matcher.
struct RegisterReplyMatch {
    std::uint8_t sub_id = 0;
    std::uint8_t device_index = 0;
    std::uint8_t address = 0;
    bool page_check = false;  // 0x83 only: a reply must echo `page` in parameter 0
    std::uint8_t page = 0;
    bool index_zero = false;  // an answer at 0x00 fits a request at 0xFF (answer_index_matches)
};

// The reply (same device index, sub id and address, plus the page check) or the error frame
// (0x8F, address byte = the sub id, parameter 0 = the address); the form is never looked at.
bool match_register_reply(const RegisterReplyMatch& state, const HidppMessage& message);

// An error frame becomes RegisterAccess (codes 0..12) or UnsupportedResponse; a routine failure
// Channel; anything else is the reply.
Result<HidppMessage, RegisterError> decode_register_reply(RequestResult answer);

asio::awaitable<Result<void, RegisterError>> write_short_register(std::shared_ptr<HidppChannel> channel,
                                                                  std::uint8_t device_index, std::uint8_t address,
                                                                  ShortRegisterValue value);
// The same write with its deadline counted from the moment it is sent, so time parked behind an
// earlier request with the same header (its late-reply window included) does not count.
asio::awaitable<Result<void, RegisterError>> write_short_register_timed_from_send(
    std::shared_ptr<HidppChannel> channel, std::uint8_t device_index, std::uint8_t address,
    ShortRegisterValue value, Duration timeout);
// Every caller addresses the receiver itself (kReceiverIndex).
asio::awaitable<Result<void, RegisterError>> write_long_register(std::shared_ptr<HidppChannel> channel,
                                                                 std::uint8_t device_index, std::uint8_t address,
                                                                 LongRegisterValue value);
// Read short register: the reply's 3 parameter bytes.
asio::awaitable<Result<ShortRegisterValue, RegisterError>> request_inventory_reply(
    std::shared_ptr<HidppChannel> channel, std::uint8_t device_index, std::uint8_t address, ShortRegisterValue params);
// Read long register: the reply's 16 parameter bytes, zero past the third after a short reply.
asio::awaitable<Result<LongRegisterValue, RegisterError>> request_register_reply_v10(
    std::shared_ptr<HidppChannel> channel, std::uint8_t device_index, std::uint8_t address, ShortRegisterValue params,
    bool page_check, std::uint8_t page);
asio::awaitable<Result<LongRegisterValue, RegisterError>> read_long_register_unpaged(
    std::shared_ptr<HidppChannel> channel, std::uint8_t device_index, std::uint8_t address, ShortRegisterValue params);
// The paged read: the reply must echo params[0] (the sub-page).
asio::awaitable<Result<LongRegisterValue, RegisterError>> read_long_register(
    std::shared_ptr<HidppChannel> channel, std::uint8_t device_index, std::uint8_t address, ShortRegisterValue params);

// The protocol-version probe's matcher state: the request's header, then the device index and
// software id the 0x8F answer is compared with.
struct ProtocolProbeMatch {
    V20Header request;
    std::uint8_t error_device_index = 0;
    std::uint8_t error_software_id = 0;
    bool index_zero = false;  // an answer at 0x00 fits a request at 0xFF (answer_index_matches)

    static ProtocolProbeMatch for_request(const V20Header& request, bool index_zero = false) {
        return {request, request.device_index, request.software_id, index_zero};
    }
};

// The root reply (dev, feat, fn, sw; either form), or a short 0x8F frame with address byte 0x00
// and parameter 0 = fn << 4 | sw. A long 0x8F frame or a HID++ 2.0 error frame is no answer.
// The device indices compare by answer_index_matches.
bool match_protocol_probe_reply(const ProtocolProbeMatch& state, const HidppMessage& message);

}  // namespace quilmet::hidpp
