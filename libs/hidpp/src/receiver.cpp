/*
 * Reads receiver ids and triggers device arrival through register requests sent to kReceiverIndex.
 * Each coroutine awaits one exchange; the id readers then turn the reply into text and wrap
 * register failures in ReceiverError.
 */
#include "quilmet/hidpp/receiver.hpp"

#include "quilmet/hidpp/register.hpp"
#include "quilmet/runtime/utf8.hpp"

namespace quilmet::hidpp {

asio::awaitable<Result<std::string, ReceiverError>> read_unifying_receiver_uid(std::shared_ptr<HidppChannel> channel) {
    auto reply = co_await read_long_register(std::move(channel), kReceiverIndex, kRegisterUnifyingPairing,
                                             {kUnifyingUidPage, 0x00, 0x00});
    if (!reply) co_return err(ReceiverError(std::move(reply).error()));
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string uid;
    uid.reserve(8);
    // Byte 0 is skipped because it repeats the requested page. The next four bytes become eight
    // upper-case digits: 0x0A 0xF3 0x00 0x1C gives 0AF3001C.
    for (std::size_t i = 1; i <= 4; ++i) {
        uid.push_back(kDigits[(*reply)[i] >> 4]);
        uid.push_back(kDigits[(*reply)[i] & 0x0F]);
    }
    co_return uid;
}

asio::awaitable<Result<std::string, ReceiverError>> read_bolt_receiver_uid(std::shared_ptr<HidppChannel> channel) {
    // Uses the unpaged read because the text starts at byte 0; a page check would compare its
    // first character with the request.
    auto reply = co_await read_long_register_unpaged(std::move(channel), kReceiverIndex, kRegisterBoltUid,
                                                     {0x00, 0x00, 0x00});
    if (!reply) co_return err(ReceiverError(std::move(reply).error()));
    std::string uid(reply->begin(), reply->end());
    if (!runtime::is_valid_utf8(uid)) co_return err(ReceiverError(RegisterError(RegisterError::UnsupportedResponse{})));
    co_return uid;
}

asio::awaitable<Result<void, RegisterError>> trigger_device_arrival(std::shared_ptr<HidppChannel> channel) {
    co_return co_await write_short_register(std::move(channel), kReceiverIndex, kRegisterReceiverConnection,
                                            {0x02, 0x00, 0x00});
}

// Sends the same write as trigger_device_arrival, but with the caller's timeout.
asio::awaitable<Result<void, RegisterError>> trigger_device_arrival_timed_from_send(
    std::shared_ptr<HidppChannel> channel, Duration timeout) {
    co_return co_await write_short_register_timed_from_send(
        std::move(channel), kReceiverIndex, kRegisterReceiverConnection, {0x02, 0x00, 0x00}, timeout);
}

}  // namespace quilmet::hidpp
