#include "quilmet/hidpp/receiver.hpp"

#include <unicode/ustring.h>

#include "quilmet/hidpp/register.hpp"

namespace quilmet::hidpp {

namespace {

bool is_valid_utf8(std::string_view bytes) {
    if (bytes.empty()) return true;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // Preflight only: an overflow means the whole input converted.
    u_strFromUTF8(nullptr, 0, &length, bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

}  // namespace

asio::awaitable<Result<std::string, ReceiverError>> read_unifying_receiver_uid(std::shared_ptr<HidppChannel> channel) {
    auto reply = co_await read_long_register(std::move(channel), kReceiverIndex, kRegisterUnifyingPairing,
                                             {kUnifyingUidPage, 0x00, 0x00});
    if (!reply) co_return err(ReceiverError(std::move(reply).error()));
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string uid;
    uid.reserve(8);
    for (std::size_t i = 1; i <= 4; ++i) {
        uid.push_back(kDigits[(*reply)[i] >> 4]);
        uid.push_back(kDigits[(*reply)[i] & 0x0F]);
    }
    co_return uid;
}

asio::awaitable<Result<std::string, ReceiverError>> read_bolt_receiver_uid(std::shared_ptr<HidppChannel> channel) {
    auto reply = co_await read_long_register_unpaged(std::move(channel), kReceiverIndex, kRegisterBoltUid,
                                                     {0x00, 0x00, 0x00});
    if (!reply) co_return err(ReceiverError(std::move(reply).error()));
    std::string uid(reply->begin(), reply->end());
    if (!is_valid_utf8(uid)) co_return err(ReceiverError(RegisterError(RegisterError::UnsupportedResponse{})));
    co_return uid;
}

asio::awaitable<Result<void, RegisterError>> trigger_device_arrival(std::shared_ptr<HidppChannel> channel) {
    co_return co_await write_short_register(std::move(channel), kReceiverIndex, kRegisterReceiverConnection,
                                            {0x02, 0x00, 0x00});
}

}  // namespace quilmet::hidpp
