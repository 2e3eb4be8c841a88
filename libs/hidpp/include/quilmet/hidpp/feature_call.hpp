#pragma once
// HID++ 2.0 feature calls: take a software id, build the request header, run the request
// routine (5 s) and turn the answer into the device's reply or a FeatureError. Also the reply
// matchers the pending table runs on the reader thread.
//
// Every call is a lazy coroutine: nothing is taken, built or sent before it is first awaited.
// The reply comes back in the form it arrived in (a short reply to a long call stays short).

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "quilmet/hidpp/channel.hpp"
#include "quilmet/hidpp/error.hpp"
#include "quilmet/hidpp/message.hpp"
#include "quilmet/hidpp/request.hpp"
#include "quilmet/runtime/result.hpp"

namespace quilmet::hidpp {

// The feature index byte of a HID++ 2.0 error frame.
inline constexpr std::uint8_t kFeatureErrorIndex = 0xFF;

// One HID++ 2.0 feature of one device: the channel, the device index and the feature index.
// Typed handles carry these three; the calls read nothing else.
class FeatureHandle {
public:
    FeatureHandle(std::shared_ptr<HidppChannel> channel, std::uint8_t device_index, std::uint8_t feature_index)
        : channel_(std::move(channel)), device_index_(device_index), feature_index_(feature_index) {}

    const std::shared_ptr<HidppChannel>& channel() const { return channel_; }
    std::uint8_t device_index() const { return device_index_; }
    std::uint8_t feature_index() const { return feature_index_; }

private:
    std::shared_ptr<HidppChannel> channel_;
    std::uint8_t device_index_;
    std::uint8_t feature_index_;
};

struct V20Header {
    std::uint8_t device_index = 0;
    std::uint8_t feature_index = 0;
    std::uint8_t function = 0;  // 0..15
    std::uint8_t software_id = 0;

    // dev | feat << 8 | fn << 16 | sw << 24: the matchers' state.
    std::uint32_t packed() const {
        return std::uint32_t{device_index} | std::uint32_t{feature_index} << 8 | std::uint32_t{function} << 16 |
               std::uint32_t{software_id} << 24;
    }
    static V20Header unpack(std::uint32_t packed) {
        return {static_cast<std::uint8_t>(packed), static_cast<std::uint8_t>(packed >> 8),
                static_cast<std::uint8_t>(packed >> 16), static_cast<std::uint8_t>(packed >> 24)};
    }
    // Byte 2 of the message: function << 4 | software id.
    std::uint8_t function_byte() const {
        return static_cast<std::uint8_t>((function & 0x0F) << 4 | (software_id & 0x0F));
    }
    friend bool operator==(const V20Header&, const V20Header&) = default;
};

// A HID++ 2.0 request or reply: a header and 3 (short) or 16 (long) parameter bytes.
class V20Message {
public:
    static V20Message make_short(V20Header header, const std::array<std::uint8_t, 3>& params);
    static V20Message make_long(V20Header header, const std::array<std::uint8_t, 16>& params);
    // Byte 2 splits into function (high nibble) and software id (low nibble).
    static V20Message from_hidpp(const HidppMessage& message);
    HidppMessage to_hidpp() const;

    const V20Header& header() const { return header_; }
    bool is_long() const { return long_; }
    std::span<const std::uint8_t> params() const { return {params_.data(), long_ ? 16u : 3u}; }
    // Parameter i; a short message reads 0 past its third byte.
    std::uint8_t param(std::size_t i) const { return i < params().size() ? params_[i] : 0; }

    friend bool operator==(const V20Message&, const V20Message&) = default;

private:
    V20Header header_;
    bool long_ = false;
    std::array<std::uint8_t, 16> params_{};
};

using FeatureResult = Result<V20Message, FeatureError>;

// Takes a software id from the handle's channel (rotating: 1..15 by compare-and-swap; else the
// stored id, nothing written) and packs it with the handle's indices and the function's low 4 bits.
V20Header build_v20_header(const FeatureHandle& handle, std::uint8_t function);

// The short call. `repeatable` lets an identical request take over an earlier one's late reply.
asio::awaitable<FeatureResult> call_feature_function(FeatureHandle handle, std::uint8_t function,
                                                     std::array<std::uint8_t, 3> params, bool repeatable = false);
// The long call.
asio::awaitable<FeatureResult> send_feature_request(FeatureHandle handle, std::uint8_t function,
                                                    std::array<std::uint8_t, 16> params);
// A long message with a header the caller built (as build_v20_header does).
asio::awaitable<FeatureResult> call_v20_function(std::shared_ptr<HidppChannel> channel, V20Message message);
// One pass through the request routine with the standard matcher, then the decoding: a channel
// failure is Channel, an error frame Feature (code < 10) or UnsupportedResponse, else the reply.
asio::awaitable<FeatureResult> request_v20_reply(std::shared_ptr<HidppChannel> channel, V20Message message,
                                                 bool repeatable = false);

// The decoding step of request_v20_reply for the request's packed header. The HID++ 1.0 error
// frame (dev, 8F, feat, fn|sw) that a receiver sends for a device it cannot reach (asleep, off,
// an empty slot) carries a HID++ 1.0 code: any code of that table (0..12) is Channel(NoResponse),
// the device not answering, and a code past it UnsupportedResponse.
FeatureResult decode_v20_reply(RequestResult answer, std::uint32_t header);

// The error frame (dev, FF or 8F, feat, fn|sw) or the reply (dev, feat, fn|sw) for the packed
// header; the form is never looked at. With `index_zero` an answer at 0x00 fits a request at
// 0xFF (answer_index_matches).
bool match_v20_reply(std::uint32_t header, const HidppMessage& message, bool index_zero = false);

struct V20EchoMatch {
    std::uint32_t header = 0;
    std::array<std::uint8_t, 3> echo{};
    bool index_zero = false;
};
// As match_v20_reply, but a reply must also repeat the three parameter bytes (error frames are
// taken without that test).
bool match_v20_reply_echo(const V20EchoMatch& state, const HidppMessage& message);

}  // namespace quilmet::hidpp
